// The server on a wiki whose file system is full: a small tmpfs in a mount
// namespace of the test's own, filled to a chosen room with a file beside
// the wiki. Every refused change must leave the wiki as its last commit.
#include "server_fixture.h"

#include <cerrno>
#include <functional>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

using fixture::git;
using server_fixture::has;

// Text that deflate cannot shrink much: its size on disk is about its size
// in git's objects.
std::string noise(size_t bytes, unsigned seed)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
    std::string text;
    text.reserve(bytes);
    for (size_t i = 0; i < bytes; i++) {
        seed = seed * 1103515245u + 12345u;
        text += (i % 64 == 63) ? '\n' : letters[(seed >> 16) & 63];
    }
    return text;
}

// A private mount namespace: as root, or as root of a user namespace of
// our own (what `unshare -Urm` makes). False where neither is allowed.
bool private_mounts()
{
    if (unshare(CLONE_NEWNS) != 0) {
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        fixture::write_file("/proc/self/setgroups", "deny");
        fixture::write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        fixture::write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

struct FullDisk : server_fixture::served_wiki {
    std::string disk;
    std::string filler;
    bool mounted = false;
    std::string token;
    std::string cookie;

    void SetUp() override
    {
        disk = tmp.path + "/disk";
        ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
        if (!private_mounts() || mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=768k") != 0)
            GTEST_SKIP() << "mounting a tmpfs is not allowed here";
        mounted = true;
        root = disk + "/wiki";
        filler = disk + "/filler";
        lorvan_handle *wiki = lorvan_open(root.c_str());
        ASSERT_NE(wiki, nullptr);
        ASSERT_EQ(lorvan_save_page(wiki, "Home", "# Welcome\n\nSee [[Guide]].\n", "Ann", nullptr), 0);
        ASSERT_EQ(lorvan_save_page(wiki, "Guide", "How to begin.\n", "Bo", nullptr), 0);
        lorvan_close(wiki);
        serve_options o = options();
        o.max_file_bytes = 1 << 20;
        start_server(o);
        token = begin_session("/new");
        cookie = "lorvan_token=" + token;
    }
    void TearDown() override
    {
        served_wiki::TearDown();
        if (mounted)
            umount2(disk.c_str(), MNT_DETACH);
    }

    // Fills the file system, then gives back `room` bytes of it.
    void leave_room(size_t room)
    {
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'f');
        off_t size = lseek(fd, 0, SEEK_END);
        for (;;) {
            ssize_t n = write(fd, block.data(), block.size());
            if (n <= 0)
                break;
            size += n;
        }
        ASSERT_EQ(ftruncate(fd, size > static_cast<off_t>(room) ? size - room : 0), 0);
        close(fd);
    }

    httplib::Headers session() const { return {{"Cookie", cookie}}; }
    std::string status() const { return git(root, "status --porcelain --untracked-files=all"); }
    std::string commits() const { return git(root, "rev-list --count HEAD"); }
};

// A save, an upload and a rename (a change of git's index alone) on a disk
// with no room for them: each is refused in the wiki's terms, and neither
// the working tree nor what the server shows keeps any of it.
TEST_F(FullDisk, ARefusedChangeLeavesNothingAndSaysTheDiskIsFull)
{
    struct change {
        const char *what;
        size_t room;
        std::function<httplib::Result()> send;
        const char *gone; // a path that must not be served afterwards
        // Whether the working tree and index are as HEAD after it. With a
        // page or two of room, a rename's commit can fail after its link
        // rewrites were staged, and then there is no room to write git's
        // index back: what is left stays staged, and no later commit
        // carries it (checked at the end).
        bool taken_back = true;
    };
    std::string big = noise(200 * 1024, 1);   // its file does not fit
    std::string mid = noise(36 * 1024, 2);    // its file fits, its object does not
    auto save = [&](const std::string &title, const std::string &text) {
        return http->Post("/edit/" + title, session(),
                          httplib::MultipartFormDataItems{{"text", text, "", ""},
                                                          {"base", "", "", ""},
                                                          {"message", "", "", ""},
                                                          {"token", token, "", ""}});
    };
    auto upload = [&](const std::string &name, const std::string &data) {
        return http->Post("/files", session(),
                          httplib::MultipartFormDataItems{{"token", token, "", ""},
                                                          {"page", "Home", "", ""},
                                                          {"name", "", "", ""},
                                                          {"file", data, name, "application/octet-stream"}});
    };
    auto rename = [&](const std::string &update_links) {
        return http->Post("/rename/Guide", session(),
                          httplib::Params{{"to", "Manual"}, {"update_links", update_links}, {"token", token}});
    };
    const change changes[] = {
        {"a new page too large for the room", 48 * 1024, [&] { return save("Big", big); }, "/wiki/Big"},
        {"a page whose object finds no room", 48 * 1024, [&] { return save("Mid", mid); }, "/wiki/Mid"},
        {"an upload too large for the room", 48 * 1024, [&] { return upload("big.bin", big); }, "/files/big.bin"},
        {"an upload whose object finds no room", 48 * 1024, [&] { return upload("mid.bin", mid); },
         "/files/mid.bin"},
        {"a rename on a disk with no room", 0, [&] { return rename("0"); }, "/wiki/Manual"},
        {"a rename rewriting the links to it, with no room", 0, [&] { return rename("1"); }, "/wiki/Manual"},
        {"a rename whose rewritten links find little room", 8 * 1024, [&] { return rename("1"); },
         "/wiki/Manual", false},
    };
    std::string before = commits();
    for (const change &c : changes) {
        SCOPED_TRACE(c.what);
        leave_room(c.room);
        auto res = c.send();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 500) << res->body;
        EXPECT_TRUE(has(res->body, "The wiki&#39;s disk is full; nothing was saved.")) << res->body;
        EXPECT_FALSE(has(res->body, tmp.path)) << res->body;
        EXPECT_FALSE(has(res->body, "pages/")) << res->body;
        unlink(filler.c_str());
        if (c.taken_back) {
            EXPECT_EQ(status(), "");
        }
        EXPECT_EQ(commits(), before);
        EXPECT_EQ(http->Get(c.gone)->status, 404);
    }
    // With room again, the same changes go through.
    EXPECT_EQ(save("Mid", mid)->status, 303);
    EXPECT_EQ(upload("mid.bin", mid)->status, 303);
    EXPECT_EQ(git(root, "show HEAD:pages/Mid.wiki"), mid);
    EXPECT_EQ(http->Get("/wiki/Guide")->status, 200);
    EXPECT_EQ(git(root, "show HEAD:pages/Home.wiki"), "# Welcome\n\nSee [[Guide]].\n");
    EXPECT_EQ(git(root, "ls-tree --name-only HEAD pages/"), "pages/Guide.wiki\npages/Home.wiki\npages/Mid.wiki\n");
}

} // namespace

// Files kept in the wiki: saved, read, deleted and listed with real git.
#include "fixture.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>

namespace {

using fixture::quote;
using fixture::wiki_test;
using nlohmann::json;

// Runs the file calls of the library against a real repository in a temporary directory and
// compares three views of each result: what the call returns, what lies under files/ on disk, and
// what git has committed. The helpers here serve those views, while the base fixture opens a fresh
// wiki for each test and closes it afterwards. Tests usually save through save_file, then look at
// the newest commit, so the order of saves within a test matters. Failures are checked by return
// value and by the text of lorvan_last_error, which is read straight after the call it belongs to.
struct files_test : wiki_test {
    // Reads the blob from HEAD, not from the working tree, so the path starts at the repository
    // root and needs its "files/" part.
    std::string committed(const std::string &relative) { return git("cat-file blob " + quote("HEAD:" + relative)); }
    std::string subject() { return git("log -1 --format=%s"); }
    // atoi turns empty output into 0, which is what a failed rev-list gives.
    int commits() { return std::atoi(git("rev-list --count HEAD").c_str()); }
    std::string file(const std::string &relative) const { return root + "/files/" + relative; }
    // The working tree and the repository's state, to show that nothing changed.
    std::string state()
    {
        // find lists paths only, over the whole temporary directory, so something written beside
        // the wiki shows too. Changed contents of tracked files show through git status, and new
        // commits through HEAD.
        return fixture::sh("find " + quote(tmp.path) + " -path '*/.git' -prune -o -print | sort") +
               git("status --porcelain") + git("rev-parse HEAD");
    }
    std::string read_back(const char *name)
    {
        // Starts at a value no test expects, so a call that left the size alone would give a wrong
        // length.
        size_t size = 12345;
        const void *bytes = lorvan_get_file(wiki, name, &size);
        EXPECT_NE(bytes, nullptr) << name << ": " << lorvan_last_error();
        // Copies by size, so NUL bytes inside the file survive. A null result becomes a string
        // that fails the caller's comparison instead of crashing it.
        return bytes == nullptr ? "(null)" : std::string(static_cast<const char *>(bytes), size);
    }
    void save_file(const char *name, const std::string &bytes, const char *author = nullptr,
                   const char *message = nullptr)
    {
        // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
        ASSERT_EQ(lorvan_save_file(wiki, name, bytes.data(), bytes.size(), author, message), 0)
            << name << ": " << lorvan_last_error();
    }
};

TEST_F(files_test, BytesComeBackByteForByte)
{
    std::string all_bytes;
    for (int i = 0; i < 256; i++)
        all_bytes += static_cast<char>(i);
    // 50u << 20 is 52,428,800 bytes.
    std::string large(50u << 20, '\0');
    // The fixed seed gives the same bytes on every run.
    std::mt19937 random(23);
    for (char &c : large)
        c = static_cast<char>(random());
    // nuls.bin needs its length of 7 spelled out: built from the bare literal, the string would
    // end at the first NUL and hold just "a".
    const std::pair<const char *, std::string> cases[] = {
        {"empty.txt", ""},
        {"nuls.bin", std::string("a\0b\0\0c\0", 7)},
        {"every-byte.bin", all_bytes},
        {"lines.txt", "one\r\ntwo\n"},
        {"large.bin", large},
    };
    for (const auto &[name, bytes] : cases) {
        SCOPED_TRACE(name);
        save_file(name, bytes, "Ann");
        // With no message given, the commit subject is "Upload " and the name.
        EXPECT_EQ(subject(), "Upload " + std::string(name) + "\n");
        EXPECT_EQ(git("log -1 --format=%an"), "Ann\n");
        EXPECT_EQ(git("show --name-status --format= HEAD"), "A\tfiles/" + std::string(name) + "\n");
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both values on a mismatch, and
        // large.bin is 50 MiB.
        EXPECT_TRUE(committed("files/" + std::string(name)) == bytes);
        EXPECT_TRUE(fixture::read_file(file(name)) == bytes);
        EXPECT_TRUE(read_back(name) == bytes);
        EXPECT_STREQ(lorvan_last_error(), "");
    }
    // One read after another, larger and smaller: each whole, each followed
    // by a NUL, so a text can be used as it is.
    for (const char *name : {"large.bin", "nuls.bin", "every-byte.bin", "empty.txt", "large.bin", "lines.txt"})
        EXPECT_TRUE(read_back(name) == std::find_if(std::begin(cases), std::end(cases), [&](const auto &c) {
                        // The names are C strings, so == would compare addresses. Each name in the
                        // loop must also be in cases, or the result of find_if could not be
                        // dereferenced.
                        return strcmp(c.first, name) == 0;
                    })->second) << name;
    size_t size;
    // EXPECT_STREQ reads up to the first NUL, so it passes only if the terminator directly follows
    // the last byte.
    EXPECT_STREQ(static_cast<const char *>(lorvan_get_file(wiki, "lines.txt", &size)), "one\r\ntwo\n");
    // The size pointer may be null. An empty file gives an empty string, which EXPECT_STREQ tells
    // apart from a null result.
    EXPECT_STREQ(static_cast<const char *>(lorvan_get_file(wiki, "empty.txt", nullptr)), "");
    EXPECT_EQ(git("status --porcelain"), "");
}

TEST_F(files_test, SavingAgainReplacesTheBytesAndTheSameBytesMakeNoCommit)
{
    save_file("logo.png", "first");
    save_file("logo.png", "second, longer", nullptr, "A better logo");
    EXPECT_EQ(subject(), "A better logo\n");
    EXPECT_EQ(committed("files/logo.png"), "second, longer");
    int count = commits();
    // Plants an old error, so the empty message below shows that a save with nothing to commit
    // still clears it.
    set_error("stale");
    save_file("logo.png", "second, longer");
    EXPECT_STREQ(lorvan_last_error(), "");
    EXPECT_EQ(commits(), count);
    EXPECT_EQ(read_back("logo.png"), "second, longer");
    EXPECT_EQ(fixture::sh("find " + quote(root) + " -name '.lorvan-*'"), ""); // no temporary file left
}

TEST_F(files_test, NamesMakeFoldersAndKeepTheirEnding)
{
    // Backslashes count as slashes, while empty and "." segments drop out: "a//b/./c.pdf" becomes
    // a/b/c.pdf. A leading slash goes the same way, which keeps "/etc/passwd" inside files/.
    // "a..b" stays whole because its dots are only part of a segment.
    const std::pair<const char *, const char *> names[] = {
        {"img/logo.png", "files/img/logo.png"},   {"img\\icons\\a.svg", "files/img/icons/a.svg"},
        {"./x.txt", "files/x.txt"},               {"a//b/./c.pdf", "files/a/b/c.pdf"},
        {"/etc/passwd", "files/etc/passwd"},      {"notes.wiki", "files/notes.wiki"},
        {"no ending", "files/no ending"},         {"caf\xc3\xa9 \"q\".txt", "files/caf\xc3\xa9 \"q\".txt"},
        {"a..b", "files/a..b"},
    };
    for (const auto &[name, path] : names) {
        SCOPED_TRACE(name);
        // The name doubles as the content, so reading it back shows that the right file was found.
        save_file(name, name);
        // With -z git ends the path with a NUL and prints it raw; without it, the name with quotes
        // and an accent would come out quoted and escaped.
        EXPECT_EQ(git("show -z --name-only --format= HEAD"), std::string(path) + '\0');
        // Reads under the spelling used for saving, so both calls must reduce a name to the same
        // path.
        EXPECT_EQ(read_back(name), name);
    }
    // A file is never a page, whatever its ending.
    EXPECT_STREQ(lorvan_list_pages_json(wiki, nullptr), "[]");
}

TEST_F(files_test, RefusedNamesAndArgumentsChangeNothing)
{
    save_file("keep.txt", "keep");
    save("Home", "home");
    std::string before = state();
    const std::string too_long(REL_PATH_SIZE, 'x'), long_part(256, 'n');
    const char *names[] = {nullptr, "", "..", "../x", "a/../b", "a\\..\\b", "a/..", ".git", ".git/config",
                           "a/.GIT/b", "dir/", "dir\\", ".", "dir/.", ".lorvan-1-2.tmp", "d/.lorvan-x.tmp",
                           // The rule of the titles a page may be saved under.
                           "tab\there", "line\nend", "bad \xff byte", "a/  /b", "  ",
                           too_long.c_str(),
                           // A part longer than the 255 bytes a file system takes.
                           long_part.c_str()};
    for (const char *name : names) {
        SCOPED_TRACE(name == nullptr ? "(null)" : name);
        EXPECT_EQ(lorvan_save_file(wiki, name, "x", 1, nullptr, nullptr), -1);
        EXPECT_STREQ(lorvan_last_error(), "Invalid file name");
        size_t size = 7;
        EXPECT_EQ(lorvan_get_file(wiki, name, &size), nullptr);
        EXPECT_STREQ(lorvan_last_error(), "Invalid file name");
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(lorvan_delete_file(wiki, name, nullptr, nullptr), -1);
        EXPECT_STREQ(lorvan_last_error(), "Invalid file name");
    }
    EXPECT_EQ(lorvan_save_file(wiki, "x.bin", nullptr, 3, nullptr, nullptr), -1);
    EXPECT_STREQ(lorvan_last_error(), "Invalid file data");
    EXPECT_EQ(lorvan_save_file(nullptr, "x.bin", "x", 1, nullptr, nullptr), -1);
    EXPECT_STREQ(lorvan_last_error(), "Invalid handle");
    EXPECT_EQ(lorvan_get_file(nullptr, "keep.txt", nullptr), nullptr);
    EXPECT_STREQ(lorvan_last_error(), "Invalid handle");
    EXPECT_EQ(lorvan_delete_file(nullptr, "keep.txt", nullptr, nullptr), -1);
    EXPECT_STREQ(lorvan_last_error(), "Invalid handle");
    EXPECT_STREQ(lorvan_get_files_json(nullptr, nullptr), "[]");
    EXPECT_STREQ(lorvan_last_error(), "Invalid handle");
    // Missing files, and a folder where a file was asked for.
    save_file("img/a.png", "a");
    before = state();
    for (const char *name : {"missing.png", "img/missing.png", "nowhere/x.png", "keep.txt/x", "img"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(lorvan_get_file(wiki, name, nullptr), nullptr);
        EXPECT_EQ(lorvan_last_error(), "File not found: " + std::string(name));
        EXPECT_EQ(lorvan_delete_file(wiki, name, nullptr, nullptr), -1);
        EXPECT_EQ(lorvan_last_error(), "File not found: " + std::string(name));
    }
    EXPECT_EQ(state(), before);
}

TEST_F(files_test, Delete)
{
    save_file("img/icons/a.svg", "a");
    save_file("img/b.png", "b");
    ASSERT_EQ(lorvan_delete_file(wiki, "img/icons/a.svg", "Ann", nullptr), 0) << lorvan_last_error();
    EXPECT_EQ(subject(), "Delete img/icons/a.svg\n");
    EXPECT_EQ(git("show --name-status --format= HEAD"), "D\tfiles/img/icons/a.svg\n");
    // Only icons goes: img still holds b.png.
    EXPECT_FALSE(fixture::exists(file("img/icons"))); // the folder it left empty goes too
    EXPECT_EQ(lorvan_get_file(wiki, "img/icons/a.svg", nullptr), nullptr);
    EXPECT_STREQ(lorvan_last_error(), "File not found: img/icons/a.svg");

    // Removed by hand: the removal is what is committed.
    unlink(file("img/b.png").c_str());
    // The file is gone from disk but still in HEAD, so this counts as a deletion and not as a
    // missing file.
    ASSERT_EQ(lorvan_delete_file(wiki, "img/b.png", nullptr, "Gone"), 0) << lorvan_last_error();
    EXPECT_EQ(git("show --name-status --format=%s HEAD"), "Gone\n\nD\tfiles/img/b.png\n");

    // git removed files/ with its last file; the next save makes it again.
    EXPECT_FALSE(fixture::exists(root + "/files"));
    save_file("again.txt", "again");
    EXPECT_EQ(read_back("again.txt"), "again");

    // Never committed: removed, with nothing to commit.
    int count = commits();
    // write_file makes no folders, so this relies on the save of again.txt having brought files/
    // back.
    fixture::write_file(file("stray.txt"), "stray");
    EXPECT_EQ(lorvan_delete_file(wiki, "stray.txt", nullptr, nullptr), 0) << lorvan_last_error();
    EXPECT_FALSE(fixture::exists(file("stray.txt")));
    EXPECT_EQ(commits(), count);
}

TEST_F(files_test, TheListComesFromGitInItsOrder)
{
    // An empty repository is no error: the list is empty and so is the message.
    EXPECT_STREQ(lorvan_get_files_json(wiki, nullptr), "[]"); // no commits yet
    EXPECT_STREQ(lorvan_last_error(), "");
    save("Home", "home");
    EXPECT_STREQ(lorvan_get_files_json(wiki, nullptr), "[]");
    // Saved out of order on purpose of the check below: git sorts by byte, so img/logo.png comes
    // before img2.png, '/' being 0x2F and '2' 0x32.
    save_file("img/logo.png", std::string(1000, 'x'));
    save_file("b.txt", "");
    save_file("a \"q\" \xc3\xa9.txt", "12");
    save_file("img2.png", "123");
    // On disk but not in git, so it must be absent from each list below.
    fixture::write_file(file("untracked.txt"), "not committed");
    // A prefix is matched as plain text with case: "img" takes in img2.png as well, "img/" only
    // the folder's contents. The accented letter sits in an ordinary literal because raw ones do
    // not process \x escapes.
    const std::pair<const char *, std::string> prefixes[] = {
        {nullptr, R"([{"name":"a \"q\" )" "\xc3\xa9" R"(.txt","size":2},{"name":"b.txt","size":0},)"
                  R"({"name":"img/logo.png","size":1000},{"name":"img2.png","size":3}])"},
        {"", R"([{"name":"a \"q\" )" "\xc3\xa9" R"(.txt","size":2},{"name":"b.txt","size":0},)"
             R"({"name":"img/logo.png","size":1000},{"name":"img2.png","size":3}])"},
        {"img", R"([{"name":"img/logo.png","size":1000},{"name":"img2.png","size":3}])"},
        {"img/", R"([{"name":"img/logo.png","size":1000}])"},
        {"Img", "[]"},
        {"img2.png.old", "[]"},
    };
    for (const auto &[prefix, expected] : prefixes) {
        SCOPED_TRACE(prefix == nullptr ? "(null)" : prefix);
        std::string listed = lorvan_get_files_json(wiki, prefix);
        EXPECT_EQ(json::parse(listed), json::parse(expected));
        // Stricter than comparing values: dump() writes no spaces, sorts the keys and leaves the
        // accented letter unescaped, and the listing must match that text exactly.
        EXPECT_EQ(listed, json::parse(expected).dump());
        EXPECT_STREQ(lorvan_last_error(), "");
    }
    // A listing git refuses is empty and keeps git's message.
    {
        // Lives only to the end of this block; its destructor restores PATH, so the git commands
        // after it reach the real one.
        fixture::fake_git broken(tmp, "echo 'fatal: refused'; exit 128");
        EXPECT_STREQ(lorvan_get_files_json(wiki, nullptr), "[]");
        EXPECT_STREQ(lorvan_last_error(), "git command failed (exit code 128): fatal: refused\n");
    }
    // Only regular files: a committed link is none.
    ASSERT_EQ(symlink("b.txt", file("link").c_str()), 0);
    // The helper puts -C only before the first command, so the second has to name the repository
    // itself.
    git("add files/link && git -C " + quote(root) + " commit -qm link");
    EXPECT_EQ(json::parse(lorvan_get_files_json(wiki, "l")), json::array());
}

TEST_F(files_test, PagesListsHistoriesAndRecentChangesNeverShowFiles)
{
    save("Home", "home");
    save("Guide/Start", "start");
    // These three are copied into strings before any file exists, to be compared after the file
    // commits.
    std::string pages = lorvan_list_pages_json(wiki, nullptr);
    std::string history = lorvan_get_history_json(wiki, "Home");
    std::string recent = lorvan_get_recent_changes_json(wiki, 0);
    // The names are picked to collide with pages: one has a page's file name, one repeats its path
    // under pages/, and one equals the title "Guide/Start".
    save_file("Home.wiki", "a file named like a page");
    save_file("pages/Home.wiki", "and one in a folder named pages");
    save_file("Guide/Start", "x");
    // Adds a deletion commit, which must stay out of the page lists just as the uploads do.
    ASSERT_EQ(lorvan_delete_file(wiki, "Guide/Start", nullptr, nullptr), 0);
    EXPECT_EQ(lorvan_list_pages_json(wiki, nullptr), pages);
    EXPECT_EQ(lorvan_get_history_json(wiki, "Home"), history);
    EXPECT_EQ(lorvan_get_recent_changes_json(wiki, 0), recent);
    EXPECT_EQ(fixture::read_file(page_file("Home.wiki")), "home");
}

TEST_F(files_test, NoLinkIsFollowedOnTheWayToAFile)
{
    fixture::temp_dir outside;
    fixture::write_file(outside.path + "/secret.txt", "secret");
    save_file("real/a.txt", "a");
    save_file("real/b.txt", "b");
    // A link in the middle of a path; the two that follow are links at its end, one under a new
    // name and one in place of a committed file.
    ASSERT_EQ(symlink(outside.path.c_str(), file("dir").c_str()), 0);
    ASSERT_EQ(symlink((outside.path + "/secret.txt").c_str(), file("real/leaf.txt").c_str()), 0);
    unlink(file("real/b.txt").c_str());
    ASSERT_EQ(symlink((outside.path + "/secret.txt").c_str(), file("real/b.txt").c_str()), 0);
    // dir/new.txt does not exist outside, so a save that followed the link would create it there
    // and change the listing.
    const char *names[] = {"dir/secret.txt", "dir/new.txt", "real/leaf.txt", "real/b.txt"};
    std::string before = fixture::sh("ls -lA " + quote(outside.path)) + git("rev-parse HEAD");
    for (const char *name : names) {
        SCOPED_TRACE(name);
        std::string absolute = root + "/files/" + name;
        EXPECT_EQ(lorvan_save_file(wiki, name, "evil", 4, nullptr, nullptr), -1);
        // Saving and deleting report the absolute path, while reading reports the name as given.
        EXPECT_EQ(lorvan_last_error(), "Failed to open file for writing: " + absolute);
        EXPECT_EQ(lorvan_get_file(wiki, name, nullptr), nullptr);
        EXPECT_EQ(lorvan_last_error(), "Failed to read file: " + std::string(name));
        EXPECT_EQ(lorvan_delete_file(wiki, name, nullptr, nullptr), -1);
        EXPECT_EQ(lorvan_last_error(), "Failed to remove file: " + absolute);
    }
    EXPECT_EQ(fixture::sh("ls -lA " + quote(outside.path)) + git("rev-parse HEAD"), before);
    // The listing above shows names and sizes but not contents, so the text is checked separately.
    EXPECT_EQ(fixture::read_file(outside.path + "/secret.txt"), "secret");

    // files/ itself a link: every file is refused.
    std::string moved = root + "/files-real";
    // The folder stays reachable through the link made next, so the refusals come from the link
    // and not from a missing file.
    ASSERT_EQ(rename((root + "/files").c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(moved.c_str(), (root + "/files").c_str()), 0);
    EXPECT_EQ(lorvan_save_file(wiki, "x.txt", "x", 1, nullptr, nullptr), -1);
    EXPECT_EQ(lorvan_last_error(), "Failed to open file for writing: " + root + "/files/x.txt");
    EXPECT_EQ(lorvan_get_file(wiki, "real/a.txt", nullptr), nullptr);
    EXPECT_STREQ(lorvan_last_error(), "Failed to read file: real/a.txt");
    EXPECT_EQ(lorvan_delete_file(wiki, "real/a.txt", nullptr, nullptr), -1);
    EXPECT_EQ(lorvan_last_error(), "Failed to remove file: " + root + "/files/real/a.txt");
    EXPECT_FALSE(fixture::exists(moved + "/x.txt"));
    // The committed file is still in the moved folder, so the refused deletion did not reach
    // through the link.
    EXPECT_TRUE(fixture::exists(moved + "/real/a.txt"));
}

} // namespace

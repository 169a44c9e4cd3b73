#include "fixture.h"

#include <nlohmann/json.hpp>
#include <vector>

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

// An I/O error on reading a page file, which no real file here produces:
// while the flag is set, read() of a descriptor open on a ".wiki" file fails.
static std::atomic<bool> s_fail_page_reads{false};

// Defined in the test program, this stands in front of the C library's read() for calls bound at
// run time. With the flag clear it only forwards; with it set, descriptors of other files and
// pipes still work.
extern "C" ssize_t read(int fd, void *buf, size_t n)
{
    using read_fn = ssize_t (*)(int, void *, size_t);
    // RTLD_NEXT finds the definition after this one in the search order; calling read() by name
    // here would recurse without end.
    static read_fn real_read = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
    if (s_fail_page_reads) {
        char link[64], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t len = readlink(link, target, sizeof target - 1);
        // readlink() adds no terminating null, so the ending is located from len: for a 22-byte
        // target the comparison starts at offset 17. A failed readlink() gives -1, which the
        // length test turns away before target is touched.
        if (len > 5 && memcmp(target + len - 5, ".wiki", 5) == 0) {
            errno = EIO;
            return -1;
        }
    }
    return real_read(fd, buf, n);
}

namespace {

using fixture::fake_git;
using fixture::wiki_test;

using reading_test = wiki_test;

TEST_F(reading_test, GetPageReadsTheWorkingTreeBytesUnchanged)
{
    save("Home", "committed");
    // The file now differs from the commit, so the result tells which of the two was read.
    fixture::write_file(page_file("Home.wiki"), "edited on disk");
    EXPECT_STREQ(lorvan_get_page(wiki, "Home"), "edited on disk");
    EXPECT_STREQ(lorvan_last_error(), "");

    // Line endings, control bytes and a byte that is invalid in UTF-8 must all survive. There is
    // no zero byte, as the text comes back as a C string.
    const std::string bytes = "line\r\nnext\rlast\x01\x7f\xc3\xa9\xff";
    fixture::write_file(page_file("Bytes.wiki"), bytes);
    EXPECT_EQ(std::string(lorvan_get_page(wiki, "Bytes")), bytes);

    save("Empty", "");
    const char *empty = lorvan_get_page(wiki, "Empty");
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");

    save("Guide/Start", "guide");
    EXPECT_STREQ(lorvan_get_page(wiki, "Guide\\Start"), "guide");
    // Two dots inside a name are not a parent directory, so this title is accepted and merely not
    // found, unlike "a\\.." in the next test.
    EXPECT_STREQ(lorvan_get_page(wiki, "a..b"), nullptr);
    EXPECT_STREQ(lorvan_last_error(), "Page not found: a..b");
}

TEST_F(reading_test, GetPageFailures)
{
    save("Gone", "g");
    ASSERT_EQ(lorvan_delete_page(wiki, "Gone", nullptr, nullptr), 0);
    // Both names exist but neither is a regular file. Opening a FIFO for reading normally waits
    // for a writer, and none ever comes here.
    mkdir(page_file("Dir.wiki").c_str(), 0755);
    mkfifo(page_file("Fifo.wiki").c_str(), 0644);
    const std::string too_long(ABS_PATH_SIZE, 'x');
    const std::pair<const char *, std::string> cases[] = {
        {nullptr, "Invalid parameters to lorvan_get_page"},
        {"", "Invalid parameters to lorvan_get_page"},
        {"../wiki/pages/Gone", "Invalid parameters to lorvan_get_page"},
        {"a\\..", "Invalid parameters to lorvan_get_page"},
        {too_long.c_str(), "Invalid parameters to lorvan_get_page"},
        {"notes/.git/todo", "Invalid parameters to lorvan_get_page"},
        {".GIT\\config", "Invalid parameters to lorvan_get_page"},
        {"Missing\\Page", "Page not found: Missing\\Page"},
        {"Gone", "Page not found: Gone"}, // only in history
        {"Dir", "Page not found: Dir"},
        {"Fifo", "Page not found: Fifo"}, // must not block
    };
    for (const auto &[title, message] : cases) {
        EXPECT_EQ(lorvan_get_page(wiki, title), nullptr);
        EXPECT_EQ(std::string(lorvan_last_error()), message);
    }
    EXPECT_EQ(lorvan_get_page(nullptr, "Home"), nullptr);
    EXPECT_STREQ(lorvan_last_error(), "Invalid parameters to lorvan_get_page");
}

TEST_F(reading_test, AFailedGetPageLeavesTheEarlierTextValid)
{
    save("One", "first text");
    save("Two", "second text");
    const char *first = lorvan_get_page(wiki, "One");
    ASSERT_STREQ(first, "first text");
    EXPECT_EQ(lorvan_get_page(wiki, "Missing"), nullptr);
    EXPECT_STREQ(first, "first text");
    // A successful read may replace the earlier text, so `first` is not looked at again after this
    // call.
    EXPECT_STREQ(lorvan_get_page(wiki, "Two"), "second text");
}

// Only a page that is not there is "not found"; running out of descriptors
// is a failure to read it.
TEST_F(reading_test, OutOfDescriptorsIsNotAMissingPage)
{
    save("Home", "home");
    std::vector<int> held;
    // Duplicates descriptor 0 until the process has none left, so opening the page file must fail.
    for (int fd; (fd = dup(0)) >= 0;)
        held.push_back(fd);
    const char *text = lorvan_get_page(wiki, "Home");
    // The message is copied and the descriptors are given back before any expectation runs, so
    // that reporting a failure can still open files.
    const std::string message = lorvan_last_error();
    for (int fd : held)
        close(fd);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(message, "Failed to read page: Home");
    EXPECT_STREQ(lorvan_get_page(wiki, "Home"), "home");
}

TEST_F(reading_test, AReadErrorIsNotAShortText)
{
    save("Home", "a text that cannot be read back");
    s_fail_page_reads = true;
    const char *text = lorvan_get_page(wiki, "Home");
    s_fail_page_reads = false;
    EXPECT_EQ(text, nullptr);
    EXPECT_STREQ(lorvan_last_error(), "Failed to read page: Home");
    EXPECT_STREQ(lorvan_get_page(wiki, "Home"), "a text that cannot be read back");
}

TEST_F(reading_test, GetRevision)
{
    // Each save is one commit, so HEAD is "Blank", HEAD~1 the new text, HEAD~2 old_rev and HEAD~3
    // this page, where Guide/Start does not exist yet.
    save("Before", "b");
    save("Guide/Start", "old text");
    std::string old_rev = head();
    save("Guide/Start", "new text");
    save("Blank", "");

    const char *text = lorvan_get_revision(wiki, "Guide\\Start", old_rev.c_str());
    ASSERT_STREQ(text, "old text");
    EXPECT_STREQ(lorvan_last_error(), "");

    // The page did not exist at that revision.
    EXPECT_EQ(lorvan_get_revision(wiki, "Guide/Start", "HEAD~3"), nullptr);
    // rfind() with position 0 only tests the prefix; what follows is git's own wording.
    EXPECT_EQ(std::string(lorvan_last_error()).rfind("git command failed (exit code 128): ", 0), 0u)
        << lorvan_last_error();
    EXPECT_STREQ(text, "old text"); // the earlier text stays valid

    EXPECT_STREQ(lorvan_get_revision(wiki, "Guide/Start", "HEAD"), "new text");
    const char *blank = lorvan_get_revision(wiki, "Blank", "HEAD");
    EXPECT_STREQ(blank, "");
    EXPECT_STREQ(lorvan_last_error(), "");
    // The "" for a blank page is therefore not held in revision_text, and the text of the call
    // before is no longer kept there.
    EXPECT_EQ(wiki->revision_text, nullptr);
}

TEST_F(reading_test, RefusedArgumentsNeverReachGit)
{
    // Exactly as many characters as the size constant, leaving no room for a terminating null in a
    // buffer of that size.
    const std::string too_long_revision(OBJECT_NAME_SIZE, 'r');
    const std::string too_long_title(REL_PATH_SIZE, 't');
    fake_git git(tmp, "exit 0");
    // A revision starting with "-" would be taken by git as an option; "--output" would even make
    // it write a file.
    const std::pair<const char *, const char *> revision_cases[] = {
        {"Home", nullptr}, {"Home", ""}, {"Home", "-p"}, {"Home", "--output=/tmp/x"},
        {nullptr, "HEAD"}, {"", "HEAD"}, {"Home", too_long_revision.c_str()},
        {too_long_title.c_str(), "HEAD"},
    };
    for (const auto &[title, revision] : revision_cases) {
        EXPECT_EQ(lorvan_get_revision(wiki, title, revision), nullptr);
        EXPECT_STREQ(lorvan_last_error(), "Invalid parameters to lorvan_get_revision");
    }
    EXPECT_EQ(lorvan_get_revision(nullptr, "Home", "HEAD"), nullptr);
    EXPECT_STREQ(lorvan_last_error(), "Invalid parameters to lorvan_get_revision");

    struct diff_case {
        const char *title, *from, *to;
    };
    const diff_case diff_cases[] = {
        {nullptr, "HEAD", "HEAD"}, {"", "HEAD", "HEAD"}, {"Home", nullptr, "HEAD"},
        {"Home", "HEAD", nullptr}, {"Home", "-p", "HEAD"}, {"Home", "HEAD", "-R"},
        {too_long_title.c_str(), "HEAD", "HEAD"},
    };
    for (const auto &c : diff_cases) {
        // A refused diff is "" and not null, the same as a diff without changes, so only the error
        // message tells them apart.
        EXPECT_STREQ(lorvan_get_diff(wiki, c.title, c.from, c.to), "");
        EXPECT_STREQ(lorvan_last_error(), "Invalid parameters to lorvan_get_diff");
    }
    EXPECT_STREQ(lorvan_get_diff(nullptr, "Home", "HEAD", "HEAD"), "");
    EXPECT_STREQ(lorvan_last_error(), "Invalid parameters to lorvan_get_diff");

    // An empty revision is not refused by the diff: it reaches git.
    EXPECT_STREQ(lorvan_get_diff(wiki, "Home", "", "HEAD"), "");
    auto runs = git.runs();
    // One recorded run in total proves that none of the refused calls above started git.
    ASSERT_EQ(runs.size(), 1u);
    // "--" keeps the path from being read as a revision, and --literal-pathspecs keeps wildcard
    // characters in a title from matching other pages.
    EXPECT_EQ(runs[0], (std::vector<std::string>{"--no-pager", "-C", root, "--literal-pathspecs", "diff", "",
                                                 "HEAD", "--", "pages/Home.wiki"}));
}

TEST_F(reading_test, GetDiff)
{
    save("Home", "one\n");
    std::string first = head();
    save("Home", "two\n");
    std::string diff = lorvan_get_diff(wiki, "Home", first.c_str(), "HEAD");
    EXPECT_NE(diff.find("-one\n+two\n"), std::string::npos) << diff;
    EXPECT_EQ(diff, fixture::git(root, "diff " + first + " HEAD -- pages/Home.wiki"));

    EXPECT_STREQ(lorvan_get_diff(wiki, "Home", "HEAD", "HEAD"), "");
    EXPECT_STREQ(lorvan_last_error(), "");

    // Here git's complaint is returned as the diff text, and the last error stays empty.
    std::string unknown = lorvan_get_diff(wiki, "Home", "no-such-rev", "HEAD");
    EXPECT_NE(unknown.find("no-such-rev"), std::string::npos) << unknown;
    EXPECT_STREQ(lorvan_last_error(), "");

    // An empty from_rev reaches git, whose complaint is the text.
    std::string empty_from = lorvan_get_diff(wiki, "Home", "", "HEAD");
    EXPECT_FALSE(empty_from.empty());
    EXPECT_STREQ(lorvan_last_error(), "");
}

// A host whose environment names an external diff program still gets git's
// own diff.
TEST_F(reading_test, TheDiffIsGitsWhateverExternalDiffTheHostNames)
{
    save("Home", "one\n");
    save("Home", "two\n");
    const std::string program = tmp.path + "/external-diff";
    fixture::write_file(program, "#!/bin/sh\necho replaced\n");
    chmod(program.c_str(), 0755);
    // Git runs the program named by this variable in place of its own diff, so "replaced" would
    // show up if the setting took effect.
    fixture::scoped_env env(std::vector<std::pair<const char *, const char *>>{{"GIT_EXTERNAL_DIFF", program.c_str()}});
    std::string diff = lorvan_get_diff(wiki, "Home", "HEAD~1", "HEAD");
    EXPECT_NE(diff.find("-one\n+two\n"), std::string::npos) << diff;
    EXPECT_EQ(diff.find("replaced"), std::string::npos) << diff;
}

} // namespace

// Every shape of rename a page goes through: each commit its history lists
// opens under the name the page had then (byte for byte what git shows
// there), diffs against the page now as git diffs those two texts, and
// rolls back to that text in one commit; the history lists what "log
// --follow" lists, but where that takes a new page for a copy of another
// (its text alike): a copy is not followed, so the history is its path's.
struct rename_shape {
    const char *name;
    std::vector<std::string> steps; // "save T TEXT", "mv A B", "rm T", "git-mv A B TEXT"
    std::vector<const char *> titles; // the pages whose histories are checked
    const char *log = "--follow";     // how git lists the same history
};

const std::vector<rename_shape> k_rename_shapes = {
    {"one rename", {"save R1 a", "save R1 ab", "mv R1 R2", "save R2 abc"}, {"R2", "R1"}},
    {"two in a row", {"save R1 a", "mv R1 R2", "save R2 ab", "mv R2 R3", "save R3 abc"}, {"R3"}},
    {"into and out of a folder", {"save R1 a", "mv R1 Guide/R1", "save Guide/R1 ab", "mv Guide/R1 R2"}, {"R2"}},
    {"back to the old name", {"save R1 a", "mv R1 R2", "save R2 ab", "mv R2 R1", "save R1 abc"}, {"R1"}},
    {"moved and edited in one commit", {"save R1 a", "save R1 ab", "git-mv R1 R2 abc"}, {"R2"}},
    {"deleted, then made again under its old name", {"save R1 a", "rm R1", "save R1 ab", "save R1 abc"}, {"R1"}},
    {"renamed away, then made again under its old name: the new page",
     {"save R1 a", "mv R1 R2", "save R1 x", "save R2 ab"},
     {"R1"},
     ""},
    {"renamed away, then made again under its old name: the page renamed",
     {"save R1 a", "mv R1 R2", "save R1 x", "save R2 ab"},
     {"R2"}},
};

// Lines enough that a rename with an edit is still found as one.
std::string page_text(const std::string &letters)
{
    std::string text = "first line of the page\nsecond line of the page\nthird line of the page\n";
    for (char c : letters)
        text += std::string("line ") + c + "\n";
    return text;
}

TEST_F(reading_test, EveryRevisionAHistoryListsOpensDiffsAndRollsBackAcrossRenames)
{
    for (const rename_shape &shape : k_rename_shapes) {
        SCOPED_TRACE(shape.name);
        fixture::temp_dir dir;
        std::string wiki_root = dir.path + "/wiki";
        lorvan_handle *w = lorvan_open(wiki_root.c_str());
        ASSERT_NE(w, nullptr);
        auto in_wiki = [&](const std::string &args) { return fixture::git(wiki_root, args); };
        ASSERT_EQ(lorvan_save_page(w, "Other", "before any of them", nullptr, nullptr), 0);
        std::string before = in_wiki("rev-parse HEAD").substr(0, 40);
        for (const std::string &step : shape.steps) {
            std::istringstream words(step);
            std::string verb, a, b, c;
            words >> verb >> a >> b >> c;
            if (verb == "save")
                ASSERT_EQ(lorvan_save_page(w, a.c_str(), page_text(b).c_str(), nullptr, nullptr), 0) << step;
            else if (verb == "mv")
                ASSERT_EQ(lorvan_rename_page(w, a.c_str(), b.c_str(), nullptr, nullptr), 0) << step;
            else if (verb == "rm")
                ASSERT_EQ(lorvan_delete_page(w, a.c_str(), nullptr, nullptr), 0) << step;
            else { // git's own mv, and an edit, in one commit
                in_wiki("mv pages/" + a + ".wiki pages/" + b + ".wiki");
                fixture::write_file(wiki_root + "/pages/" + b + ".wiki", page_text(c));
                in_wiki("commit -qam " + fixture::quote(step));
            }
        }
        std::string head = in_wiki("rev-parse HEAD").substr(0, 40);
        for (const char *title : shape.titles) {
            SCOPED_TRACE(title);
            std::string path = std::string("pages/") + title + ".wiki";
            // What "log --follow" lists: each commit and the page's path in it.
            std::istringstream followed(in_wiki(std::string("log ") + shape.log + " --format=%H --name-only -- " + fixture::quote(path)));
            std::vector<std::pair<std::string, std::string>> expected;
            for (std::string line; std::getline(followed, line);)
                if (line.size() == 40 && line.find_first_not_of("0123456789abcdef") == std::string::npos)
                    expected.emplace_back(line, path);
                else if (!line.empty())
                    expected.back().second = line;
            auto history = nlohmann::json::parse(lorvan_get_history_json(w, title));
            ASSERT_EQ(history.size(), expected.size()) << history.dump();
            for (size_t i = 0; i < expected.size(); i++) {
                const auto &[hash, then] = expected[i];
                SCOPED_TRACE(then + " at " + hash);
                EXPECT_EQ(history[i]["hash"], hash);
                int status = 0;
                std::string text = fixture::sh("git -C " + fixture::quote(wiki_root) + " show " + hash + ":" +
                                               fixture::quote(then) + " 2>/dev/null", &status);
                const char *opened = lorvan_get_revision(w, title, hash.c_str());
                if (status != 0) { // the commit that deleted the page, or moved it away
                    EXPECT_EQ(opened, nullptr);
                    EXPECT_EQ(history[i]["size"], 0);
                    continue;
                }
                ASSERT_NE(opened, nullptr) << lorvan_last_error();
                EXPECT_EQ(opened, text);
                EXPECT_EQ(history[i]["size"], static_cast<long>(text.size()));
                if (!in_wiki("ls-tree HEAD -- " + fixture::quote(path)).empty()) {
                    EXPECT_EQ(lorvan_get_diff(w, title, hash.c_str(), "HEAD"),
                              in_wiki("diff " + hash + ":" + fixture::quote(then) + " HEAD:" + fixture::quote(path)));
                }
                ASSERT_EQ(lorvan_rollback(w, title, hash.c_str(), nullptr), 0) << lorvan_last_error();
                EXPECT_EQ(lorvan_get_page(w, title), text);
                std::string rolled = in_wiki("rev-parse HEAD^").substr(0, 40);
                EXPECT_TRUE(rolled == head || in_wiki("rev-parse HEAD").substr(0, 40) == head);
                in_wiki("reset -q --hard " + head);
            }
            // Where the page was under none of its names, git's word on its
            // path now stands.
            EXPECT_EQ(lorvan_get_revision(w, title, before.c_str()), nullptr);
            EXPECT_NE(std::string(lorvan_last_error()).find("'" + path + "'"), std::string::npos)
                << lorvan_last_error();
            EXPECT_EQ(lorvan_rollback(w, title, before.c_str(), nullptr), -1);
            EXPECT_EQ(in_wiki("rev-parse HEAD").substr(0, 40), head);
        }
        lorvan_close(w);
    }
}

// Two revisions from before a rename differ as the page's texts then did,
// never "no differences"; a page never renamed costs no more runs of git.
TEST_F(reading_test, DiffsFromBeforeARenameCompareTheOldTexts)
{
    save("R1", page_text("a").c_str());
    save("R1", page_text("ab").c_str());
    ASSERT_EQ(lorvan_rename_page(wiki, "R1", "R2", nullptr, nullptr), 0);
    std::string diff = lorvan_get_diff(wiki, "R2", "HEAD~2", "HEAD~1");
    EXPECT_EQ(diff, git("diff HEAD~2 HEAD~1 -- pages/R1.wiki"));
    EXPECT_NE(diff.find("+line b"), std::string::npos);

    save("Plain", "one");
    save("Plain", "two");
    fake_git counting(tmp, "exec " + fixture::quote(fixture::real_git()) + " \"$@\"");
    EXPECT_NE(lorvan_get_revision(wiki, "Plain", "HEAD~1"), nullptr);
    EXPECT_NE(std::string(lorvan_get_diff(wiki, "Plain", "HEAD~1", "HEAD")), "");
    EXPECT_EQ(counting.runs().size(), 2u);
}

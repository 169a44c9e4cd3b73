/*
 * Tests the three ways of reading a page: its present text from the working tree, its text at a
 * git revision, and the diff between two revisions. Each test builds its own small history in the
 * fixture's wiki, then checks the returned text together with lorvan_last_error(), since an empty
 * text and a failure must stay distinguishable. A replacement for read() lets one test cause an
 * I/O error through s_fail_page_reads. That flag affects the whole process, so it is set around a
 * single call and cleared before the next page is read.
 */
#include "fixture.h"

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

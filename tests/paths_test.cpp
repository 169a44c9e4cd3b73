#include "fixture.h"
#include "shared/title_rule.h"

#include <algorithm>

namespace {

// Only a whole component counts, between separators of either kind: "a/.." is refused, "a..b" and
// "a/..b/c" are not. The name .git is matched in any mix of cases, but ".gitx" and "a.git" are
// other names. A single dot passes here, since path building drops it or makes it part of a file
// name.
TEST(Paths, DotDotAndDotGitComponents)
{
    const std::pair<const char *, bool> cases[] = {
        {"..", true},        {"../x", true},      {"a/../b", true},  {"a/..", true},
        {"..\\x", true},     {"a\\..\\b", true},  {"a\\..", true},   {"a/..\\b", true},
        {"a..b", false},     {"...", false},      {"..a", false},    {"a/..b/c", false},
        {".", false},        {"Guide/Start", false},
        {".git", true},      {"notes/.git/todo", true}, {"n/.GIT/x", true}, {"n\\.Git\\x", true},
        {"a/.gIT", true},    {".git/config", true},     {".gitx/y", false}, {"a.git/b", false},
        {"n/.git./x", false}, {"git/x", false},         {".gi", false},     {"a/.gitignore", false},
    };
    for (const auto &[title, refused] : cases)
        EXPECT_EQ(title_has_refused_component(title), refused) << title;
}

// The one rule for the titles a page may be saved under, which the hosts
// ask too.
TEST(Paths, TheTitleRule)
{
    // The longest title made of parts no longer than a part may be.
    const std::string parts = std::string(250, 'x') + "/" + std::string(250, 'x') + "/";
    const std::string longest = parts + std::string(max_title_bytes - parts.size(), 'x');
    const std::string too_long = longest + "x";
    const struct {
        std::string title;
        title_fault fault;
    } cases[] = {
        {"Home", title_fault::none},
        {"caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80", title_fault::none},
        {" a", title_fault::none},
        {"a b/c d", title_fault::none},
        {"./A", title_fault::none},
        {"/A", title_fault::none},
        {"a//b", title_fault::none},
        {"a\\b", title_fault::none},
        {"a..b", title_fault::none},
        {".gitx/y", title_fault::none},
        {longest, title_fault::none},
        {"", title_fault::empty},
        {too_long, title_fault::too_long},
        {"caf\xe9", title_fault::not_utf8},
        {"\xc3", title_fault::not_utf8},
        {"\xc0\xaf", title_fault::not_utf8},
        {"\xed\xa0\x80", title_fault::not_utf8},
        {"\xf4\x90\x80\x80", title_fault::not_utf8},
        {"\xe2\x82", title_fault::not_utf8},
        {"tab\there", title_fault::control_character},
        {"new\nline", title_fault::control_character},
        {"del\x7f", title_fault::control_character},
        {"..", title_fault::parent_component},
        {"a/../b", title_fault::parent_component},
        {"a\\.GiT\\b", title_fault::git_component},
        {" ", title_fault::blank_component},
        {"a/  /b", title_fault::blank_component},
        {std::string(250, 'x'), title_fault::none},
        {std::string(251, 'x'), title_fault::long_component},
        {std::string(251, 'x') + "/a", title_fault::long_component},
        {"a\\" + std::string(300, 'x'), title_fault::long_component},
        {"   \\x", title_fault::blank_component},
        {"trail/", title_fault::trailing_separator},
        {"trail\\", title_fault::trailing_separator},
        {"/", title_fault::trailing_separator},
        {"a/ /", title_fault::trailing_separator},
    };
    for (const auto &c : cases)
        EXPECT_EQ(title_fault_of(c.title), c.fault) << c.title;
}

// The separator is normalised in the part that comes from the title only, never in the root.
TEST(Paths, PagePathsTurnBackslashesIntoSlashes)
{
    char relative[REL_PATH_SIZE];
    char absolute[ABS_PATH_SIZE];
    ASSERT_TRUE(relative_page_path(relative, "Guide\\Start"));
    ASSERT_TRUE(absolute_page_path(absolute, "/w\\x", "Guide\\Start"));
    EXPECT_STREQ(relative, "pages/Guide/Start.wiki");
    // The root's own backslash names a directory: it stays.
    EXPECT_STREQ(absolute, "/w\\x/pages/Guide/Start.wiki");
}

// Dropping applies to directory parts. The last part is the file's name and is kept even when it
// is empty or a dot: "a/" gives "pages/a/.wiki", and "a/." gives the name "." plus ".wiki", so
// "pages/a/..wiki". Names that merely contain dots, such as "..." or ".a", stay too.
TEST(Paths, RelativePathsDropEmptyAndDotDirectoryParts)
{
    const std::pair<const char *, const char *> cases[] = {
        {"./A", "pages/A.wiki"},           {"/A", "pages/A.wiki"},
        {"a//b", "pages/a/b.wiki"},        {"a/./b\\\\c", "pages/a/b/c.wiki"},
        {".\\a\\.\\b", "pages/a/b.wiki"}, {"a/", "pages/a/.wiki"},
        {"a/.", "pages/a/..wiki"},         {".//./", "pages/.wiki"},
        {".../.a/x", "pages/.../.a/x.wiki"}, {"a..b//c.", "pages/a..b/c..wiki"},
    };
    for (const auto &[title, expected] : cases) {
        char relative[REL_PATH_SIZE];
        ASSERT_TRUE(relative_page_path(relative, title));
        EXPECT_STREQ(relative, expected) << title;
    }
}

// The way back takes off the leading "pages/" and one final ".wiki", so "pages/a.wiki.wiki" is the
// page "a.wiki". A path that lacks either part gives null, and so does one with nothing between
// them.
TEST(Paths, PageTitlesAreThePathsReadBack)
{
    const std::pair<const char *, const char *> cases[] = {
        {"pages/Home.wiki", "Home"},
        {"pages/Guide/Start.wiki", "Guide/Start"},
        {"pages\\Back\\Slash.wiki", "Back/Slash"},
        {"pages/a.wiki.wiki", "a.wiki"},
        {"pages/Guide/.wiki", "Guide/"},
        {"pages/a.wiki", "a"},
        {"pages/.wiki", nullptr}, // 11 bytes: no title
        {"pages/a.wiki.bak", nullptr},
        {"notes/a.wiki", nullptr},
        {"pages", nullptr},
    };
    for (const auto &[path, title] : cases) {
        std::string text = path;
        const char *got = page_title(text.data(), text.size());
        if (title == nullptr) {
            EXPECT_EQ(got, nullptr) << path;
        } else {
            EXPECT_STREQ(got, title) << path;
        }
    }
    // And the round trip from a title.
    for (const char *title : {"Home", "Guide\\Start", "caf\xc3\xa9 \"q\"", "a.wiki"}) {
        char relative[REL_PATH_SIZE];
        ASSERT_TRUE(relative_page_path(relative, title));
        // The trip is not exact for a backslash: "Guide\Start" comes back as "Guide/Start", the
        // form in which the path was stored.
        std::string expected = title;
        std::replace(expected.begin(), expected.end(), '\\', '/');
        EXPECT_STREQ(page_title(relative, strlen(relative)), expected.c_str());
    }
}

TEST(Paths, PathsThatDoNotFitAreRefused)
{
    char relative[REL_PATH_SIZE];
    char absolute[ABS_PATH_SIZE];
    // 6 bytes of prefix, 5 of suffix and the final NUL make 12, so this title fills the buffer to
    // its last byte.
    std::string fits(REL_PATH_SIZE - 12, 't'); // "pages/" + ".wiki" + NUL
    std::string too_long = fits + "t";
    EXPECT_TRUE(relative_page_path(relative, fits.c_str()));
    EXPECT_EQ(strlen(relative), REL_PATH_SIZE - 1);
    EXPECT_FALSE(relative_page_path(relative, too_long.c_str()));
    // A refused path leaves an empty string, not a cut one that might name another file.
    EXPECT_STREQ(relative, "");
    // The absolute path has one byte more around the title, the slash between root and "pages",
    // hence 13. The title is the one that just fits the relative buffer, so the single byte added
    // to the root below is what makes the path too long.
    std::string root(ABS_PATH_SIZE - 13 - fits.size(), 'r');
    EXPECT_TRUE(absolute_page_path(absolute, root.c_str(), fits.c_str()));
    EXPECT_FALSE(absolute_page_path(absolute, (root + "r").c_str(), fits.c_str()));
}

TEST(Paths, MkdirPMakesEveryMissingParent)
{
    fixture::temp_dir tmp;
    // The backslash is part of a directory name here, since the directory meant is "b\c" inside a.
    // The walk still stops at it, so "a/b" is made as well.
    std::string deep = tmp.path + "/a/b\\c/d";
    mkdir_p(deep.c_str());
    struct stat st;
    // Backslashes mark the steps; the last step keeps the path as it is.
    EXPECT_EQ(stat((tmp.path + "/a/b").c_str(), &st), 0);
    EXPECT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    mkdir_p(deep.c_str()); // an existing directory changes nothing
    EXPECT_EQ(stat(deep.c_str(), &st), 0);
}

TEST(Paths, MkdirPTakesPathsUpTo1023Bytes)
{
    fixture::temp_dir tmp;
    std::string path = tmp.path;
    // Each round adds 101 bytes, so the loop ends with 922 to 1022 bytes and the next line fills
    // up to 1023. With 950 bytes, for example, it adds a slash and 72 letters. No component comes
    // near the usual limit of 255 bytes for a name.
    while (path.size() < 1023 - 101)
        path += "/" + std::string(100, 'd');
    path += "/" + std::string(1023 - path.size() - 1, 'e');
    ASSERT_EQ(path.size(), 1023u);
    mkdir_p(path.c_str());
    EXPECT_TRUE(fixture::exists(path));
    // The same parent with a last name one letter longer: 950 + 1 + 73 is 1024. The parent exists
    // by now, so the length is the only reason for the directory not to appear.
    std::string longer = path.substr(0, path.rfind('/')) + "/" + std::string(1023 - path.rfind('/'), 'f');
    ASSERT_EQ(longer.size(), 1024u);
    mkdir_p(longer.c_str());
    EXPECT_FALSE(fixture::exists(longer));
}

// Opens the directory that holds a page's file and gives the file's name apart from it. On success
// the caller gets a descriptor it has to close, on failure -1 with errno set.
TEST(Paths, PageDirectoryWalk)
{
    fixture::temp_dir tmp;
    mkdir((tmp.path + "/pages").c_str(), 0755);
    struct walk_case {
        const char *title;
        bool create;
        const char *directory; // under pages/, null when the walk fails
        const char *name;
        int error;
    };
    // The order counts: the second row creates a/b, and the rows after it find it without being
    // allowed to create anything. Only directories are made, never the page file, so in the last
    // row c.wiki does not exist and the error is ENOENT.
    const walk_case cases[] = {
        {"Home", false, "", "Home.wiki", 0},
        {"a/b\\c", true, "a/b", "c.wiki", 0},
        {"./a//b/./c", false, "a/b", "c.wiki", 0}, // as the file system reads it
        {"a/", false, "a", ".wiki", 0},
        {"x/y", false, nullptr, nullptr, ENOENT},
        {"a/b/c.wiki/d", false, nullptr, nullptr, ENOENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        char name[REL_PATH_SIZE];
        // Cleared so that a value left from an earlier row cannot pass for this one's error.
        errno = 0;
        int dir = open_page_directory(tmp.path.c_str(), c.title, c.create, name);
        if (c.directory == nullptr) {
            EXPECT_EQ(dir, -1);
            EXPECT_EQ(errno, c.error);
            continue;
        }
        ASSERT_GE(dir, 0) << strerror(errno);
        EXPECT_STREQ(name, c.name);
        struct stat got, expected;
        fstat(dir, &got);
        ASSERT_EQ(stat((tmp.path + "/pages/" + c.directory).c_str(), &expected), 0);
        // Equal inode numbers show that the descriptor is open on the expected directory itself,
        // however the title was spelled.
        EXPECT_EQ(got.st_ino, expected.st_ino);
        close(dir);
    }
}

// Symbolic links under pages/, made by hand or committed in history and
// rolled back: no operation follows one, and nothing outside the root
// changes.
struct links_test : fixture::wiki_test {
    std::string outside;
    void SetUp() override
    {
        wiki_test::SetUp();
        outside = tmp.path + "/outside";
        mkdir(outside.c_str(), 0755);
        // Named like a page file, so that the title "out/secret" would reach it through a link
        // named out.
        fixture::write_file(outside + "/secret.wiki", "secret");
    }
    // Lists path, type, size and mode of each entry and a checksum of each file, so that a new,
    // missing, changed or re-permissioned entry shows up as a different string. Sorting makes two
    // listings comparable whatever order find walks in.
    std::string outside_state()
    {
        return fixture::sh("cd " + fixture::quote(outside) +
                           " && find . -printf '%p %y %s %m\\n' | sort && find . -type f -exec sha1sum {} + | sort");
    }
    // The assertion leaves only this helper when it fails; the test that called it goes on with
    // the failure recorded.
    void link(const std::string &target, const std::string &page_relative)
    {
        ASSERT_EQ(symlink(target.c_str(), page_file(page_relative).c_str()), 0);
    }
    // Stages new, changed and removed entries under pages/, with a symbolic link stored as a link.
    // The identity is given on the command line, so the commit does not depend on git's
    // configuration.
    void commit_all(const std::string &message)
    {
        git("add -A pages");
        git("-c user.name=A -c user.email=a@a commit -q -m " + fixture::quote(message));
    }
};

TEST_F(links_test, NoOperationFollowsALinkUnderPages)
{
    save("Home", "home");
    save("Mine", "my own text");
    // The revision in which Mine is still an ordinary file, for the rollback that gets as far as
    // writing.
    const std::string mine = head();
    mkdir(page_file("a").c_str(), 0755);
    link(outside, "out");         // a directory outside
    link(outside, "a/deeper");    // the same, further down
    link(outside + "/secret.wiki", "file.wiki"); // a file outside
    ASSERT_EQ(unlink(page_file("Mine.wiki").c_str()), 0);
    link(outside + "/secret.wiki", "Mine.wiki"); // a page that became a link
    const std::string before = outside_state();
    const std::string head_before = head();

    struct link_case {
        const char *title;
        const char *revision; // for the rollback
        bool in_revision;     // else the rollback fails with git's own message
    };
    // The links are never committed, so HEAD has none of the first four titles and git itself
    // fails on them. Mine does exist in the given revision, so that rollback gets its text and
    // must be stopped at the write, where a link now stands.
    const link_case cases[] = {
        {"out/secret", "HEAD", false}, {"out/new/deeper", "HEAD", false}, {"a/deeper/secret", "HEAD", false},
        {"file", "HEAD", false},       {"Mine", mine.c_str(), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        char absolute[ABS_PATH_SIZE];
        ASSERT_TRUE(absolute_page_path(absolute, root.c_str(), c.title));
        const std::string path = absolute;

        // Each operation is followed at once by a look at the last error, before the next failing
        // call replaces it.
        EXPECT_EQ(lorvan_get_page(wiki, c.title), nullptr);
        EXPECT_EQ(std::string(lorvan_last_error()), std::string("Failed to read page: ") + c.title);
        EXPECT_EQ(lorvan_save_page(wiki, c.title, "written through a link", nullptr, nullptr), -1);
        EXPECT_EQ(std::string(lorvan_last_error()), "Failed to open file for writing: " + path);
        EXPECT_EQ(lorvan_delete_page(wiki, c.title, nullptr, nullptr), -1);
        EXPECT_EQ(std::string(lorvan_last_error()), "Failed to remove page file: " + path);
        EXPECT_EQ(lorvan_rollback(wiki, c.title, c.revision, nullptr), -1);
        if (!c.in_revision)
            EXPECT_EQ(std::string(lorvan_last_error()).rfind("git command failed (exit code 128): ", 0), 0u);
        else
            EXPECT_EQ(std::string(lorvan_last_error()), "Failed to open file for writing: " + path);
        // Compared after each title, not once at the end, so that a failure is reported with the
        // title that caused it.
        EXPECT_EQ(outside_state(), before);
        EXPECT_EQ(head(), head_before);
    }
    // Saving "out/new/deeper" would have made this directory if the creation of missing parents
    // went through the link.
    EXPECT_FALSE(fixture::exists(outside + "/new"));
    EXPECT_STREQ(lorvan_get_page(wiki, "Home"), "home");
}

// Here the link is pages itself, above any part of a title, and the directory it leads to holds a
// secret.wiki of its own. Following the link would therefore succeed with the wrong text instead
// of failing.
TEST_F(links_test, APagesDirectoryThatIsALinkIsRefused)
{
    save("secret", "the wiki's own text");
    const std::string saved = head();
    ASSERT_EQ(rename(page_file("").c_str(), (tmp.path + "/pages-moved").c_str()), 0);
    // The path of pages/ ends in a slash, which is cut off because a link cannot be created under
    // a name with one.
    ASSERT_EQ(symlink(outside.c_str(), page_file("").substr(0, page_file("").size() - 1).c_str()), 0);
    const std::string before = outside_state();
    const std::string path = page_file("secret.wiki");

    EXPECT_EQ(lorvan_get_page(wiki, "secret"), nullptr);
    EXPECT_STREQ(lorvan_last_error(), "Failed to read page: secret");
    EXPECT_EQ(lorvan_save_page(wiki, "secret", "written through a link", nullptr, nullptr), -1);
    EXPECT_EQ(std::string(lorvan_last_error()), "Failed to open file for writing: " + path);
    // A title with a directory that does not exist yet, so that the creation of parents is tried
    // through the link as well.
    EXPECT_EQ(lorvan_save_page(wiki, "new/page", "written through a link", nullptr, nullptr), -1);
    EXPECT_EQ(std::string(lorvan_last_error()), "Failed to open file for writing: " + page_file("new/page.wiki"));
    EXPECT_EQ(lorvan_delete_page(wiki, "secret", nullptr, nullptr), -1);
    EXPECT_EQ(std::string(lorvan_last_error()), "Failed to remove page file: " + path);
    // The revision does hold this page, so what fails is the write and not git.
    EXPECT_EQ(lorvan_rollback(wiki, "secret", saved.c_str(), nullptr), -1);
    EXPECT_EQ(std::string(lorvan_last_error()), "Failed to open file for writing: " + path);
    EXPECT_EQ(outside_state(), before);
    EXPECT_EQ(head(), saved);
}

TEST_F(links_test, ALinkCommittedInHistoryComesBackAsText)
{
    save("Home", "home");
    link(outside + "/secret.wiki", "Evil.wiki");
    link(outside, "EvilDir");
    commit_all("links");
    const std::string with_links = head();
    // Removes the links from the index and from disk, so that the rollback starts with nothing in
    // the way. Home keeps the pages directory in existence.
    git("rm -q -r pages/Evil.wiki pages/EvilDir");
    commit_all("no links");
    const std::string before = outside_state();

    // The link's target comes back as the page's text, in a regular file.
    ASSERT_EQ(lorvan_rollback(wiki, "Evil", with_links.c_str(), nullptr), 0) << lorvan_last_error();
    struct stat st;
    // lstat looks at the entry itself; stat would follow a link and report the regular file behind
    // it.
    ASSERT_EQ(lstat(page_file("Evil.wiki").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Git stores a link as an object whose content is the target's path, so that path becomes the
    // text, and not the word "secret" from the file it points to.
    EXPECT_EQ(fixture::read_file(page_file("Evil.wiki")), outside + "/secret.wiki");
    EXPECT_EQ(std::string(lorvan_get_page(wiki, "Evil")), outside + "/secret.wiki");
    // 100644 is git's mode for a regular file; a link would show as 120000.
    EXPECT_EQ(git("ls-tree HEAD pages/Evil.wiki").substr(0, 6), "100644");

    // A page behind a committed directory link is not in that revision.
    EXPECT_EQ(lorvan_rollback(wiki, "EvilDir/secret", with_links.c_str(), nullptr), -1);
    EXPECT_EQ(std::string(lorvan_last_error()).rfind("git command failed (exit code 128): ", 0), 0u);
    EXPECT_FALSE(fixture::exists(page_file("EvilDir")));
    EXPECT_EQ(outside_state(), before);
    EXPECT_EQ(git("status --porcelain"), "");
}

} // namespace

namespace {

// "A", "./A" and "a//b" name the files of their plain forms in every
// operation, the ones that read git's objects included.
using spellings_test = fixture::wiki_test;

TEST_F(spellings_test, EverySpellingOfATitleNamesThePlainPage)
{
    save("Guide/Start", "v1");
    save("Guide/Start", "v2");
    const std::string plain_history = lorvan_get_history_json(wiki, "Guide/Start");
    const std::string plain_diff = lorvan_get_diff(wiki, "Guide/Start", "HEAD~1", "HEAD");
    // Without this, the comparisons in the loop could pass on two empty diffs.
    ASSERT_NE(plain_diff, "");
    for (const char *title : {"./Guide/Start", "Guide//Start", "/Guide/Start", "Guide/./Start", ".\\Guide\\\\Start"}) {
        SCOPED_TRACE(title);
        EXPECT_STREQ(lorvan_get_page(wiki, title), "v2");
        EXPECT_STREQ(lorvan_get_revision(wiki, title, "HEAD~1"), "v1");
        EXPECT_EQ(lorvan_get_history_json(wiki, title), plain_history);
        EXPECT_EQ(lorvan_get_diff(wiki, title, "HEAD~1", "HEAD"), plain_diff);
        // This rollback and the save after it add one commit each, and both must touch the plain
        // path and no other.
        ASSERT_EQ(lorvan_rollback(wiki, title, "HEAD~1", nullptr), 0) << lorvan_last_error();
        EXPECT_EQ(fixture::read_file(page_file("Guide/Start.wiki")), "v1");
        ASSERT_EQ(lorvan_save_page(wiki, title, "v2", nullptr, nullptr), 0) << lorvan_last_error();
        EXPECT_EQ(git("show --name-only --format= HEAD HEAD~1"), "pages/Guide/Start.wiki\npages/Guide/Start.wiki\n");
        EXPECT_STREQ(lorvan_list_pages_json(wiki, nullptr), "[\"Guide/Start\"]");
        // Drops those two commits, so that HEAD~1 and HEAD mean "v1" and "v2" again and the next
        // spelling meets the same history.
        git("reset -q --hard HEAD~2");
    }
    ASSERT_EQ(lorvan_delete_page(wiki, "Guide//Start", nullptr, nullptr), 0) << lorvan_last_error();
    EXPECT_FALSE(fixture::exists(page_file("Guide/Start.wiki")));
    // It was the only page, so nothing may stay in the index when the delete has found its file.
    EXPECT_EQ(git("ls-files"), "");
    EXPECT_EQ(git("status --porcelain"), "");
}

} // namespace

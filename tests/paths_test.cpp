#include "fixture.h"

#include <algorithm>

namespace {

TEST(Paths, DotDotComponents)
{
    const std::pair<const char *, bool> cases[] = {
        {"..", true},        {"../x", true},      {"a/../b", true},  {"a/..", true},
        {"..\\x", true},     {"a\\..\\b", true},  {"a\\..", true},   {"a/..\\b", true},
        {"a..b", false},     {"...", false},      {"..a", false},    {"a/..b/c", false},
        {".", false},        {"Guide/Start", false},
    };
    for (const auto &[title, refused] : cases)
        EXPECT_EQ(title_has_dotdot(title), refused) << title;
}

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
        std::string expected = title;
        std::replace(expected.begin(), expected.end(), '\\', '/');
        EXPECT_STREQ(page_title(relative, strlen(relative)), expected.c_str());
    }
}

TEST(Paths, PathsThatDoNotFitAreRefused)
{
    char relative[REL_PATH_SIZE];
    char absolute[ABS_PATH_SIZE];
    std::string fits(REL_PATH_SIZE - 12, 't'); // "pages/" + ".wiki" + NUL
    std::string too_long = fits + "t";
    EXPECT_TRUE(relative_page_path(relative, fits.c_str()));
    EXPECT_EQ(strlen(relative), REL_PATH_SIZE - 1);
    EXPECT_FALSE(relative_page_path(relative, too_long.c_str()));
    EXPECT_STREQ(relative, "");
    std::string root(ABS_PATH_SIZE - 13 - fits.size(), 'r');
    EXPECT_TRUE(absolute_page_path(absolute, root.c_str(), fits.c_str()));
    EXPECT_FALSE(absolute_page_path(absolute, (root + "r").c_str(), fits.c_str()));
}

TEST(Paths, MkdirPMakesEveryMissingParent)
{
    fixture::temp_dir tmp;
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
    while (path.size() < 1023 - 101)
        path += "/" + std::string(100, 'd');
    path += "/" + std::string(1023 - path.size() - 1, 'e');
    ASSERT_EQ(path.size(), 1023u);
    mkdir_p(path.c_str());
    EXPECT_TRUE(fixture::exists(path));
    std::string longer = path.substr(0, path.rfind('/')) + "/" + std::string(1023 - path.rfind('/'), 'f');
    ASSERT_EQ(longer.size(), 1024u);
    mkdir_p(longer.c_str());
    EXPECT_FALSE(fixture::exists(longer));
}

} // namespace

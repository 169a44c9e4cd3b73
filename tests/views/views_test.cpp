// The parts of the reading views on their own: readable diffs, the table
// of contents, dates, crumbs, folders and the special pages' places.
#include "diffview.h"
#include "filetypes.h"
#include "html.h"
#include "reading.h"

#include <gtest/gtest.h>

namespace {

bool contains(const std::string &html, const std::string &part)
{
    return html.find(part) != std::string::npos;
}

const char git_diff[] = "diff --git a/pages/Home.wiki b/pages/Home.wiki\n"
                        "index 1111111..2222222 100644\n"
                        "--- a/pages/Home.wiki\n"
                        "+++ b/pages/Home.wiki\n"
                        "@@ -2,4 +2,4 @@ # Welcome\n"
                        " Keep this.\n"
                        "-The quick brown fox jumps.\n"
                        "-Gone <b>line</b>.\n"
                        "+The quick red fox jumps.\n"
                        " Keep that.\n"
                        "+Last & new\n"
                        "\\ No newline at end of file\n"
                        "@@ -40 +40,0 @@\n"
                        "-Only old\n";

TEST(Diff, HunksWithoutGitsHeaders)
{
    std::vector<diff_hunk> hunks = parse_diff(git_diff);
    ASSERT_EQ(hunks.size(), 2u);
    EXPECT_EQ(hunks[0].old_start, 2);
    EXPECT_EQ(hunks[0].new_count, 4);
    EXPECT_EQ(hunks[0].section, "# Welcome");
    struct row {
        char kind;
        int old_number, new_number;
        const char *text;
    } expected[] = {
        {' ', 2, 2, "Keep this."}, {'-', 3, 0, "The quick brown fox jumps."}, {'-', 4, 0, "Gone <b>line</b>."},
        {'+', 0, 3, "The quick red fox jumps."}, {' ', 5, 4, "Keep that."}, {'+', 0, 5, "Last & new"},
    };
    ASSERT_EQ(hunks[0].lines.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); i++) {
        EXPECT_EQ(hunks[0].lines[i].kind, expected[i].kind) << i;
        EXPECT_EQ(hunks[0].lines[i].old_number, expected[i].old_number) << i;
        EXPECT_EQ(hunks[0].lines[i].new_number, expected[i].new_number) << i;
        EXPECT_EQ(hunks[0].lines[i].text, expected[i].text) << i;
    }
    EXPECT_EQ(hunks[1].new_count, 0);
    EXPECT_EQ(hunks[1].lines.at(0).old_number, 40);
    EXPECT_TRUE(parse_diff("").empty());
    EXPECT_TRUE(parse_diff("fatal: bad revision\n").empty());
    EXPECT_TRUE(parse_diff("@@ -x +1 @@\n+a\n").empty());

    for (bool split : {false, true}) {
        std::string html = diff_table(hunks, split);
        for (const char *header : {"diff --git", "index 1111111", "+++ b/", "--- a/", "@@", "No newline"})
            EXPECT_FALSE(contains(html, header)) << header << "\n" << html;
        EXPECT_TRUE(contains(html, "Gone &lt;b&gt;line&lt;/b&gt;.")) << html;
        EXPECT_TRUE(contains(html, "Last &amp; new")) << html;
        EXPECT_TRUE(contains(html, "<del>brown</del>")) << html;
        EXPECT_TRUE(contains(html, "<ins>red</ins>")) << html;
        EXPECT_TRUE(contains(html, "Lines 2\xE2\x80\x93" "5 \xE2\x86\x92 2\xE2\x80\x93" "5")) << html;
    }
    std::string unified = diff_table(hunks, false);
    EXPECT_TRUE(contains(unified, "<table id=\"diff\" class=\"diff unified\">"));
    EXPECT_TRUE(contains(unified, "<tr class=\"del\"><td class=\"ln\">3</td><td class=\"ln\"></td>")) << unified;
    EXPECT_TRUE(contains(unified, "<tr class=\"add\"><td class=\"ln\"></td><td class=\"ln\">5</td>")) << unified;
    // Side by side: the changed line beside its new form, the unpaired
    // deletion beside nothing.
    std::string split = diff_table(hunks, true);
    EXPECT_TRUE(contains(split, "<table id=\"diff\" class=\"diff split\">"));
    EXPECT_TRUE(contains(split, "<tr><td class=\"ln\">3</td><td class=\"code del\">The quick <del>brown</del> fox "
                                "jumps.</td><td class=\"ln\">3</td><td class=\"code add\">The quick <ins>red</ins> fox "
                                "jumps.</td></tr>"))
        << split;
    EXPECT_TRUE(contains(split, "<td class=\"code del\">Gone &lt;b&gt;line&lt;/b&gt;.</td><td class=\"ln\"></td><td "
                                "class=\"code empty\"></td>"))
        << split;
}

TEST(Diff, ChangedWords)
{
    struct row {
        const char *line, *other, *marked;
    } rows[] = {
        {"a b c", "a x c", "a <del>b</del> c"},
        {"same", "same", "same"},
        {"one two three", "one two three four", "one two three"},
        {"<a> & b", "<a> & c", "&lt;a&gt; &amp; <del>b</del>"},
        // Nothing in common but blanks: the whole line is the change.
        {"alpha beta", "gamma delta", "alpha beta"},
        // A word or two in common with a much longer line is no likeness.
        {"# Team wiki", "Welcome to the team wiki.", "# Team wiki"},
        {"caf\xC3\xA9 au lait", "caf\xC3\xA9 noir au lait", "caf\xC3\xA9 au lait"},
    };
    for (const row &r : rows)
        EXPECT_EQ(marked_words(r.line, r.other, "del"), r.marked) << r.line;
    EXPECT_EQ(marked_words("caf\xC3\xA9 noir au lait", "caf\xC3\xA9 au lait", "ins"), "caf\xC3\xA9 <ins>noir </ins>au lait");
    std::string long_line(5000, 'x');
    for (int i = 0; i < 600; i++)
        long_line += " w";
    EXPECT_EQ(marked_words(long_line, "x", "del"), long_line);
}

TEST(Reading, TableOfContentsNestsByLevel)
{
    EXPECT_EQ(toc_html({{2, "A", "a"}, {2, "B", "b"}}), "");
    std::string toc = toc_html({{2, "A", "a"}, {3, "A.1", "a1"}, {4, "A.1.1", "a11"}, {2, "B & C", "b"}, {4, "B.x", "bx"}});
    EXPECT_EQ(toc, "<nav id=\"toc\" aria-label=\"Contents\"><p class=\"toc-title\">Contents</p>\n<ul>\n"
                   "<li><a href=\"#a\">A</a>\n<ul>\n<li><a href=\"#a1\">A.1</a>\n<ul>\n<li><a href=\"#a11\">A.1.1</a>"
                   "</li>\n</ul>\n</li>\n</ul>\n</li>\n"
                   "<li><a href=\"#b\">B &amp; C</a>\n<ul>\n<li><a href=\"#bx\">B.x</a></li>\n</ul>\n</li>\n</ul>\n</nav>\n");
    // A first heading deeper than later ones does not leave them outside.
    std::string odd = toc_html({{3, "Deep", "d"}, {2, "Up", "u"}, {2, "Next", "n"}});
    EXPECT_EQ(odd.find("<ul>", odd.find("<ul>") + 1), std::string::npos) << odd;
}

TEST(Reading, Dates)
{
    time_t when = 0;
    ASSERT_TRUE(parse_git_date("2024-03-02 10:15:00 +0100", &when));
    EXPECT_EQ(when, 1709370900);
    ASSERT_TRUE(parse_git_date("2024-03-02 04:45:00 -0430", &when));
    EXPECT_EQ(when, 1709370900);
    for (const char *bad : {"", "2024-03-02", "2024-13-02 10:15:00 +0100", "2024-03-02T10:15:00 +0100",
                            "2024-03-02 10:15:00 0100", "2024-03-02 10:15:00 +01000"})
        EXPECT_FALSE(parse_git_date(bad, &when)) << bad;
    EXPECT_EQ(rfc3339_date("2024-03-02 10:15:00 +0100"), "2024-03-02T10:15:00+01:00");
    EXPECT_EQ(rfc3339_date("2024-03-02 04:45:00 -0430"), "2024-03-02T04:45:00-04:30");
    EXPECT_EQ(rfc3339_date("yesterday"), "");

    struct row {
        long long ago;
        const char *text;
    } rows[] = {{-500, "just now"}, {0, "just now"},        {59, "just now"},          {60, "1 minute ago"},
                {3599, "59 minutes ago"}, {7200, "2 hours ago"}, {86400, "1 day ago"},  {3 * 86400, "3 days ago"},
                {45 * 86400, "1 month ago"}, {400 * 86400LL, "1 year ago"}, {3000 * 86400LL, "8 years ago"}};
    for (const row &r : rows)
        EXPECT_EQ(relative_date(1000000000, 1000000000 + r.ago), r.text) << r.ago;

    std::string footer = last_edited_html("Guide/Start", "Ann <b>", "2024-03-02 10:15:00 +0100", 1709370900 + 3 * 86400);
    EXPECT_EQ(footer, "<footer id=\"last-edited\">Last edited by <span class=\"author\">Ann &lt;b&gt;</span> <a "
                      "href=\"/history/Guide/Start\"><time datetime=\"2024-03-02T10:15:00+01:00\" "
                      "title=\"2024-03-02 10:15:00 +0100\">3 days ago</time></a></footer>\n");
}

TEST(Reading, CrumbsFoldersAndSpecialPages)
{
    EXPECT_EQ(crumbs_html("Home"), "");
    EXPECT_EQ(crumbs_html("Guide/Set up/caf\xC3\xA9"),
              "<nav id=\"crumbs\" aria-label=\"Folders\"><a href=\"/wiki/Guide\">Guide</a><span class=\"sep\">/</span>"
              "<a href=\"/wiki/Guide/Set%20up\">Set up</a><span class=\"sep\">/</span>"
              "<span aria-current=\"page\">caf\xC3\xA9</span></nav>\n");
    EXPECT_EQ(special_page_candidates("A/B/C", sidebar_name),
              (std::vector<std::string>{"A/B/_Sidebar", "A/_Sidebar", "_Sidebar"}));
    EXPECT_EQ(special_page_candidates("Home", footer_name), (std::vector<std::string>{"_Footer"}));
    for (const char *title : {"_Sidebar", "_Footer", "A/_Sidebar"})
        EXPECT_TRUE(is_special_page(title)) << title;
    for (const char *title : {"Sidebar", "A_Sidebar", "_Sidebar/A", "_sidebar"})
        EXPECT_FALSE(is_special_page(title)) << title;

    std::string folder = view_folder("Guide", {"Guide/Start", "Guide/_Sidebar", "Guide/Deep/One", "Guide/Deep/Two",
                                               "Guide/<x>", "Guidebook", "Other"});
    EXPECT_TRUE(contains(folder, "<ul id=\"folder\">\n<li class=\"folder\"><a href=\"/wiki/Guide/Deep\">Deep/</a></li>\n"
                                 "<li><a href=\"/wiki/Guide/%3Cx%3E\">&lt;x&gt;</a></li>\n"
                                 "<li><a href=\"/wiki/Guide/Start\">Start</a></li>\n</ul>"))
        << folder;
    EXPECT_TRUE(contains(folder, "href=\"/edit/Guide\" class=\"missing\" id=\"create-link\"")) << folder;
    EXPECT_FALSE(contains(folder, "Guidebook"));
}

// The pages a numbered pager links: the first, the last, two on each
// side of this one, and a gap for the rest.
TEST(Search, NumberedPagerShowsNearbyPagesAndTheEnds)
{
    // The pager's text without its tags.
    auto shown = [](size_t page, size_t pages) {
        std::string out = numbered_pager("/search?q=x", page, pages), text;
        bool in_tag = false;
        for (char c : out) {
            if (c == '<' || c == '>')
                in_tag = c == '<';
            else if (!in_tag && c != '\n')
                text += c;
        }
        return text;
    };
    const struct {
        size_t page, pages;
        const char *labels;
    } rows[] = {
        {1, 1, ""},
        {1, 3, "1 2 3 Next"},
        {3, 3, "Previous 1 2 3"},
        {1, 9, "1 2 3 \xE2\x80\xA6 9 Next"},
        {5, 9, "Previous 1 \xE2\x80\xA6 3 4 5 6 7 \xE2\x80\xA6 9 Next"},
        {4, 9, "Previous 1 2 3 4 5 6 \xE2\x80\xA6 9 Next"},
        {9, 9, "Previous 1 \xE2\x80\xA6 7 8 9"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(shown(r.page, r.pages), r.labels) << r.page << " of " << r.pages;
    EXPECT_EQ(numbered_pager("/search?q=x", 2, 3),
              "<nav class=\"pager\" aria-label=\"Pages of results\"><p><a href=\"/search?q=x\" rel=\"prev\">Previous</a> "
              "<a href=\"/search?q=x\">1</a> <span aria-current=\"page\">2</span> <a href=\"/search?q=x&amp;page=3\">3</a> "
              "<a href=\"/search?q=x&amp;page=3\" rel=\"next\" id=\"next\">Next</a></p></nav>\n");
}

} // namespace

// The listings show a change's day and minute, the whole date in title.
TEST(Views, ListingsShowShortDatesWithTheWholeOneInTitle)
{
    commit_row row;
    row.hash = "3a4f1c2d3a4f1c2d3a4f1c2d3a4f1c2d3a4f1c2d";
    row.author = "Ann";
    row.date = "2026-12-22 17:43:08 +0100";
    row.summary = "Update Home";
    row.page = "Home";
    const std::string shown = "<td class=\"date\"><time datetime=\"2026-12-22T17:43:08+01:00\" "
                              "title=\"2026-12-22 17:43:08 +0100\">2026-12-22 17:43</time></td>";
    EXPECT_NE(view_recent({row}).find(shown), std::string::npos) << view_recent({row});
    EXPECT_NE(view_history("Home", {row, row}).find(shown), std::string::npos);
}

// A picture's alt text is the name given, without what the upload added.
TEST(Views, UploadedPicturesTakeTheirAltTextFromTheirName)
{
    struct row {
        const char *name;
        const char *alt;
    } rows[] = {
        {"Guide/garden_photo.png", "garden photo"},
        {"Guide/garden-photo-2.jpg", "garden photo 2"},
        {"Notes/pasted-20261222-174308.png", "picture"},
        {"Notes/pasted-20261222-174308-3.png", "picture"},
        {"board-20261222-174308.webp", "board"},
        {"2026.png", "2026"},
        {".png", "picture"},
    };
    for (const row &r : rows)
        EXPECT_EQ(file_alt_text(r.name), r.alt) << r.name;
    EXPECT_EQ(file_markdown("a/notes.pdf"), "[a/notes.pdf](/files/a/notes.pdf)");
}

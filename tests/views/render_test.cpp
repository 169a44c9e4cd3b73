// The page renderer: Markdown with wiki links, missing-page marks, escaping
// and refused link targets.
#include "highlight.h"
#include "html.h"
#include "render.h"
#include "sections.h"

#include <gtest/gtest.h>

#include <set>

namespace {

std::string render(const std::string &text)
{
    static const std::set<std::string> existing = {"Home", "Guide/Start", "caf\xC3\xA9"};
    return render_markdown(text, [](const std::string &title) { return existing.count(title) > 0; });
}

bool contains(const std::string &html, const std::string &part)
{
    return html.find(part) != std::string::npos;
}

TEST(Render, WikiLinksAndMissingPages)
{
    struct row {
        const char *text;
        const char *expected;
    } rows[] = {
        {"[[Home]]", "<a class=\"wikilink\" href=\"/wiki/Home\">Home</a>"},
        {"[[Guide/Start|the guide]]", "<a class=\"wikilink\" href=\"/wiki/Guide/Start\">the guide</a>"},
        {"[[caf\xC3\xA9]]", "<a class=\"wikilink\" href=\"/wiki/caf%C3%A9\">caf\xC3\xA9</a>"},
        {"[[New Page]]", "<a class=\"wikilink missing\" href=\"/edit/New%20Page\">New Page</a>"},
        {"[[a&b|x]]", "<a class=\"wikilink missing\" href=\"/edit/a%26b\">x</a>"},
        {"[[../etc/passwd]]", "<a class=\"wikilink missing\">../etc/passwd</a>"},
        {"[[\"><script>]]", "<a class=\"wikilink missing\" href=\"/edit/%22%3E%3Cscript%3E\">&quot;&gt;&lt;script&gt;</a>"},
    };
    for (const row &r : rows)
        EXPECT_TRUE(contains(render(r.text), r.expected)) << r.text << "\n" << render(r.text);
}

TEST(Render, RawHtmlIsText)
{
    struct row {
        const char *text;
        const char *absent;
    } rows[] = {
        {"<script>alert(1)</script>", "<script"},
        {"hi <img src=x onerror=alert(1)>", "<img"},
        {"<div onclick=\"x\">a</div>", "<div"},
        {"`<b>`", "<b>"},
        {"```\n</code><script>\n```", "<script"},
        {"[x](y \"a\\\" onmouseover=\\\"alert(1)\")", "\" onmouseover"},
        {"![a\" onerror=\"alert(1)](pic.png)", "\" onerror"},
    };
    for (const row &r : rows) {
        std::string html = render(r.text);
        EXPECT_FALSE(contains(html, r.absent)) << r.text << "\n" << html;
    }
    EXPECT_TRUE(contains(render("<script>alert(1)</script>"), "&lt;script&gt;alert(1)&lt;/script&gt;"));
}

TEST(Render, LinkSchemes)
{
    struct row {
        const char *target;
        bool kept;
    } rows[] = {
        {"https://example.org/a?b=c&d", true},
        {"http://example.org", true},
        {"mailto:ann@example.org", true},
        {"/wiki/Home", true},
        {"Other#part", true},
        {"a/b:c", true},
        {"javascript:alert(1)", false},
        {"JavaScript:alert(1)", false},
        {" javascript:alert(1)", false},
        {"java\tscript:alert(1)", false},
        {"java\nscript:alert(1)", false},
        {"\x01javascript:alert(1)", false},
        {"data:text/html;base64,PHNjcmlwdD4=", false},
        {"vbscript:x", false},
        {"file:///etc/passwd", false},
    };
    for (const row &r : rows)
        EXPECT_EQ(safe_link_target(r.target), r.kept) << r.target;

    // Through the parser, entities included: what is checked is what the
    // browser would follow.
    for (const char *text : {"[x](javascript:alert(1))", "[x](&#106;avascript:alert(1))",
                             "[x](javascript&#58;alert(1))", "[x](&#x6A;avascript:alert(1))",
                             "<javascript:alert(1)>", "[x](data:text/html,<script>alert(1)</script>)",
                             "![x](javascript:alert(1))", "![x](data:image/svg+xml,<svg onload=alert(1)>)"}) {
        std::string html = render(text);
        EXPECT_FALSE(contains(html, "href=")) << text << "\n" << html;
        EXPECT_FALSE(contains(html, "src=")) << text << "\n" << html;
    }
    std::string named = render("[x](javascript&colon;alert(1))");
    EXPECT_FALSE(contains(named, "href=\"javascript&colon;")) << named;
    EXPECT_TRUE(contains(render("[x](https://example.org/?a=1&b=2)"), "href=\"https://example.org/?a=1&amp;b=2\""));
    EXPECT_TRUE(contains(render("![logo](/pic.png \"T\")"), "<img src=\"/pic.png\" alt=\"logo\" title=\"T\">"));
}

TEST(Render, GithubExtensions)
{
    std::string html = render("| a | b |\n|:--|--:|\n| 1 | 2 |\n\n~~gone~~\n\n- [x] done\n- [ ] todo\n\n"
                              "see https://example.org now\n\n# Title\n\n```cpp\nint x;\n```\n");
    for (const char *part : {"<table>", "<th class=\"left\">a</th>", "<td class=\"right\">2</td>", "<del>gone</del>",
                             "<input type=\"checkbox\" checked disabled> done", "<input type=\"checkbox\" disabled> todo",
                             "<a href=\"https://example.org\">https://example.org</a>", "<h1 id=\"title\">Title <a class=\"anchor\"",
                             "<pre><code class=\"language-cpp\"><span class=\"hl-type\">int</span> x;\n</code></pre>"})
        EXPECT_TRUE(contains(html, part)) << part << "\n" << html;
}

TEST(Render, HeadingIdsAreUniqueSlugs)
{
    struct row {
        const char *text;
        const char *slug;
    } rows[] = {
        {"Getting started", "getting-started"},
        {"  Spaces -- and -- dashes  ", "spaces-and-dashes"},
        {"What's new? (2.0)", "whats-new-20"},
        {"Caf\xC3\xA9 \xC3\x9C" "ber", "caf\xC3\xA9-\xC3\xBC" "ber"},
        {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE4\xB8\x96\xE7\x95\x8C", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82-\xE4\xB8\x96\xE7\x95\x8C"},
        {"snake_case", "snake_case"},
        {"!!!", "section"},
        {"", "section"},
        {"\xF0\x9F\x8E\x89", "section"},
        {"\"><script>", "script"},
    };
    for (const row &r : rows)
        EXPECT_EQ(heading_slug(r.text), r.slug) << r.text;
    EXPECT_LE(heading_slug(std::string(300, 'a')).size(), 80u);

    // In a page: duplicates numbered, the views' own ids avoided, an empty
    // heading still linkable, markup and entities read as text.
    rendered_page page = render_page("## Intro\n\n## Intro\n\n## Intro 1\n\n## Content\n\n##\n\n### *Fish* &amp; `chips`\n",
                                     nullptr);
    std::vector<std::string> ids;
    for (const page_heading &h : page.headings)
        ids.push_back(h.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"intro", "intro-1", "intro-1-1", "content-1", "section", "fish-chips"}));
    EXPECT_EQ(page.headings.back().text, "Fish & chips");
    EXPECT_EQ(page.headings.back().level, 3);
    EXPECT_TRUE(contains(page.html, "<h2 id=\"intro-1\">Intro <a class=\"anchor\" href=\"#intro-1\""))
        << page.html;
    EXPECT_TRUE(contains(page.html, "<h3 id=\"fish-chips\"><em>Fish</em> &amp; <code>chips</code> <a class=\"anchor\""))
        << page.html;
    render_options sidebar;
    sidebar.id_prefix = "sidebar-";
    EXPECT_EQ(render_page("## Intro\n", nullptr, sidebar).headings.at(0).id, "sidebar-intro");
}

TEST(Render, LeadingHeadingBecomesTheTitle)
{
    struct row {
        const char *text;
        const char *title;
        size_t headings;
    } rows[] = {
        {"# Welcome *home*\n\nText.\n\n## Part\n", "Welcome home", 1},
        {"Welcome\n=======\n\nText.\n", "Welcome", 0},
        {"\n\n# Late blank lines\n", "Late blank lines", 0},
        {"Text first.\n\n# Not a title\n", "", 1},
        {"## Second level\n", "", 1},
        {"> # Quoted\n", "", 1},
        {"# One\n\n# Two\n", "One", 1},
    };
    for (const row &r : rows) {
        rendered_page page = render_page(r.text, nullptr);
        EXPECT_EQ(page.title, r.title) << r.text;
        EXPECT_EQ(page.headings.size(), r.headings) << r.text;
        if (*r.title != '\0') {
            EXPECT_FALSE(contains(page.html, std::string(r.title))) << page.html;
        }
    }
    // render_markdown keeps every heading in the body.
    EXPECT_TRUE(contains(render("# Welcome\n"), "<h1 id=\"welcome\">Welcome"));
}

TEST(Render, FencedCodeIsHighlightedWithClasses)
{
    std::string html = render("```cpp\n// say \"<hi>\"\nint main() { return 0; }\n```\n");
    EXPECT_TRUE(contains(html, "<pre><code class=\"language-cpp\"><span class=\"hl-com\">// say &quot;&lt;hi&gt;&quot;</span>\n"))
        << html;
    EXPECT_TRUE(contains(html, "<span class=\"hl-type\">int</span>")) << html;
    EXPECT_TRUE(contains(html, "<span class=\"hl-kw\">return</span>")) << html;
    EXPECT_FALSE(contains(html, "style")) << html;
    EXPECT_FALSE(contains(html, "<hi>")) << html;

    // Python carries a string across lines; any case of the name works.
    std::string python = render("```Python\ns = \"\"\"a\nb\"\"\"\n```\n");
    EXPECT_TRUE(contains(python, "hl-str")) << python;

    // Unknown languages, odd names and no language stay plain and escaped.
    for (const char *text : {"```klingon\nint x <b>;\n```\n", "```../../etc/passwd\nint x <b>;\n```\n",
                             "```\nint x <b>;\n```\n", "    int x <b>;\n"}) {
        std::string plain = render(text);
        EXPECT_FALSE(contains(plain, "<span")) << plain;
        EXPECT_TRUE(contains(plain, "int x &lt;b&gt;;\n</code></pre>")) << plain;
    }
}

// A page of many code blocks highlights only its first ones, up to a bound
// for the page, and shows the rest plain: no page costs seconds.
TEST(Render, APageHighlightsABoundedAmountOfCode)
{
    std::string code;
    while (code.size() < highlight_max_bytes / 2)
        code += "int x = 1; // a line of code\n";
    std::string page;
    size_t blocks = 2 * highlight_page_bytes / code.size() + 2;
    for (size_t i = 0; i < blocks; i++)
        page += "```cpp\n" + code + "```\n\n";
    std::string html = render(page);
    size_t coloured = 0, plain = 0;
    for (size_t at = html.find("<code class=\"language-cpp\">"); at != std::string::npos;
         at = html.find("<code class=\"language-cpp\">", at + 1))
        (html.compare(html.find('>', at) + 1, 5, "<span") == 0 ? coloured : plain)++;
    EXPECT_EQ(coloured + plain, blocks);
    EXPECT_EQ(coloured, highlight_page_bytes / code.size());
    EXPECT_GT(plain, 0u);
}

TEST(Escape, EveryDangerousCharacter)
{
    EXPECT_EQ(html_escape("<a href=\"x\" title='y'>&amp;</a>"),
              "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;");
    EXPECT_EQ(html_escape("plain caf\xC3\xA9"), "plain caf\xC3\xA9");
}

} // namespace

// Each ATX heading outside fenced code starts a section that runs to the
// next heading of its level or above; replacing one leaves the rest alone.
TEST(Render, SectionsAndTheirReplacement)
{
    const std::string page = "# Title\nintro\n## One\na\n### Deep\nb\n## Two\n```\n# not a heading\n```\nc\n";
    struct row {
        size_t n;
        std::string section;
        std::string replacement;
        std::string after;
    } rows[] = {
        {0, page, "# T\n", "# T\n"},
        {1, "## One\na\n### Deep\nb\n", "## One\nA", "# Title\nintro\n## One\nA\n## Two\n```\n# not a heading\n```\nc\n"},
        {2, "### Deep\nb\n", "", "# Title\nintro\n## One\na\n## Two\n```\n# not a heading\n```\nc\n"},
        {3, "## Two\n```\n# not a heading\n```\nc\n", "## Two\nC", "# Title\nintro\n## One\na\n### Deep\nb\n## Two\nC"},
    };
    std::vector<text_section> sections = page_sections(page);
    ASSERT_EQ(sections.size(), 4u);
    for (const row &r : rows) {
        EXPECT_EQ(page.substr(sections[r.n].begin, sections[r.n].end - sections[r.n].begin), r.section) << r.n;
        std::string out;
        ASSERT_TRUE(replace_section(page, r.n, r.replacement, &out)) << r.n;
        EXPECT_EQ(out, r.after) << r.n;
    }
    std::string out;
    EXPECT_FALSE(replace_section(page, 4, "x", &out));
    EXPECT_TRUE(page_sections("####### seven\n#tag\n    # indented code\n").empty());

    // The page view links each heading to its section; a heading the
    // sections do not see (a Setext one) takes every link away.
    const page_exists_fn no_pages = [](const std::string &) { return false; };
    render_options options;
    options.section_edit_href = "/edit/P?section=";
    std::string html = render_page(page, no_pages, options).html;
    EXPECT_NE(html.find("<a class=\"section-edit\" href=\"/edit/P?section=1\" aria-label=\"Edit the section One\">edit</a></h2>"),
              std::string::npos) << html;
    EXPECT_NE(html.find("href=\"/edit/P?section=3\""), std::string::npos);
    EXPECT_EQ(render_page("## One\n\nTwo\n---\n", no_pages, options).html.find("section-edit"), std::string::npos);
}

// [[People]] on Team/Retro finds the nearest folder's page first.
TEST(Render, WikiLinksFindTheNearestFolderFirst)
{
    static const std::set<std::string> existing = {"People", "Team/People", "Team/Deep/Notes", "Notes"};
    const page_exists_fn exists = [](const std::string &title) { return existing.count(title) > 0; };
    struct row {
        const char *page;
        const char *link;
        const char *href;
    } rows[] = {
        {"Team/Retro", "[[People]]", "/wiki/Team/People"},
        {"Team/Deep/Retro", "[[People]]", "/wiki/Team/People"},
        {"Team/Deep/Retro", "[[Notes]]", "/wiki/Team/Deep/Notes"},
        {"Other/Retro", "[[People]]", "/wiki/People"},
        {"Retro", "[[People]]", "/wiki/People"},
        {"Team/Retro", "[[Missing]]", "/edit/Missing"},
    };
    for (const row &r : rows) {
        render_options options;
        options.page_title = r.page;
        std::string html = render_page(r.link, exists, options).html;
        EXPECT_NE(html.find(std::string("href=\"") + r.href + "\""), std::string::npos) << r.page << " " << html;
    }
}

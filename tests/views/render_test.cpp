// The page renderer: GitHub's Markdown with wiki links, missing-page marks,
// footnotes, alerts, math, diagrams, emoji, escaping, refused link targets
// and the safe subset of raw HTML.
#include "highlight.h"
#include "html.h"
#include "render.h"
#include "sections.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <iterator>
#include <random>
#include <regex>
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

// The markup of a rendered page, its tags alone: text never holds a raw
// "<" or ">", nor does an attribute's escaped value.
std::string tags_of(const std::string &html)
{
    std::string tags;
    for (size_t open = html.find('<'); open != std::string::npos; open = html.find('<', open + 1))
        tags += html.substr(open, html.find('>', open) - open + 1);
    return tags;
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
        {"[[a\"'<>b]]", "<a class=\"wikilink missing\" href=\"/edit/a%22%27%3C%3Eb\">a&quot;&#39;&lt;&gt;b</a>"},
        {"[[Home]] and [[Guide/Start]]", "<a class=\"wikilink\" href=\"/wiki/Home\">Home</a> and <a class=\"wikilink\""},
        {"`[[Home]]`", "<code>[[Home]]</code>"},
    };
    for (const row &r : rows)
        EXPECT_TRUE(contains(render(r.text), r.expected)) << r.text << "\n" << render(r.text);
}

TEST(Render, UnsafeRawHtmlIsText)
{
    struct row {
        const char *text;
        const char *absent;
    } rows[] = {
        {"<script>alert(1)</script>", "<script"},
        {"hi <img src=x onerror=alert(1)>", "onerror"},
        {"<div onclick=\"x\">a</div>", "onclick"},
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
        {"Spaces -- and -- dashes", "spaces----and----dashes"},
        {"What's new? (2.0)", "whats-new-20"},
        {"C++ & Rust", "c--rust"},
        {"API_v2 Reference", "api_v2-reference"},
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

    // In a page: duplicates numbered, the views' own ids avoided, an empty
    // heading still linkable, markup and entities read as text.
    rendered_page page = render_page("## Intro\n\n## Intro\n\n## Intro 1\n\n## Content\n\n##\n\n### *Fish* &amp; `chips`\n",
                                     nullptr);
    std::vector<std::string> ids;
    for (const page_heading &h : page.headings)
        ids.push_back(h.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"intro", "intro-1", "intro-1-1", "content-1", "section", "fish--chips"}));
    EXPECT_EQ(page.headings.back().text, "Fish & chips");
    EXPECT_EQ(page.headings.back().level, 3);
    EXPECT_TRUE(contains(page.html, "<h2 id=\"intro-1\">Intro <a class=\"anchor\" href=\"#intro-1\""))
        << page.html;
    EXPECT_TRUE(contains(page.html, "<h3 id=\"fish--chips\"><em>Fish</em> &amp; <code>chips</code> <a class=\"anchor\""))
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

// Each construct GitHub's Markdown has beyond CommonMark, with the cases
// where one construct sits inside another.
TEST(Render, GithubConstructs)
{
    struct row {
        const char *text;
        std::vector<const char *> parts;
    } rows[] = {
        {"Text[^1] and again[^1].\n\n[^1]: The note.\n",
         {"<sup class=\"footnote-ref\"><a href=\"#fn-1\" id=\"fnref-1\" data-footnote-ref>1</a></sup>",
          "id=\"fnref-1-2\"", "<section class=\"footnotes\" data-footnotes>\n<ol>\n<li id=\"fn-1\">\n<p>The note. "
          "<a href=\"#fnref-1\" class=\"footnote-backref\"", "<a href=\"#fnref-1-2\""}},
        {"| a |\n|---|\n| x[^n] |\n\n[^n]: In a table.\n", {"<td>x<sup class=\"footnote-ref\"><a href=\"#fn-1\"", "<li id=\"fn-1\">"}},
        {"A [^missing] reference.\n", {"<p>A [^missing] reference.</p>"}},
        {"> [!NOTE]\n> Read this.\n",
         {"<div class=\"markdown-alert markdown-alert-note\">\n<p class=\"markdown-alert-title\">Note</p>\n<p>Read this.</p>\n</div>"}},
        {"> [!warning]\n> - one\n> - two\n",
         {"<div class=\"markdown-alert markdown-alert-warning\">\n<p class=\"markdown-alert-title\">Warning</p>\n<ul>\n<li>one</li>"}},
        {"> [!TIP]\n\n> [!CAUTION]\n> x\n\n> [!IMPORTANT]\n> y\n",
         {"markdown-alert-tip", "markdown-alert-caution", "markdown-alert-important"}},
        {"> [!NOTE] not alone\n", {"<blockquote>\n<p>[!NOTE] not alone</p>"}},
        {"> [!BOGUS]\n> x\n", {"<blockquote>"}},
        {"Energy $E = mc^2$ here.", {"<p>Energy <code class=\"math-inline\">E = mc^2</code> here.</p>"}},
        {"$a*b*c_{x}\\{y\\}$", {"<code class=\"math-inline\">a*b*c_{x}\\{y\\}</code>"}},
        {"$$\n\\sum_{i=1}^n i\n$$\n", {"<code class=\"math-display\">\n\\sum_{i=1}^n i\n</code>"}},
        {"```math\nx^2 < y\n```\n", {"<pre class=\"math-display\"><code>x^2 &lt; y\n</code></pre>"}},
        {"Costs $5 and $10.", {"<p>Costs $5 and $10.</p>"}},
        {"`$x$` stays code", {"<p><code>$x$</code> stays code</p>"}},
        {"Words, `$x$` in code, and $5.", {"<p>Words, <code>$x$</code> in code, and $5.</p>"}},
        {"\\$x$ is text", {"<p>$x$ is text</p>"}},
        {"```mermaid\ngraph TD; A-->B\n```\n",
         {"<pre class=\"mermaid-source\"><code class=\"language-mermaid\">graph TD; A--&gt;B\n</code></pre>"}},
        {"Go :rocket: now :+1: :not_an_emoji:", {"<p>Go \xF0\x9F\x9A\x80 now \xF0\x9F\x91\x8D :not_an_emoji:</p>"}},
        {"`:rocket:`", {"<code>:rocket:</code>"}},
        {"```\n:rocket:\n```\n", {":rocket:\n</code>"}},
        {"See https://example.org/:rocket:/x", {">https://example.org/:rocket:/x</a>"}},
        {"[a :rocket: label](https://example.org)", {">a \xF0\x9F\x9A\x80 label</a>"}},
        {"time 10:30:00", {"time 10:30:00"}},
        {"~strike~ www.example.org", {"<del>strike</del>", "<a href=\"http://www.example.org\">www.example.org</a>"}},
        {"<details>\n<summary>More</summary>\n\nHidden *text*.\n\n</details>\n",
         {"<details>\n<summary>More</summary>", "<p>Hidden <em>text</em>.</p>", "</details>"}},
        {"Press <kbd>Ctrl</kbd>+<kbd>C</kbd>, x<sup>2</sup>, H<sub>2</sub>O, <ins>new</ins> <del>old</del>",
         {"<kbd>Ctrl</kbd>+<kbd>C</kbd>", "x<sup>2</sup>", "H<sub>2</sub>O", "<ins>new</ins> <del>old</del>"}},
        {"<img src=\"/files/logo.png\" width=\"300\" alt=\"Logo\" style=\"position:fixed\" class=\"x\">",
         {"<img src=\"/files/logo.png\" width=\"300\" alt=\"Logo\">"}},
        {"<picture><source srcset=\"/a.png 2x, /b.png\" media=\"(prefers-color-scheme: dark)\"><img src=\"/c.png\"></picture>",
         {"<picture><source srcset=\"/a.png 2x, /b.png\" media=\"(prefers-color-scheme: dark)\"><img src=\"/c.png\"></picture>"}},
        {"<a href=\"#intro\">up</a> <a href=\"mailto:a@b.c\">mail</a> <a href=\"Other\">rel</a>",
         {"<a href=\"#intro\">up</a>", "<a href=\"mailto:a@b.c\">mail</a>", "<a href=\"Other\">rel</a>"}},
        {"<dl><dt>Term</dt><dd>Meaning</dd></dl>", {"<dl><dt>Term</dt><dd>Meaning</dd></dl>"}},
        {"<table><tr><td align=\"right\" valign=\"top\">1</td></tr></table>",
         {"<table><tbody><tr><td align=\"right\">1</td></tr></tbody></table>"}},
        {"<details><summary>Open</summary>never closed", {"<details><summary>Open</summary>never closed\n</details>"}},
        // Only the blocks from the first raw HTML to the last are parsed
        // again; a tag left open closes at the last of them.
        {"# T\n\nbefore `<b>`\n\n<details>\n\nin *it*\n\n<b>open\n\nafter `<i>`\n",
         {"<p>before <code>&lt;b&gt;</code></p>\n<details>\n<p>in <em>it</em></p>\n<p><b>open</b></p><b>\n</b>"
          "</details><p>after <code>&lt;i&gt;</code></p>"}},
        {"<b>bold <i>both</b> italic</i>", {"<b>bold <i>both</i></b><i> italic</i>"}},
        {"<marquee>old</marquee> <font color=red>x</font>", {"&lt;marquee&gt;old&lt;/marquee&gt; &lt;font color=red&gt;x&lt;/font&gt;"}},
    };
    for (const row &r : rows) {
        std::string html = render(r.text);
        for (const char *part : r.parts)
            EXPECT_TRUE(contains(html, part)) << r.text << "\n--- wanted\n" << part << "\n--- got\n" << html;
    }
    // What a view loads KaTeX and Mermaid for.
    EXPECT_TRUE(holds_math(render("$x$")));
    EXPECT_TRUE(holds_math(render("```math\nx\n```\n")));
    EXPECT_FALSE(holds_math(render("`$x$` and $5, `class=\"math-inline\"`")));
    EXPECT_TRUE(holds_diagram(render("```mermaid\ngraph TD\n```\n")));
    EXPECT_FALSE(holds_diagram(render("```\nmermaid\n```\n")));
}

// Hostile input in every place a URL or a script could hide; none of it may
// reach the page as markup, and the page still renders.
TEST(Render, HostileHtmlNeverRuns)
{
    const char *attacks[] = {
        "<a href=\"javascript:alert(1)\">x</a>",
        "<a href=\"  JaVaScRiPt:alert(1)\">x</a>",
        "<a href=\"java&#x09;script:alert(1)\">x</a>",
        "<a href=\"&#106;avascript:alert(1)\">x</a>",
        "<a href=\"javascript&colon;alert(1)\">x</a>",
        "<a href=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\">x</a>",
        "<img src=\"javascript:alert(1)\">",
        "<img src=\"data:image/svg+xml,<svg onload=alert(1)>\">",
        "<img src=x onerror=alert(1)>",
        "<img src=\"/ok.png\" onload=\"alert(1)\">",
        "<picture><source srcset=\"javascript:alert(1)\"><img src=\"/x.png\"></picture>",
        "<picture><source srcset=\"/ok.png 1x, data:image/png;base64,AAAA 2x\"></picture>",
        "<details open ontoggle=alert(1)><summary>x</summary></details>",
        "<kbd onmouseover=alert(1)>x</kbd>",
        "<svg><script>alert(1)</script></svg>",
        "<svg onload=alert(1)><circle/></svg>",
        "<math><mtext><script>alert(1)</script></mtext></math>",
        "<math href=\"javascript:alert(1)\">x</math>",
        "<iframe src=\"javascript:alert(1)\"></iframe>",
        "<object data=\"x\"></object><embed src=\"x\">",
        "<form action=\"/x\"><input type=\"submit\"></form>",
        "<input type=\"text\" autofocus onfocus=alert(1)>",
        "<style>body{display:none}</style>",
        "<textarea><script>alert(1)</script></textarea>",
        "<plaintext><script>alert(1)</script>",
        "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
        "<scr<script>ipt>alert(1)</script>",
        "<<script>script>alert(1)<</script>/script>",
        "<a href=\"/x\" style=\"color:red\" id=\"content\" class=\"anchor evil\">x</a>",
        "<h2 id=\"edit-link\">x</h2>",
        "<base href=\"https://evil.example/\"><meta http-equiv=\"refresh\" content=\"0;url=https://evil.example\">",
        "<link rel=\"stylesheet\" href=\"https://evil.example/x.css\">",
        "<div><div><div><sup><sup></div>",
        "<!-- <script>alert(1)</script> -->",
        "<![CDATA[<script>alert(1)</script>]]>",
        "[x](javascript:alert(1)) ![y](data:image/png;base64,AA)",
        "[^x]: <script>alert(1)</script>\n\nRef[^x]",
        "> [!NOTE]\n> <script>alert(1)</script> <img src=x onerror=alert(1)>",
        "$</code><script>alert(1)</script>$",
        "```math\n</code></pre><script>alert(1)</script>\n```\n",
        "```mermaid\n%%{init: {\"securityLevel\": \"loose\"}}%%\ngraph TD; A[\"<img src=x onerror=alert(1)>\"]\n```\n",
        ":rocket:<script>alert(1)</script>",
        "<details><summary>never closed <script>alert(1)</script>",
    };
    const char *never[] = {"<script", "<svg", "<math", "<iframe", "<object", "<embed", "<form", "<style",
                           "<textarea", "<plaintext", "<base", "<meta", "<link", "<noscript", " on",
                           "javascript:", "data:", "style=", "id=\"content\"", "id=\"edit-link\"", "evil",
                           "type=\"text\"", "<!--"};
    for (const char *text : attacks) {
        std::string html = render(text);
        for (const char *bad : never)
            EXPECT_FALSE(contains(tags_of(html), bad)) << text << "\n--- has " << bad << "\n" << html;
    }
    // A disallowed element is shown as the text it was typed as, and what
    // follows it keeps its markup.
    EXPECT_TRUE(contains(render("<svg><p>x\n\n*after*"), "<em>after</em>")) << render("<svg><p>x\n\n*after*");
    EXPECT_TRUE(contains(render("<math>\n\n*after*"), "<em>after</em>")) << render("<math>\n\n*after*");
    EXPECT_TRUE(contains(render("<svg onload=alert(1)>"), "&lt;svg onload=alert(1)&gt;")) << render("<svg onload=alert(1)>");
}

// Documents made at random from the pieces attacks are built of: whatever
// they make of each other, no markup that could run or restyle the page
// comes out.
TEST(Render, RandomHostileDocumentsStaySafe)
{
    const std::string pieces[] = {
        "<details>", "</details>", "<summary>", "<b>", "</b>", "<table>", "<tr>", "<td>", "</td>",
        "<img src=x onerror=a>", "<a href=\"javascript:x\">", "</a>", "<svg>", "<math>", "<script>", "</script>",
        "<plaintext>", "<textarea>", "<!--", "-->", "<![CDATA[", "]]>", "<picture>", "<source srcset=\"a, data:b\">",
        "<h2 id=content style=x>", "<input type=checkbox>", "<input>", "<kbd onclick=a>", "[^1]", "[^1]: x\n", "[",
        "]", "[[", "]]", "|", "\n", "\n\n", "> ", "> [!NOTE]\n", "$", "$$", "`", "```\n", "```math\n",
        "```mermaid\n", ":rocket:", "*", "_", "~~", "- ", "1. ", "- [ ] ", "# ", "| a | b |\n|---|---|\n",
        "&#0;", "&#x110000;", "\\", "www.a.b", "\xff", std::string(1, '\0'), " ", "x", "<", ">", "\"", "=", "<a",
        "<b x=\"", "<div>",
    };
    const std::regex unsafe(R"((<(script|svg|math|iframe|style|textarea|plaintext|object|embed|form|base|meta|link)\b))"
                            R"(|(\son[a-z]+=)|((href|src|srcset)="\s*(javascript|data|vbscript):)|(\sstyle=)|(id="content"))",
                            std::regex::icase);
    std::mt19937 random(38);
    for (int round = 0; round < 3000; round++) {
        std::string text;
        for (int n = static_cast<int>(random() % 40); n > 0; n--)
            text += pieces[random() % std::size(pieces)];
        std::string html = render(text);
        ASSERT_FALSE(std::regex_search(tags_of(html), unsafe)) << text << "\n---\n" << html;
    }
}

TEST(Render, LargeInputsStillRender)
{
    // Ten thousand footnotes, each referenced once.
    std::string notes, definitions;
    for (int i = 0; i < 10000; i++) {
        notes += "x[^" + std::to_string(i) + "] ";
        definitions += "[^" + std::to_string(i) + "]: note " + std::to_string(i) + "\n";
    }
    std::string html = render(notes + "\n\n" + definitions);
    EXPECT_TRUE(contains(html, "<li id=\"fn-10000\">")) << html.substr(html.size() - 300);
    EXPECT_TRUE(contains(html, "note 9999"));

    // A one-megabyte diagram, and raw HTML nested far deeper than any page.
    std::string diagram = "```mermaid\ngraph TD\n";
    while (diagram.size() < (1u << 20))
        diagram += "A-->B\n";
    EXPECT_TRUE(holds_diagram(render(diagram + "```\n")));
    std::string deep;
    for (int i = 0; i < 50000; i++)
        deep += "<sup>";
    EXPECT_TRUE(contains(render(deep + "x"), "x</sup>"));
}

// The installed cmark-gfm, through its own HTML renderer, still behaves as
// the GitHub Flavored Markdown specification says for each extension the
// pages rely on: the renderer above walks the trees it builds.
TEST(Render, InstalledCmarkGfmFollowsTheExtensionsSpecification)
{
    struct row {
        const char *text;
        const char *html;
    } rows[] = {
        {"| a | b |\n| :-- | --: |\n| `x\\|y` | ~~z~~ |\n",
         "<table>\n<thead>\n<tr>\n<th align=\"left\">a</th>\n<th align=\"right\">b</th>\n</tr>\n</thead>\n<tbody>\n"
         "<tr>\n<td align=\"left\"><code>x|y</code></td>\n<td align=\"right\"><del>z</del></td>\n</tr>\n</tbody>\n"
         "</table>\n"},
        {"~~two~~ ~one~\n", "<p><del>two</del> <del>one</del></p>\n"},
        {"- [x] done\n- [ ] todo\n",
         "<ul>\n<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> done</li>\n"
         "<li><input type=\"checkbox\" disabled=\"\" /> todo</li>\n</ul>\n"},
        {"www.example.org/a_(b). and https://x.example/?q=1).\n",
         "<p><a href=\"http://www.example.org/a_(b)\">www.example.org/a_(b)</a>. and "
         "<a href=\"https://x.example/?q=1\">https://x.example/?q=1</a>).</p>\n"},
        {"<xmp> and <title> <b>\n", "<p>&lt;xmp> and &lt;title> <b></p>\n"},
        {"A[^1]\n\n[^1]: Note.\n",
         "<p>A<sup class=\"footnote-ref\"><a href=\"#fn-1\" id=\"fnref-1\" data-footnote-ref>1</a></sup></p>\n"
         "<section class=\"footnotes\" data-footnotes>\n<ol>\n<li id=\"fn-1\">\n<p>Note. <a href=\"#fnref-1\" "
         "class=\"footnote-backref\" data-footnote-backref aria-label=\"Back to content\">\xE2\x86\xA9</a></p>\n"
         "</li>\n</ol>\n</section>\n"},
    };
    cmark_gfm_core_extensions_ensure_registered();
    for (const row &r : rows) {
        cmark_parser *parser = cmark_parser_new(CMARK_OPT_FOOTNOTES);
        for (const char *name : {"table", "strikethrough", "autolink", "tasklist", "tagfilter"})
            ASSERT_EQ(cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name)), 1) << name;
        cmark_parser_feed(parser, r.text, std::strlen(r.text));
        cmark_node *document = cmark_parser_finish(parser);
        char *html = cmark_render_html(document, CMARK_OPT_FOOTNOTES | CMARK_OPT_UNSAFE,
                                       cmark_parser_get_syntax_extensions(parser));
        EXPECT_EQ(std::string(html), r.html) << r.text;
        std::free(html);
        cmark_node_free(document);
        cmark_parser_free(parser);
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

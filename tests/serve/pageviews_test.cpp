// The reading views over HTTP: headings, contents, highlighting, the
// title, the last edit, crumbs, sidebars and footers, folders, readable
// diffs, Atom feeds, remote images, and the view cache that spares a page
// view every run of git.
#include "server_fixture.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include <chrono>
#include <regex>
#include <thread>

namespace {

using fixture::git;

const char home_text[] = "# Welcome home\n\nSee [[Guide/Start]] and [[Later]].\n\n## Setup\n\nOne.\n\n## Setup\n\n"
                         "### Caf\xC3\xA9 \xC3\xBC" "ber alles\n\n##\n\n## Content\n\n"
                         "```cpp\nint main() { return 0; } // \"<b>\"\n```\n\n```klingon\nx < y\n```\n";

struct PageViews : server_fixture::served_wiki {
    void SetUp() override
    {
        lorvan_handle *wiki = lorvan_open(root.c_str());
        ASSERT_NE(wiki, nullptr);
        struct {
            const char *title, *text, *author, *message;
        } pages[] = {
            {"Home", home_text, "Ann <ann@example.org>", "Start & <begin>"},
            {"Guide/Start", "How to begin.\n", "Bo", nullptr},
            {"Guide/Deep/Page", "Deep down.\n", "Bo", nullptr},
            {"Guide/_Sidebar", "Guide **side**\n", "Bo", nullptr},
            {"_Sidebar", "Top side\n", "Bo", nullptr},
            {"_Footer", "Foot *text*\n", "Bo", nullptr},
        };
        for (const auto &p : pages)
            ASSERT_EQ(lorvan_save_page(wiki, p.title, p.text, p.author, p.message), 0) << p.title;
        lorvan_close(wiki);
        start(false);
    }
    void start(bool remote_images)
    {
        serve_options o = options();
        o.allow_remote_images = remote_images;
        // A wiki without a commit-graph is maintained at start, by git runs
        // that a count of the views' own runs must not see.
        o.background.maintain_every = 0;
        start_server(o);
    }
    std::string body(const std::string &path, int status = 200)
    {
        auto res = http->Get(path);
        if (!res)
            return "(no response)";
        EXPECT_EQ(res->status, status) << path;
        return res->body;
    }
    // A change through the server, as the API makes it.
    void put(const std::string &title, const std::string &text, const std::string &author)
    {
        auto res = http->Put("/api/page/" + title, {{"X-Lorvan-Author", author}}, text, "text/plain");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 204) << res->body;
    }
};

using server_fixture::has;

// The part of a view between two markers, to tell the article from the rest.
std::string between(const std::string &html, const std::string &from, const std::string &to)
{
    size_t start = html.find(from);
    if (start == std::string::npos)
        return {};
    size_t end = html.find(to, start);
    return html.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST_F(PageViews, ThePage)
{
    std::string page = body("/wiki/Home");
    std::string article = between(page, "<article id=\"content\">", "</article>");
    // The leading heading is the title, in the frame and the <title>, and
    // not again in the article.
    EXPECT_TRUE(has(page, "<title>Welcome home \xE2\x80\x93 wiki</title>")) << page;
    EXPECT_TRUE(has(page, "<h1>Welcome home</h1>"));
    EXPECT_FALSE(has(article, "Welcome home"));
    EXPECT_FALSE(has(article, "<h1"));
    // Ids unique in the page, also apart from the view's own article#content;
    // a self-link on each.
    for (const char *part : {"<h2 id=\"setup\">Setup <a class=\"anchor\" href=\"#setup\"",
                             "<h2 id=\"setup-1\">Setup <a class=\"anchor\" href=\"#setup-1\"",
                             "<h3 id=\"caf\xC3\xA9-\xC3\xBC" "ber-alles\">", "<h2 id=\"section\"> <a class=\"anchor\"",
                             "<h2 id=\"content-1\">Content"})
        EXPECT_TRUE(has(article, part)) << part << "\n" << article;
    // Contents: in order, nested by level.
    std::string toc = between(page, "<nav id=\"toc\"", "</nav>");
    EXPECT_TRUE(has(toc, "<li><a href=\"#setup\">Setup</a></li>\n<li><a href=\"#setup-1\">Setup</a>\n<ul>\n"
                         "<li><a href=\"#caf\xC3\xA9-\xC3\xBC" "ber-alles\">Caf\xC3\xA9 \xC3\xBC" "ber alles</a></li>\n</ul>\n"))
        << toc;
    // Code in a known language has classes, never a style; unknown stays plain.
    EXPECT_TRUE(has(article, "<span class=\"hl-type\">int</span>")) << article;
    EXPECT_TRUE(has(article, "<span class=\"hl-com\">// &quot;&lt;b&gt;&quot;</span>")) << article;
    EXPECT_TRUE(has(article, "<code class=\"language-klingon\">x &lt; y\n</code>")) << article;
    EXPECT_FALSE(has(page, "style=")) << page;
    // Who edited last, when, and a way to the history.
    std::regex last_edited("<footer id=\"last-edited\">Last edited by <span class=\"author\">Ann</span> "
                           "<a href=\"/history/Home\"><time datetime=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d\" "
                           "title=\"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\">just now</time></a></footer>");
    EXPECT_TRUE(std::regex_search(page, last_edited)) << page;
    // No slash, no crumbs; the top sidebar and footer.
    EXPECT_FALSE(has(page, "id=\"crumbs\""));
    EXPECT_TRUE(has(page, "<aside id=\"sidebar\">\n<p>Top side</p>\n<p class=\"special-edit\">")) << page;
    EXPECT_TRUE(has(page, "<footer id=\"page-footer\">\n<p>Foot <em>text</em></p>\n<p class=\"special-edit\">")) << page;

    // A page with fewer than three headings has no contents.
    EXPECT_FALSE(has(body("/wiki/Guide/Start"), "id=\"toc\""));
}

TEST_F(PageViews, FoldersCrumbsAndTheNearestSidebar)
{
    struct row {
        const char *path;
        const char *sidebar;
        const char *sidebar_edit;
        const char *crumbs;
    } rows[] = {
        {"/wiki/Home", "Top side", "/edit/_Sidebar", ""},
        {"/wiki/Guide/Start", "Guide <strong>side</strong>", "/edit/Guide/_Sidebar",
         "<nav id=\"crumbs\" aria-label=\"Folders\"><a href=\"/wiki/Guide\">Guide</a><span class=\"sep\">/</span>"
         "<span aria-current=\"page\">Start</span></nav>"},
        {"/wiki/Guide/Deep/Page", "Guide <strong>side</strong>", "/edit/Guide/_Sidebar",
         "<a href=\"/wiki/Guide\">Guide</a><span class=\"sep\">/</span><a href=\"/wiki/Guide/Deep\">Deep</a>"},
    };
    for (const row &r : rows) {
        std::string page = body(r.path);
        std::string aside = between(page, "<aside id=\"sidebar\">", "</aside>");
        EXPECT_TRUE(has(aside, r.sidebar)) << r.path << "\n" << page;
        EXPECT_TRUE(has(aside, std::string("<a href=\"") + r.sidebar_edit + "\" id=\"sidebar-edit\">edit</a>")) << aside;
        EXPECT_TRUE(has(page, "<a href=\"/edit/_Footer\" id=\"footer-edit\">edit</a>")) << r.path;
        if (*r.crumbs != '\0') {
            EXPECT_TRUE(has(page, r.crumbs)) << r.path << "\n" << page;
        }
        EXPECT_TRUE(has(page, "Foot <em>text</em>")) << r.path;
    }

    // A folder: what lies right inside, no sidebar or footer pages, and a
    // way to create the page itself.
    std::string folder = body("/wiki/Guide");
    EXPECT_TRUE(has(folder, "<ul id=\"folder\">\n<li class=\"folder\"><a href=\"/wiki/Guide/Deep\">Deep/</a></li>\n"
                            "<li><a href=\"/wiki/Guide/Start\">Start</a></li>\n</ul>"))
        << folder;
    EXPECT_TRUE(has(folder, "href=\"/edit/Guide\""));
    EXPECT_TRUE(has(body("/wiki/Guide/Deep"), "<li><a href=\"/wiki/Guide/Deep/Page\">Page</a></li>"));
    body("/wiki/Gui", 404);
    body("/wiki/Guide/Nothing", 404);

    // The page list links its folders and leaves the special pages out.
    std::string pages = body("/pages");
    EXPECT_TRUE(has(pages, "<li class=\"folder\"><a href=\"/wiki/Guide\">Guide</a>/<ul>")) << pages;
    EXPECT_TRUE(has(pages, "<a href=\"/wiki/Guide/Deep\">Guide/Deep</a>")) << pages;
    // The special pages come apart, under their own heading.
    std::string listed = between(pages, "<ul id=\"pages\">", "</ul>\n<h2");
    EXPECT_FALSE(has(listed, "_Sidebar")) << pages;
    EXPECT_FALSE(has(listed, "_Footer")) << pages;
    std::string specials = between(pages, "<h2 id=\"special-pages\">Special pages</h2>", "</ul>");
    for (const char *special : {"_Footer", "_Sidebar", "Guide/_Sidebar"})
        EXPECT_TRUE(has(specials, std::string("<a href=\"/edit/") + special + "\"")) << specials;
    // A special page seen on its own shows its text once.
    std::string own = body("/wiki/_Sidebar");
    EXPECT_EQ(own.find("Top side"), own.rfind("Top side")) << own;
    EXPECT_FALSE(has(own, "id=\"sidebar\""));
}

TEST_F(PageViews, ReadableDiffs)
{
    put("Guide/Start", "How to begin, slowly.\nA second line.\n", "Cy");
    std::string unified = body("/diff/Guide/Start?from=HEAD~1&to=HEAD");
    for (const char *header : {"diff --git", "index ", "+++ ", "--- a/", "@@"})
        EXPECT_FALSE(has(unified, header)) << header;
    EXPECT_TRUE(has(unified, "<table id=\"diff\" class=\"diff unified\">"));
    EXPECT_TRUE(has(unified, "<tr class=\"hunk\"><td colspan=\"3\">Lines 1 \xE2\x86\x92 1\xE2\x80\x93" "2</td></tr>"))
        << unified;
    EXPECT_TRUE(has(unified, "<tr class=\"del\"><td class=\"ln\">1</td><td class=\"ln\"></td><td class=\"code\">"
                             "<span class=\"sign\">\xE2\x88\x92</span>How to begin.</td></tr>"))
        << unified;
    EXPECT_TRUE(has(unified, "<tr class=\"add\"><td class=\"ln\"></td><td class=\"ln\">1</td><td class=\"code\">"
                             "<span class=\"sign\">+</span>How to begin<ins>, slowly</ins>.</td></tr>"))
        << unified;
    EXPECT_TRUE(has(unified, "href=\"/diff/Guide/Start?from=HEAD~1&amp;to=HEAD&amp;view=split\" id=\"split-link\""));

    std::string split = body("/diff/Guide/Start?from=HEAD~1&to=HEAD&view=split");
    EXPECT_TRUE(has(split, "<table id=\"diff\" class=\"diff split\">"));
    EXPECT_TRUE(has(split, "<tr><td class=\"ln\">1</td><td class=\"code del\">How to begin.</td>"
                           "<td class=\"ln\">1</td><td class=\"code add\">How to begin<ins>, slowly</ins>.</td></tr>"))
        << split;
    EXPECT_TRUE(has(split, "<td class=\"ln\"></td><td class=\"code empty\"></td><td class=\"ln\">2</td>"
                           "<td class=\"code add\">A second line.</td>"))
        << split;
    EXPECT_TRUE(has(split, "id=\"split-link\" aria-current=\"page\""));
    // Words only on the old side are marked there.
    put("Guide/Deep/Page", "Deep well down.\n", "Cy");
    EXPECT_TRUE(has(body("/diff/Guide/Deep/Page?from=HEAD&to=HEAD~1"), "Deep <del>well </del>down.")) << body("/diff/Guide/Deep/Page?from=HEAD&to=HEAD~1");
    // A page's first change compares with nothing.
    std::string first = body("/diff/Home?from=" + git(root, "rev-list --max-parents=0 HEAD").substr(0, 40) + "~1&to=" +
                             git(root, "rev-list --max-parents=0 HEAD").substr(0, 40));
    EXPECT_TRUE(has(first, "<span class=\"sign\">+</span># Welcome home")) << first;
}

// The feed's entries as Python's XML parser reads them, one line each:
// title, id, updated, author, link, summary, separated by a unit separator.
std::vector<std::vector<std::string>> atom_entries(const fixture::temp_dir &tmp, const std::string &xml, std::string *feed_title)
{
    fixture::write_file(tmp.path + "/feed.xml", xml);
    const char *script =
        "import sys, xml.etree.ElementTree as ET\n"
        "A = '{http://www.w3.org/2005/Atom}'\n"
        "root = ET.parse(sys.argv[1]).getroot()\n"
        "assert root.tag == A + 'feed', root.tag\n"
        "for name in ('id', 'title', 'updated'):\n"
        "    assert root.find(A + name) is not None, name\n"
        "assert root.find(A + \"link[@rel='self']\") is not None\n"
        "out = [root.find(A + 'title').text]\n"
        "for e in root.findall(A + 'entry'):\n"
        "    link = e.find(A + \"link[@rel='alternate']\").get('href')\n"
        "    parts = [e.find(A + n).text for n in ('title', 'id', 'updated')]\n"
        "    parts += [e.find(A + 'author/' + A + 'name').text, link, e.find(A + 'summary').text]\n"
        "    out.append('\\x1f'.join(parts))\n"
        "sys.stdout.write('\\n'.join(out) + '\\n')\n";
    fixture::write_file(tmp.path + "/atom.py", script);
    int status = 0;
    std::string out = fixture::sh("/usr/bin/python3 " + fixture::quote(tmp.path + "/atom.py") + " " +
                                      fixture::quote(tmp.path + "/feed.xml") + " 2>&1",
                                  &status);
    EXPECT_EQ(status, 0) << out << "\n" << xml;
    std::vector<std::vector<std::string>> entries;
    size_t start = 0;
    bool first = true;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        std::string line = out.substr(start, end - start);
        start = end == std::string::npos ? out.size() : end + 1;
        if (first) {
            *feed_title = line;
            first = false;
            continue;
        }
        std::vector<std::string> parts;
        size_t a = 0;
        for (size_t sep; (sep = line.find('\x1f', a)) != std::string::npos; a = sep + 1)
            parts.push_back(line.substr(a, sep - a));
        parts.push_back(line.substr(a));
        entries.push_back(parts);
    }
    return entries;
}

TEST_F(PageViews, AtomFeeds)
{
    // An author and a summary with XML's special characters and a control
    // character, saved from outside.
    lorvan_handle *wiki = lorvan_open(root.c_str());
    ASSERT_EQ(lorvan_save_page(wiki, "Guide/Start", "Again.\n", "Dee & Co's best", "Fix \"quotes\" & \x01<tags>"), 0);
    lorvan_close(wiki);

    auto res = http->Get("/recent.atom");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->get_header_value("Content-Type").starts_with("application/atom+xml")) << res->get_header_value("Content-Type");
    std::string title;
    auto entries = atom_entries(tmp, res->body, &title);
    EXPECT_EQ(title, "Recent changes \xE2\x80\x93 wiki");
    ASSERT_EQ(entries.size(), 7u) << res->body;
    std::string newest = git(root, "rev-parse HEAD").substr(0, 40);
    std::string base = "http://127.0.0.1:" + std::to_string(server->port);
    EXPECT_EQ(entries[0], (std::vector<std::string>{
                              "Guide/Start: Fix \"quotes\" & <tags>", base + "/diff/Guide/Start?from=" + newest + "~1&to=" + newest,
                              entries[0][2], "Dee & Co's best", base + "/diff/Guide/Start?from=" + newest + "~1&to=" + newest,
                              "Fix \"quotes\" & <tags>"}));
    EXPECT_TRUE(std::regex_match(entries[0][2], std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d")))
        << entries[0][2];
    EXPECT_EQ(entries.back()[0], "Home: Start & <begin>");
    EXPECT_EQ(entries.back()[3], "Ann");

    res = http->Get("/history/Guide/Start.atom");
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->get_header_value("Content-Type").starts_with("application/atom+xml"));
    entries = atom_entries(tmp, res->body, &title);
    EXPECT_EQ(title, "History of Guide/Start \xE2\x80\x93 wiki");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0][0], "Fix \"quotes\" & <tags>");
    EXPECT_EQ(entries[1][3], "Bo");
    body("/history/Nobody.atom", 404);

    // The views link their feeds.
    EXPECT_TRUE(has(body("/recent"),
                    "<link rel=\"alternate\" type=\"application/atom+xml\" title=\"Recent changes\" href=\"/recent.atom\">"));
    EXPECT_TRUE(has(body("/history/Guide/Start"), "<link rel=\"alternate\" type=\"application/atom+xml\" "
                                                  "title=\"History of Guide/Start\" href=\"/history/Guide/Start.atom\">"));
    // A hostile Host never reaches the feed's addresses: the server
    // refuses a name that is not its own.
    res = http->Get("/recent.atom", {{"Host", "evil\"><x>"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 421);
    EXPECT_FALSE(has(res->body, "<x>")) << res->body;
}

TEST_F(PageViews, RemoteImagesOnlyWhenAllowed)
{
    auto res = http->Get("/wiki/Home");
    ASSERT_TRUE(res);
    std::string policy = res->get_header_value("Content-Security-Policy");
    EXPECT_TRUE(has(policy, "default-src 'self'")) << policy;
    EXPECT_FALSE(has(policy, "https:")) << policy;
    start(true);
    res = http->Get("/wiki/Home");
    ASSERT_TRUE(res);
    policy = res->get_header_value("Content-Security-Policy");
    EXPECT_TRUE(has(policy, "img-src 'self' https:")) << policy;
    EXPECT_TRUE(has(policy, "default-src 'self'")) << policy;
}

TEST_F(PageViews, AViewRunsNoGit)
{
    // Warm: every page rendered once.
    for (const char *path : {"/wiki/Home", "/wiki/Guide/Start", "/wiki/Guide/Deep/Page", "/wiki/Guide"})
        body(path);
    fixture::fake_git counting(tmp, "exec " + fixture::quote(fixture::real_git()) + " \"$@\"");
    for (int i = 0; i < 3; i++)
        for (const char *path : {"/wiki/Home", "/wiki/Guide/Start", "/wiki/Guide/Deep/Page", "/wiki/Guide"}) {
            std::string page = body(path);
            EXPECT_TRUE(has(page, "Foot <em>text</em>") || has(page, "id=\"folder\"")) << path;
        }
    EXPECT_EQ(counting.runs().size(), 0u);
    // The counting sees what does run git.
    body("/history/Home");
    EXPECT_GT(counting.runs().size(), 0u);
}

// An old revision is rendered once: at a commit hash it is kept, and
// identical views in flight share one computation, in the heavy views'
// turn, whatever name the revision goes by.
TEST_F(PageViews, OldRevisionsAreRenderedOnceAndShared)
{
    put("Code", "```cpp\nint old_text = 1;\n```\n", "Ann");
    std::string old = fixture::git(root, "rev-parse HEAD").substr(0, 40);
    put("Code", "new text\n", "Ann");
    std::string first = body("/wiki/Code?rev=" + old);
    ASSERT_TRUE(has(first, "old_text")) << first;
    {
        fixture::fake_git counting(tmp, "exec " + fixture::quote(fixture::real_git()) + " \"$@\"");
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(body("/wiki/Code?rev=" + old), first);
        EXPECT_EQ(counting.runs().size(), 0u);
    }
    // HEAD~1 moves with HEAD, so it is never kept; views of it at once
    // (one on each of the server's threads), while git takes its time,
    // still run git once.
    fixture::fake_git slow(tmp, "sleep 0.5; exec " + fixture::quote(fixture::real_git()) + " \"$@\"");
    std::vector<std::thread> readers;
    std::atomic<int> shown{0};
    for (int i = 0; i < 4; i++)
        readers.emplace_back([&] {
            httplib::Client client("127.0.0.1", server->port);
            client.set_read_timeout(10, 0);
            auto res = client.Get("/wiki/Code?rev=HEAD~1");
            if (res && res->status == 200 && has(res->body, "old_text"))
                shown++;
        });
    for (std::thread &reader : readers)
        reader.join();
    EXPECT_EQ(shown, 4);
    EXPECT_EQ(slow.runs().size(), 1u);
    // The view of the page as it is now is not one of them.
    EXPECT_TRUE(has(body("/wiki/Code"), "new text"));
}

TEST_F(PageViews, ChangesThroughTheServerShowAtOnce)
{
    EXPECT_TRUE(has(body("/wiki/Home"), "<a class=\"wikilink missing\" href=\"/edit/Later\">"));
    put("Later", "Now here.\n", "Bo <bo@example.org>");
    // The new page's link is no longer missing, and it has its last edit.
    EXPECT_TRUE(has(body("/wiki/Home"), "<a class=\"wikilink\" href=\"/wiki/Later\">"));
    EXPECT_TRUE(has(body("/wiki/Later"), "Last edited by <span class=\"author\">Bo</span>"));
    put("Home", "## One\n\nchanged\n", "Cy");
    std::string home = body("/wiki/Home");
    EXPECT_TRUE(has(home, "Last edited by <span class=\"author\">Cy</span>"));
    EXPECT_TRUE(has(home, "changed"));
    EXPECT_FALSE(has(home, "Welcome home"));
    // A sidebar changed: every page below it shows the new one.
    put("Guide/_Sidebar", "New guide side\n", "Cy");
    EXPECT_TRUE(has(body("/wiki/Guide/Deep/Page"), "New guide side"));
    // Deleted: the folder lists it no more, and links to it are missing.
    ASSERT_EQ(http->Delete("/api/page/Later")->status, 204);
    EXPECT_FALSE(has(body("/wiki/Home"), "/wiki/Later"));
    http->Delete("/api/page/Guide/Deep/Page");
    body("/wiki/Guide/Deep", 404);
}

TEST_F(PageViews, AChangeFromOutsideIsSeenSoon)
{
    body("/wiki/Guide/Start");
    // Another program commits (as a push or a replica's pull would move HEAD).
    lorvan_handle *wiki = lorvan_open(root.c_str());
    ASSERT_EQ(lorvan_save_page(wiki, "Guide/Start", "From outside.\n", "Eve", nullptr), 0);
    ASSERT_EQ(lorvan_save_page(wiki, "Guide/New", "Also new.\n", "Eve", nullptr), 0);
    lorvan_close(wiki);
    // The text is the file's at once; the last edit follows once the cache
    // has read the repository again.
    EXPECT_TRUE(has(body("/wiki/Guide/Start"), "From outside."));
    bool seen = false;
    for (int i = 0; i < 100 && !seen; i++) {
        std::string page = body("/wiki/Guide/Start");
        seen = has(page, "Last edited by <span class=\"author\">Eve</span>") &&
               has(body("/wiki/Guide"), "<a href=\"/wiki/Guide/New\">New</a>");
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(seen);
}

} // namespace

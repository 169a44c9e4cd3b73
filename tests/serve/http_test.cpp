// The web host over HTTP: a real server on a temporary wiki, driven with
// cpp-httplib's client. Every check of what changed asks git itself.
#include "server_fixture.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>

namespace {

using fixture::git;

// A wiki with a little history, served on a port the system picks.
struct Served : server_fixture::served_wiki {
    std::string cookie; // "lorvan_token=..."
    std::string token;

    void SetUp() override
    {
        lorvan_handle *wiki = lorvan_open(root.c_str());
        ASSERT_NE(wiki, nullptr);
        ASSERT_EQ(lorvan_save_page(wiki, "Home", "# Welcome\n\nSee [[Guide/Start]] and [[Missing Page]].\n", "Ann", "Start"), 0);
        ASSERT_EQ(lorvan_save_page(wiki, "Guide/Start", "How to begin.\n", "Bo", nullptr), 0);
        ASSERT_EQ(lorvan_save_page(wiki, "Home", "# Welcome\n\nSee [[Guide/Start]] and [[Missing Page]].\n\nMore.\n", "Bo", "More"), 0);
        lorvan_close(wiki);
        start({});
    }
    void start(const std::string &warning, size_t max_page_bytes = 64 * 1024)
    {
        serve_options o = options();
        o.max_page_bytes = max_page_bytes;
        o.max_file_bytes = 1 << 20;
        start_server(o, warning);
        // A session: the token cookie and the same token in the forms.
        auto res = http->Get("/edit/Home");
        ASSERT_TRUE(res);
        token = token_cookie(*res);
        ASSERT_FALSE(token.empty());
        cookie = "lorvan_token=" + token;
    }

    httplib::Headers session() const { return {{"Cookie", cookie}}; }
    std::string commits() const { return git(root, "rev-list --count HEAD"); }
    std::string head() const { return git(root, "rev-parse HEAD").substr(0, 40); }
    std::string show(const std::string &title) const { return git(root, "show HEAD:'pages/" + title + ".wiki'"); }

    // The base an editor opened now would carry.
    std::string editor_base(const std::string &path)
    {
        auto res = http->Get(path, session());
        std::smatch m;
        std::regex_search(res->body, m, std::regex("name=\"base\" value=\"([0-9a-f]*)\""));
        return m[1];
    }
    httplib::Result save(const std::string &title, const std::string &text, const std::string &base,
                         const std::string &use_token = {})
    {
        httplib::MultipartFormDataItems items = {{"text", text, "", ""},
                                                 {"base", base, "", ""},
                                                 {"message", "", "", ""},
                                                 {"author", "Carol", "", ""},
                                                 {"token", use_token.empty() ? token : use_token, "", ""}};
        return http->Post("/edit/" + title, session(), items);
    }
};

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

TEST_F(Served, EveryReadingRoute)
{
    std::string hash = head();
    struct row {
        std::string path;
        int status;
        const char *type;
        std::string part;
    } rows[] = {
        {"/", 303, "", ""},
        {"/wiki/Home", 200, "text/html; charset=utf-8", "<article id=\"content\">"},
        {"/wiki/Home", 200, "text/html", "<a class=\"wikilink\" href=\"/wiki/Guide/Start\">"},
        {"/wiki/Home", 200, "text/html", "<a class=\"wikilink missing\" href=\"/edit/Missing%20Page\">"},
        {"/wiki/Home", 200, "text/html", "<a href=\"/pages\">Pages</a><a href=\"/recent\">Recent</a>"},
        {"/wiki/Home", 200, "text/html", "<input type=\"search\" name=\"q\""},
        {"/wiki/Home", 200, "text/html", "href=\"/history/Home\" id=\"history-link\""},
        {"/wiki/Home", 200, "text/html", "href=\"/edit/Home\" id=\"edit-link\""},
        {"/wiki/Guide/Start", 200, "text/html", "How to begin."},
        {"/wiki/Guide%2FStart", 200, "text/html", "How to begin."},
        {"/wiki/Nobody", 404, "text/html", "href=\"/edit/Nobody\""},
        {"/wiki/Home?rev=" + hash, 200, "text/html", "class=\"old-revision\""},
        {"/wiki/Home?rev=HEAD~2", 200, "text/html", "class=\"old-revision\""},
        {"/edit/Home", 200, "text/html", "<form id=\"edit\" method=\"post\""},
        {"/edit/Home", 200, "text/html", "<textarea name=\"text\""},
        {"/edit/Home", 200, "text/html", "name=\"base\" value=\"" + hash + "\""},
        {"/edit/New", 200, "text/html", "<input type=\"text\" name=\"author\""},
        {"/history/Home", 200, "text/html", "<table id=\"history\">"},
        {"/history/Home", 200, "text/html", "href=\"/wiki/Home?rev=" + hash + "\""},
        {"/history/Home", 200, "text/html", "class=\"rollback\""},
        {"/diff/Home?from=HEAD~2&to=HEAD", 200, "text/html", "<tr class=\"add\"><td class=\"ln\"></td><td class=\"ln\">5</td><td class=\"code\"><span class=\"sign\">+</span>More.</td></tr>"},
        {"/diff/Home?from=HEAD&to=HEAD~2", 200, "text/html", "<tr class=\"del\"><td class=\"ln\">5</td><td class=\"ln\"></td><td class=\"code\"><span class=\"sign\">\xE2\x88\x92</span>More.</td></tr>"},
        {"/diff/Guide/Start?from=" + head() + "~1&to=HEAD", 200, "text/html", "<p id=\"no-differences\">"},
        {"/delete/Home", 200, "text/html", "<form id=\"delete\" method=\"post\""},
        {"/pages", 200, "text/html", "<ul id=\"pages\">"},
        {"/pages", 200, "text/html", "<li class=\"folder\"><a href=\"/wiki/Guide\">Guide</a>/<ul>"},
        {"/pages?prefix=Gu", 200, "text/html", "href=\"/wiki/Guide/Start\""},
        {"/recent", 200, "text/html", "<table id=\"recent\">"},
        {"/recent", 200, "text/html", "href=\"/diff/Home?from=" + hash + "~1&amp;to=" + hash + "\""},
        {"/search?q=BEGIN", 200, "text/html", "<ul id=\"results\">"},
        {"/search?q=how+begin", 200, "text/html", "href=\"/wiki/Guide/Start\""},
        {"/style.css", 200, "text/css; charset=utf-8", "article#content"},
        {"/api/pages", 200, "application/json", "\"Guide/Start\""},
        {"/api/pages?prefix=Ho", 200, "application/json", "[\"Home\"]"},
        {"/api/history/Home", 200, "application/json", "\"summary\":\"More\""},
        {"/api/recent?limit=1", 200, "application/json", "\"page\":\"Home\""},
        {"/api/page/Home", 200, "text/plain; charset=utf-8", "More.\n"},
        {"/api/page/Home?rev=HEAD~2", 200, "text/plain; charset=utf-8", "[[Missing Page]].\n"},
        {"/api/page/Nobody", 404, "text/plain; charset=utf-8", ""},
        {"/nothing", 404, "text/html", ""},
    };
    for (const row &r : rows) {
        auto res = http->Get(r.path);
        ASSERT_TRUE(res) << r.path;
        EXPECT_EQ(res->status, r.status) << r.path;
        EXPECT_TRUE(has(res->get_header_value("Content-Type"), r.type)) << r.path;
        EXPECT_TRUE(has(res->body, r.part)) << r.path << " lacks " << r.part;
    }
    auto res = http->Get("/");
    EXPECT_EQ(res->get_header_value("Location"), "/wiki/Home");
    res = http->Get("/api/page/Home");
    EXPECT_EQ(res->get_header_value("ETag"), "\"" + hash + "\"");
    // The JSON routes hand on the library's text unchanged.
    lorvan_handle *wiki = lorvan_open(root.c_str());
    EXPECT_EQ(http->Get("/api/history/Home")->body, lorvan_get_history_json(wiki, "Home"));
    EXPECT_EQ(http->Get("/api/recent?limit=2")->body, lorvan_get_recent_changes_json(wiki, 2));
    lorvan_close(wiki);
}

TEST_F(Served, SecurityHeadersOnEveryResponse)
{
    std::vector<httplib::Result> results;
    results.push_back(http->Get("/wiki/Home"));
    results.push_back(http->Get("/nothing"));
    results.push_back(http->Get("/wiki/%2e%2e"));
    results.push_back(http->Get("/api/pages"));
    results.push_back(http->Get("/style.css"));
    results.push_back(http->Post("/edit/Home", "text=x", "application/x-www-form-urlencoded"));
    results.push_back(http->Options("/api/page/Home"));
    results.push_back(http->Get("/wiki/" + std::string(9000, 'a'))); // refused by the HTTP layer itself
    results.push_back(http->Put("/api/page/Big", std::string(4 * 64 * 1024 + (2 << 20), 'x'), "text/plain"));
    for (auto &res : results) {
        ASSERT_TRUE(res);
        EXPECT_TRUE(has(res->get_header_value("Content-Security-Policy"), "default-src 'self'")) << res->status;
        EXPECT_TRUE(has(res->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'"));
        EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(res->get_header_value("Referrer-Policy"), "same-origin");
        for (const auto &[name, value] : res->headers)
            EXPECT_FALSE(name.starts_with("Access-Control-")) << name;
    }
    EXPECT_EQ(results[results.size() - 2]->status, 414);
    EXPECT_EQ(results.back()->status, 413);
    std::string set_cookie = http->Get("/wiki/Home")->get_header_value("Set-Cookie");
    EXPECT_TRUE(has(set_cookie, "HttpOnly"));
    EXPECT_TRUE(has(set_cookie, "SameSite=Strict"));
}

TEST_F(Served, FormsEditHistoryRollbackDelete)
{
    auto res = save("Notes/Today", "First [[Home]] line.\n", editor_base("/edit/Notes/Today"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/wiki/Notes/Today");
    EXPECT_EQ(show("Notes/Today"), "First [[Home]] line.\n");
    EXPECT_TRUE(has(git(root, "log -1 --format=%an"), "Carol"));
    EXPECT_TRUE(has(http->Get("/wiki/Notes/Today")->body, "<a class=\"wikilink\" href=\"/wiki/Home\">"));
    // The author is remembered for the next editor, whatever it holds.
    EXPECT_TRUE(has(res->get_header_value("Set-Cookie"), "lorvan_author=4361726f6c;")); // "Carol"
    httplib::MultipartFormDataItems odd = {{"text", "Odd author.\n", "", ""},
                                           {"base", editor_base("/edit/Odd"), "", ""},
                                           {"author", "C; D %3B 100% <c@x>", "", ""},
                                           {"token", token, "", ""}};
    std::string remembered = http->Post("/edit/Odd", session(), odd)->get_header_value("Set-Cookie");
    remembered = remembered.substr(0, remembered.find(';'));
    auto next_editor = http->Get("/edit/Notes/Today", {{"Cookie", cookie + "; " + remembered}});
    EXPECT_TRUE(has(next_editor->body, "name=\"author\" maxlength=\"200\" value=\"C; D %3B 100% &lt;c@x&gt;\""))
        << next_editor->body;

    std::string first = head();
    res = save("Notes/Today", "Second line.\r\n", editor_base("/edit/Notes/Today"));
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(show("Notes/Today"), "Second line.\n"); // the browser's CR LF is stored as LF

    httplib::Params rollback = {{"rev", first}, {"token", token}};
    res = http->Post("/rollback/Notes/Today", session(), rollback);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(show("Notes/Today"), "First [[Home]] line.\n");
    EXPECT_TRUE(has(git(root, "log -1 --format=%s"), "Rollback Notes/Today to " + first.substr(0, 7)));
    res = http->Post("/rollback/Notes/Today", session(), httplib::Params{{"rev", "0000000"}, {"token", token}});
    EXPECT_EQ(res->status, 404);

    res = http->Post("/delete/Notes/Today", session(), httplib::Params{{"token", token}});
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/pages");
    EXPECT_EQ(http->Get("/wiki/Notes/Today")->status, 404);
    EXPECT_FALSE(has(git(root, "ls-files"), "Today"));
    EXPECT_EQ(http->Post("/delete/Notes/Today", session(), httplib::Params{{"token", token}})->status, 404);
}

TEST_F(Served, WritesWithoutTheTokenOrFromElsewhereChangeNothing)
{
    std::string before = commits();
    std::string base = editor_base("/edit/Home");
    struct row {
        const char *what;
        httplib::Result res;
    } rows[] = {
        {"wrong token", save("Home", "x\n", base, std::string(64, 'a'))},
        {"no cookie", http->Post("/edit/Home", httplib::Headers{},
                                 httplib::MultipartFormDataItems{{"text", "x", "", ""}, {"token", token, "", ""}})},
        {"no token field", http->Post("/edit/Home", session(), httplib::MultipartFormDataItems{{"text", "x", "", ""}})},
        {"rollback without token", http->Post("/rollback/Home", session(), httplib::Params{{"rev", "HEAD~1"}})},
        {"delete without token", http->Post("/delete/Home", session(), httplib::Params{})},
        {"form from another site",
         http->Post("/delete/Home", {{"Cookie", cookie}, {"Origin", "http://evil.example"}},
                    httplib::Params{{"token", token}})},
        {"API from another origin",
         http->Put("/api/page/Home", {{"Origin", "http://evil.example"}}, "x", "text/plain")},
        {"API cross-site", http->Put("/api/page/Home", {{"Sec-Fetch-Site", "cross-site"}}, "x", "text/plain")},
        {"API delete cross-site", http->Delete("/api/page/Home", {{"Sec-Fetch-Site", "cross-site"}})},
    };
    for (const row &r : rows) {
        ASSERT_TRUE(r.res) << r.what;
        EXPECT_EQ(r.res->status, 403) << r.what;
    }
    EXPECT_EQ(commits(), before);
    EXPECT_TRUE(has(show("Home"), "More."));
    // The same request from this server's own origin is taken.
    std::string own = "http://127.0.0.1:" + std::to_string(server->port);
    auto res = http->Put("/api/page/Home", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, "own\n", "text/plain");
    EXPECT_EQ(res->status, 204);
    EXPECT_EQ(show("Home"), "own\n");
}

TEST_F(Served, BadInputGetsAClearErrorAndChangesNothing)
{
    std::string before = commits();
    struct row {
        std::string path;
        int status;
    } rows[] = {
        {"/wiki/..", 400},
        {"/wiki/%2e%2e", 400},
        {"/wiki/a/../b", 400},
        {"/wiki/a%2F..%2Fb", 400},
        {"/wiki/a%5C..%5Cb", 400},
        {"/wiki/%C0%AE%C0%AE", 400},
        {"/wiki/a%00b", 400},
        {"/wiki/a%zz", 400},
        {"/wiki/%FF", 400},
        {"/wiki//etc/passwd", 404}, // the page "etc/passwd", as the library names it
        {"/wiki/trail%2F", 400},
        {"/wiki/a%2F%20%2Fb", 400},
        {"/pages?prefix=%", 400},
        {"/search?q=%00", 400},
        {"/wiki/Home?rev=0123456789abcdef", 404},
        {"/wiki/Home?rev=--output=x", 400},
        {"/api/page/Home?rev=nosuchrev", 404},
        {"/diff/Home?from=nosuch&to=HEAD", 404},
        {"/diff/Home?from=HEAD", 400},
        {"/api/recent?limit=x", 400},
    };
    for (const row &r : rows) {
        auto res = http->Get(r.path);
        ASSERT_TRUE(res) << r.path;
        EXPECT_EQ(res->status, r.status) << r.path;
    }
    // Messages are escaped wherever they come from.
    auto res = http->Get("/wiki/Home?rev=%3Cscript%3E");
    EXPECT_EQ(res->status, 404);
    EXPECT_FALSE(has(res->body, "<script>"));
    EXPECT_TRUE(has(res->body, "&lt;script&gt;"));

    EXPECT_EQ(http->Put("/api/page/%2e%2e", "x", "text/plain")->status, 400);
    EXPECT_EQ(http->Put("/api/page/A", std::string("a\0b", 3), "text/plain")->status, 400);
    EXPECT_EQ(http->Put("/api/page/A", "\xC3(", "text/plain")->status, 400);
    EXPECT_EQ(http->Put("/api/page/A", {{"X-Lorvan-Author", "a <b"}}, "x", "text/plain")->status, 400);
    EXPECT_EQ(save("Home", std::string("a\0b", 3), "")->status, 400);
    EXPECT_EQ(http->Patch("/api/page/Home", "x", "text/plain")->status, 404);
    EXPECT_EQ(http->Delete("/wiki/Home")->status, 405);
    EXPECT_EQ(commits(), before);
}

// What the server writes to standard error while it lives.
struct captured_log {
    fixture::temp_dir dir;
    int saved = dup(STDERR_FILENO);
    captured_log()
    {
        int file = open((dir.path + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(file, STDERR_FILENO);
        close(file);
    }
    ~captured_log()
    {
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
    std::string text() const { return fixture::read_file(dir.path + "/log"); }
};

// A failure of the library is told to the visitor in the wiki's terms, and
// git's words and the server's paths go to the log alone.
TEST_F(Served, ALibraryFailureGives500InTheWikisTermsAndItsDetailsToTheLog)
{
    // A lock that an interrupted git left is removed (nobody holds it) and
    // the save goes through.
    std::string before = commits();
    fixture::sh("touch " + root + "/.git/index.lock");
    auto res = save("Home", "new text\n", editor_base("/edit/Home"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303) << res->body;
    EXPECT_NE(commits(), before);

    // git refuses the commit (a hook says no), so the library's save fails.
    before = commits();
    fixture::write_file(root + "/.git/hooks/pre-commit", "#!/bin/sh\necho 'refused <by> a hook' >&2\nexit 1\n");
    chmod((root + "/.git/hooks/pre-commit").c_str(), 0755);
    captured_log log;
    res = save("Home", "newer text\n", editor_base("/edit/Home"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_TRUE(has(res->get_header_value("Content-Type"), "text/html"));
    EXPECT_TRUE(has(res->body, "The page was not saved. The server&#39;s log says why.")) << res->body;
    EXPECT_FALSE(has(res->body, "hook")) << res->body;
    res = http->Put("/api/page/Home", "newer text\n", "text/plain");
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "The page was not saved. The server's log says why.\n");
    EXPECT_EQ(commits(), before);
    unlink((root + "/.git/hooks/pre-commit").c_str());

    // A page file the library refuses to read (a link) is a failure, not a
    // missing page, on the page and in the API.
    fixture::sh("ln -s Home.wiki " + root + "/pages/Linked.wiki");
    res = http->Get("/wiki/Linked");
    EXPECT_EQ(res->status, 500);
    EXPECT_TRUE(has(res->body, "The page cannot be read.")) << res->body;
    res = http->Get("/api/page/Linked");
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "The page cannot be read. The server's log says why.\n");
    std::string logged = log.text();
    // Each failure is an error line of its request, with git's words as its cause.
    EXPECT_TRUE(has(logged, "error request client=127.0.0.1 account=\"\" method=POST path=/edit/Home status=500"))
        << logged;
    EXPECT_TRUE(has(logged, "cause=\"git command failed")) << logged;
    EXPECT_TRUE(has(logged, "refused <by> a hook")) << logged;
    EXPECT_TRUE(has(logged, "method=PUT path=/api/page/Home status=500")) << logged;
    EXPECT_TRUE(has(logged, "method=GET path=/api/page/Linked status=500")) << logged;
    EXPECT_TRUE(has(logged, "cause=\"Failed to read page: Linked")) << logged;
}

TEST_F(Served, PageTextOverTheLimitGets413)
{
    std::string before = commits();
    std::string big(64 * 1024 + 1, 'x');
    EXPECT_EQ(save("Big", big, "")->status, 413);
    EXPECT_EQ(http->Put("/api/page/Big", big, "text/plain")->status, 413);
    EXPECT_EQ(http->Post("/edit/Big", session(), std::string(4 << 20, 'x'), "multipart/form-data; boundary=x")->status, 413);
    EXPECT_EQ(commits(), before);
    std::string fits(64 * 1024, 'y');
    EXPECT_EQ(save("Big", fits, "")->status, 303);
    EXPECT_EQ(show("Big").size(), fits.size());
}

TEST_F(Served, EditsThatDoNotOverlapAreMerged)
{
    std::string base = editor_base("/edit/Guide/Start");
    // Two people open the editor on the same text; both change it.
    const std::string text = "one\ntwo\nthree\nfour\nfive\n";
    ASSERT_EQ(save("Guide/Start", text, base)->status, 303);
    base = editor_base("/edit/Guide/Start");
    ASSERT_EQ(save("Guide/Start", "ONE\ntwo\nthree\nfour\nfive\n", base)->status, 303);
    auto res = save("Guide/Start", "one\ntwo\nthree\nfour\nFIVE\n", base);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/wiki/Guide/Start");
    EXPECT_TRUE(has(res->get_header_value("Set-Cookie", 0) + res->get_header_value("Set-Cookie", 1), "lorvan_flash="));
    EXPECT_EQ(show("Guide/Start"), "ONE\ntwo\nthree\nfour\nFIVE\n");
    EXPECT_TRUE(has(git(root, "log -1 --format=%s"), "(merged with"));

    // A change to another page since the base is no conflict at all.
    base = editor_base("/edit/Guide/Start");
    ASSERT_EQ(save("Other", "x\n", editor_base("/edit/Other"))->status, 303);
    res = save("Guide/Start", "only mine\n", base);
    EXPECT_EQ(res->get_header_value("Location"), "/wiki/Guide/Start");
    EXPECT_EQ(show("Guide/Start"), "only mine\n");

    // The API merges the same way with If-Match.
    std::string etag = http->Get("/api/page/Guide/Start")->get_header_value("ETag");
    ASSERT_EQ(http->Put("/api/page/Guide/Start", "a\nb\nc\nd\ne\n", "text/plain")->status, 204);
    etag = http->Get("/api/page/Guide/Start")->get_header_value("ETag");
    ASSERT_EQ(http->Put("/api/page/Guide/Start", "A\nb\nc\nd\ne\n", "text/plain")->status, 204);
    res = http->Put("/api/page/Guide/Start", {{"If-Match", etag}}, "a\nb\nc\nd\nE\n", "text/plain");
    EXPECT_EQ(res->status, 204);
    EXPECT_EQ(res->get_header_value("X-Lorvan-Merged"), "1");
    EXPECT_EQ(show("Guide/Start"), "A\nb\nc\nd\nE\n");
    EXPECT_EQ(res->get_header_value("ETag"), "\"" + head() + "\"");
}

TEST_F(Served, OverlappingEditsAreRefusedAndNothingIsLost)
{
    std::string base = editor_base("/edit/Guide/Start");
    ASSERT_EQ(save("Guide/Start", "Begin with the index.\n", base)->status, 303);
    std::string after_first = commits();
    std::string mine = "Begin with <b>coffee</b> & the manual.\nAnd a second line of mine.\n";
    auto res = save("Guide/Start", mine, base);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409);
    EXPECT_EQ(commits(), after_first);
    EXPECT_EQ(show("Guide/Start"), "Begin with the index.\n");
    // The person's text in full, escaped, in the editor; the other change beside it.
    EXPECT_TRUE(has(res->body, "<form id=\"edit\""));
    EXPECT_TRUE(has(res->body, "<textarea name=\"text\" rows=\"22\" spellcheck=\"true\" autofocus>\nBegin with &lt;b&gt;coffee&lt;/b&gt; "
                               "&amp; the manual.\nAnd a second line of mine.\n</textarea>"));
    EXPECT_TRUE(has(res->body, "<pre id=\"theirs\">Begin with the index.\n</pre>"));
    // Saving again from the conflict page (its base is now the latest) goes through.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(res->body, m, std::regex("name=\"base\" value=\"([0-9a-f]*)\"")));
    EXPECT_EQ(std::string(m[1]), head());
    EXPECT_EQ(save("Guide/Start", mine, m[1])->status, 303);
    EXPECT_EQ(show("Guide/Start"), mine);

    // Two people creating the same page.
    std::string fresh = editor_base("/edit/Twin");
    ASSERT_EQ(save("Twin", "first\n", fresh)->status, 303);
    EXPECT_EQ(save("Twin", "second\n", fresh)->status, 409);
    EXPECT_EQ(show("Twin"), "first\n");

    // Through the API: 412, nothing saved.
    std::string etag = http->Get("/api/page/Twin")->get_header_value("ETag");
    ASSERT_EQ(http->Put("/api/page/Twin", "changed\n", "text/plain")->status, 204);
    std::string before = commits();
    EXPECT_EQ(http->Put("/api/page/Twin", {{"If-Match", etag}}, "mine\n", "text/plain")->status, 412);
    EXPECT_EQ(http->Delete("/api/page/Twin", {{"If-Match", etag}})->status, 412);
    EXPECT_EQ(commits(), before);
    EXPECT_EQ(show("Twin"), "changed\n");
    EXPECT_EQ(http->Delete("/api/page/Twin", {{"If-Match", http->Get("/api/page/Twin")->get_header_value("ETag")}})->status, 204);
    EXPECT_EQ(http->Get("/api/page/Twin")->status, 404);
}

TEST_F(Served, ConcurrentSavesFromOneBaseNeverBothPass)
{
    std::string etag = http->Get("/api/page/Home")->get_header_value("ETag");
    std::string before = git(root, "rev-list --count HEAD");
    constexpr int writers = 8;
    std::atomic<int> saved{0}, refused{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; i++)
        threads.emplace_back([&, i] {
            httplib::Client client("127.0.0.1", server->port);
            client.set_read_timeout(20, 0);
            // Every writer rewrites the same line.
            auto res = client.Put("/api/page/Home", {{"If-Match", etag}}, "writer " + std::to_string(i) + "\n", "text/plain");
            if (res && res->status == 204)
                saved++;
            else if (res && res->status == 412)
                refused++;
            else
                other++;
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(refused, writers - 1);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(std::stoi(git(root, "rev-list --count HEAD")), std::stoi(before) + 1);
}

TEST_F(Served, TheOpenWarningIsABannerOnEveryPage)
{
    start("fatal: something about the repository <b>");
    for (const char *path : {"/wiki/Home", "/pages", "/wiki/Nobody", "/edit/Home"}) {
        auto res = http->Get(path);
        EXPECT_TRUE(has(res->body, "<p class=\"banner\" role=\"alert\">Warning from the wiki: fatal: something about "
                                   "the repository &lt;b&gt;</p>"))
            << path;
    }
}

TEST_F(Served, AnIdleClientIsDroppedAndOthersAreServed)
{
    // More idle connections than workers: each is dropped after the
    // time-out, and the server goes on answering.
    std::vector<std::unique_ptr<httplib::Client>> idle;
    std::vector<int> sockets;
    for (int i = 0; i < 6; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(server->port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        (void)!write(fd, "GET /wiki/Home HTTP/1.1\r\n", 25); // and never the rest
        sockets.push_back(fd);
    }
    auto start_time = std::chrono::steady_clock::now();
    auto res = http->Get("/wiki/Home");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start_time, std::chrono::seconds(8));
    for (int fd : sockets) {
        char buffer[64];
        // The server closes the connection: read sees its end.
        timeval wait{8, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        EXPECT_GE(read(fd, buffer, sizeof buffer), 0);
        close(fd);
    }
}

// The command itself, started as a person would: `lorvan --wiki ROOT serve`
// on a port the system picks. Returns its pid and port once it printed its
// line; its standard error goes to err_path.
struct running_command {
    pid_t pid = -1;
    int port = 0;
    std::string line;
};

running_command start_command(const std::string &root, const std::string &err_path,
                              const std::vector<std::string> &extra = {})
{
    running_command cmd;
    int out[2];
    if (pipe(out) != 0)
        return cmd;
    cmd.pid = fork();
    if (cmd.pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, STDERR_FILENO);
        close(out[0]);
        std::vector<const char *> argv = {"lorvan", "--wiki", root.c_str(), "serve", "--listen", "127.0.0.1:0"};
        for (const std::string &arg : extra)
            argv.push_back(arg.c_str());
        argv.push_back(nullptr);
        execv(LORVAN_COMMAND, const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    close(out[1]);
    char c;
    while (cmd.line.find('\n') == std::string::npos && read(out[0], &c, 1) == 1)
        cmd.line += c;
    close(out[0]);
    std::smatch m;
    if (std::regex_match(cmd.line, m, std::regex("Serving " + root + " at http://127\\.0\\.0\\.1:([0-9]+)/ \\(access: [a-z-]+\\)\n")))
        cmd.port = std::stoi(m[1]);
    return cmd;
}

// Stops the command with the signal; its exit status, or -1 when it did
// not exit normally.
int stop_command(const running_command &cmd, int signal_number)
{
    int status = 0;
    kill(cmd.pid, signal_number);
    if (waitpid(cmd.pid, &status, 0) != cmd.pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(ServeCommand, RefusesWhatIsNotAWiki)
{
    fixture::temp_dir tmp;
    int status = 0;
    fixture::sh(std::string(LORVAN_COMMAND) + " --wiki " + tmp.path + "/none serve 2>" + tmp.path + "/err", &status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(has(fixture::read_file(tmp.path + "/err"), "lorvan: not a wiki: "));
    EXPECT_FALSE(fixture::exists(tmp.path + "/none"));
}

// The line it prints, and a clean stop on SIGINT and on SIGTERM with a save
// in flight: the save is finished and answered, and the exit status is 0.
// A pre-commit hook marks the moment the save is inside git, so the signal
// comes while the request is surely being served.
TEST(ServeCommand, PrintsItsAddressAndStopsCleanlyOnEitherSignal)
{
    for (int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal_number));
        fixture::temp_dir tmp;
        std::string root = tmp.path + "/wiki";
        fixture::sh(std::string(LORVAN_COMMAND) + " --wiki " + root + " init >/dev/null");
        std::string marker = tmp.path + "/committing";
        fixture::write_file(root + "/.git/hooks/pre-commit",
                            "#!/bin/sh\ntouch '" + marker + "'\nsleep 0.3\n");
        chmod((root + "/.git/hooks/pre-commit").c_str(), 0755);
        running_command cmd = start_command(root, tmp.path + "/err");
        ASSERT_NE(cmd.port, 0) << cmd.line;
        httplib::Client client("127.0.0.1", cmd.port);
        EXPECT_EQ(client.Get("/wiki/Home")->status, 404);
        std::thread writer([&] {
            httplib::Client slow("127.0.0.1", cmd.port);
            auto res = slow.Put("/api/page/Home", "saved while stopping\n", "text/plain");
            EXPECT_TRUE(res && res->status == 204);
        });
        for (int i = 0; i < 1000 && !fixture::exists(marker); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(fixture::exists(marker));
        EXPECT_EQ(stop_command(cmd, signal_number), 0);
        writer.join();
        EXPECT_EQ(fixture::git(root, "show HEAD:pages/Home.wiki"), "saved while stopping\n");
        // Nothing but the log's records: the start, the requests, the
        // change, and the stop once the save was answered.
        std::string log = fixture::read_file(tmp.path + "/err");
        EXPECT_TRUE(std::regex_search(log, std::regex("(^|\n)\\S+Z info start wiki=\\S+ listen=127\\.0\\.0\\.1:"))) << log;
        EXPECT_TRUE(std::regex_search(log, std::regex("info change .*page=Home .*commit=[0-9a-f]{40}\n"))) << log;
        EXPECT_TRUE(std::regex_search(log, std::regex("info stopping signal=SIG(TERM|INT)\n"))) << log;
        EXPECT_TRUE(log.ends_with(" info stop\n")) << log;
        EXPECT_TRUE(std::regex_match(log, std::regex("(\\d{4}-\\d\\d-\\d\\dT[0-9:.]+Z (info|warning) [^\n]*\n)+")))
            << log;
    }
}

// --config: the flags' names in TOML, the command line winning, and every
// mistake refused with its line before the server starts.
TEST(ServeCommand, TakesItsSettingsFromAConfigFile)
{
    fixture::temp_dir tmp;
    std::string root = tmp.path + "/wiki";
    fixture::sh(std::string(LORVAN_COMMAND) + " --wiki " + root + " init >/dev/null");
    std::string config = tmp.path + "/lorvan.toml";
    fixture::write_file(config, "# the team's wiki\n"
                                "access = \"private\"\n"
                                "auth-header = \"X-Forwarded-User\"\n"
                                "trusted-proxy = [\"127.0.0.2\", \"10.0.0.0/8\"]\n"
                                "session-hours = 8\n"
                                "secure-cookies = false\n"
                                "log-format = \"json\"\n");
    running_command cmd = start_command(root, tmp.path + "/err", {"--config", config, "--log-format", "text"});
    ASSERT_NE(cmd.port, 0) << cmd.line;
    EXPECT_TRUE(has(cmd.line, "(access: private)")) << cmd.line;
    httplib::Client proxy("127.0.0.1", cmd.port);
    proxy.set_interface("127.0.0.2");
    auto res = proxy.Put("/api/page/Home", {{"X-Forwarded-User", "dana"}}, "by dana\n", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
    httplib::Client stranger("127.0.0.1", cmd.port);
    EXPECT_EQ(stranger.Get("/api/pages", {{"X-Forwarded-User", "dana"}})->status, 401);
    EXPECT_EQ(stop_command(cmd, SIGTERM), 0);
    EXPECT_EQ(fixture::git(root, "log -1 --format=%an"), "dana\n");
    // The command line's --log-format won over the file's.
    EXPECT_TRUE(has(fixture::read_file(tmp.path + "/err"), " info start ")) << fixture::read_file(tmp.path + "/err");

    struct row {
        std::string text;
        std::string error;
    } rows[] = {
        {"access = \"open\"\nlisten-on = \"x\"\n", ":2: unknown key listen-on"},
        {"log-level = \"loud\"\n", ":1: log-level: --log-level: loud not in"},
        {"session-hours = [1, 2]\n", ":1: session-hours takes one value, not a list"},
        {"access = \n", ":1: "},
        {"[access]\nmode = \"open\"\n", ":1: access takes a value, not a table"},
    };
    for (const row &r : rows) {
        fixture::write_file(config, r.text);
        int status = 0;
        std::string out = fixture::sh(std::string(LORVAN_COMMAND) + " --wiki " + root +
                                          " serve --listen 127.0.0.1:0 --config " + config + " 2>&1",
                                      &status);
        EXPECT_EQ(WEXITSTATUS(status), 2) << r.text << out;
        EXPECT_TRUE(has(out, "lorvan: " + config + r.error)) << r.text << out;
    }
}

#ifdef LORVAN_HAVE_SYSTEMD
// Under systemd (Type=notify, WatchdogSec=): READY=1 once it listens,
// WATCHDOG=1 while it serves, STOPPING=1 at a signal. The test stands in
// for systemd's notify socket.
TEST(ServeCommand, TellsSystemdItIsReadyAliveAndStopping)
{
    fixture::temp_dir tmp;
    std::string root = tmp.path + "/wiki";
    fixture::sh(std::string(LORVAN_COMMAND) + " --wiki " + root + " init >/dev/null");
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string socket_path = tmp.path + "/notify";
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    strcpy(address.sun_path, socket_path.c_str());
    int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    setenv("NOTIFY_SOCKET", socket_path.c_str(), 1);
    setenv("WATCHDOG_USEC", "200000", 1);
    running_command cmd = start_command(root, tmp.path + "/err");
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    ASSERT_NE(cmd.port, 0) << cmd.line;
    auto next_message = [&] {
        pollfd ready = {listener, POLLIN, 0};
        if (poll(&ready, 1, 5000) != 1)
            return std::string();
        char buffer[512];
        ssize_t n = recv(listener, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    };
    std::string first = next_message();
    EXPECT_TRUE(first.starts_with("READY=1\nSTATUS=serving at 127.0.0.1:")) << first;
    EXPECT_EQ(next_message(), "WATCHDOG=1");
    kill(cmd.pid, SIGTERM);
    std::string message;
    for (int i = 0; i < 10 && message != "STOPPING=1"; i++)
        message = next_message();
    EXPECT_EQ(message, "STOPPING=1");
    EXPECT_EQ(stop_command(cmd, SIGTERM), 0);
    close(listener);
}
#endif

// A wiki that git refuses because another user owns it: the command still
// serves, prints the library's warning once at start, and every page
// carries it as a banner.
TEST(ServeCommand, AWikiGitRefusesIsNotServed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a wiki another user owns needs root";
    fixture::temp_dir tmp;
    std::string root = tmp.path + "/wiki";
    fixture::sh(std::string(LORVAN_COMMAND) + " --wiki " + root + " init >/dev/null");
    fixture::sh("chown -R 65534:65534 " + root);
    // Served, it would look empty; the command says why and what would let
    // git in, and does not start.
    int status = 0;
    std::string out = fixture::sh("cd " + tmp.path + " && " + std::string(LORVAN_COMMAND) +
                                  " --wiki wiki serve --listen 127.0.0.1:0 2>err </dev/null", &status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(out, "");
    std::string err = fixture::read_file(tmp.path + "/err");
    EXPECT_EQ(err, "lorvan: git refuses the wiki wiki because nobody owns it; run lorvan as nobody, or if you "
                   "trust it: git config --global --add safe.directory " + root + "\n");
}

} // namespace

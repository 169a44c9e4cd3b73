// Search, backlinks and the paged heavy views of the web host, over HTTP
// against a real server on a temporary wiki.
#include "server_fixture.h"

#include "find.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <set>
#include <thread>

namespace {

using fixture::git;

size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        n++;
    return n;
}

using server_fixture::has;

// The <li> entries of a list, e.g. ul#results.
std::vector<std::string> items(const std::string &html, const std::string &list_id)
{
    std::vector<std::string> out;
    size_t at = html.find("<ul id=\"" + list_id + "\">");
    if (at == std::string::npos)
        return out;
    size_t end = html.find("</ul>", at);
    while ((at = html.find("<li>", at)) < end) {
        size_t close = html.find("</li>", at);
        out.push_back(html.substr(at + 4, close - at - 4));
        at = close;
    }
    return out;
}

struct find_test : server_fixture::served_wiki {
    void save(const std::string &title, const std::string &text)
    {
        lorvan_handle *wiki = lorvan_open(root.c_str());
        ASSERT_EQ(lorvan_save_page(wiki, title.c_str(), text.c_str(), nullptr, nullptr), 0) << lorvan_last_error();
        lorvan_close(wiki);
    }
    void start(size_t heavy_views = 0, int index_wait_ms = 60000)
    {
        serve_options o = options();
        o.threads = 8;
        o.heavy_views = heavy_views;
        o.timeout_seconds = 5;
        o.index_wait_ms = index_wait_ms;
        start_server(o, {}, 20);
    }
    std::string get(const std::string &path, int status = 200)
    {
        auto res = http->Get(path);
        EXPECT_TRUE(res) << path;
        if (!res)
            return {};
        EXPECT_EQ(res->status, status) << path;
        return res->body;
    }
    // Commits made with git alone, as a push or a replica's pull brings
    // them: `count` changes of one page, then the working tree brought up.
    void import_commits(const std::string &title, int count)
    {
        std::string stream;
        std::string branch = git(root, "symbolic-ref HEAD");
        branch = branch.substr(0, branch.find('\n'));
        for (int i = 0; i < count; i++) {
            std::string text = "round " + std::to_string(i) + "\n";
            std::string message = "Round " + std::to_string(i) + "\n";
            stream += "commit " + branch + "\ncommitter Bot <bot@example.org> " + std::to_string(1700000000 + i) +
                      " +0000\ndata " + std::to_string(message.size()) + "\n" + message;
            if (i == 0)
                stream += "from " + branch + "^0\n";
            stream += "M 100644 inline pages/" + title + ".wiki\ndata " + std::to_string(text.size()) + "\n" + text + "\n";
        }
        fixture::write_file(tmp.path + "/stream", stream);
        git(root, "fast-import --quiet < " + fixture::quote(tmp.path + "/stream"));
        git(root, "reset -q --hard");
    }
};

TEST_F(find_test, SearchRanksMarksEscapesAndPages)
{
    save("Home", "Welcome.\n");
    save("Apple pie", "Bake it.\n");
    save("Recipes", "Start with an <b>APPLE</b>.\nThen a Pie crust.\nServe.\n");
    for (int i = 0; i < 55; i++)
        save("Filler " + std::to_string(i), "common words\n");
    start();

    std::vector<std::string> hits = items(get("/search?q=apple+pie"), "results");
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_TRUE(has(hits[0], "href=\"/wiki/Apple%20pie\""));
    EXPECT_TRUE(has(hits[1], "<p class=\"snippet\">Start with an &lt;b&gt;<mark>APPLE</mark>&lt;/b&gt;.\n"
                             "Then a <mark>Pie</mark> crust.</p>"))
        << hits[1];
    // A prefix and a word without its accents find the same page.
    EXPECT_EQ(items(get("/search?q=RECIP"), "results").size(), 1u);

    std::string first = get("/search?q=common");
    EXPECT_EQ(items(first, "results").size(), 50u);
    EXPECT_TRUE(has(first, "55 pages match"));
    EXPECT_TRUE(has(first, "<span aria-current=\"page\">1</span> <a href=\"/search?q=common&amp;page=2\">2</a>"));
    EXPECT_TRUE(has(first, "href=\"/search?q=common&amp;page=2\" rel=\"next\" id=\"next\""));
    std::string second = get("/search?q=common&page=2");
    EXPECT_EQ(items(second, "results").size(), 5u);
    EXPECT_FALSE(has(second, "rel=\"next\""));
    EXPECT_TRUE(has(second, "rel=\"prev\""));
    EXPECT_TRUE(items(get("/search?q=common&page=9"), "results").empty());
    for (const char *bad : {"0", "x", "-1", "1234567"})
        get(std::string("/search?q=common&page=") + bad, 400);
}

std::string query_url(std::string_view query)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "/search?q=";
    for (unsigned char c : query)
        out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string{'%', hex[c >> 4], hex[c & 15]};
    return out;
}

// The titles a results page lists, in order.
std::vector<std::string> web_titles(const std::string &html)
{
    std::vector<std::string> titles;
    for (const std::string &item : items(html, "results")) {
        size_t from = item.find('>') + 1;
        titles.push_back(item.substr(from, item.find("</a>") - from));
    }
    return titles;
}

// The titles `lorvan search --json` lists, in order; its exit status in *status.
std::vector<std::string> command_titles(const std::string &root, const std::string &query, int *status = nullptr)
{
    std::string out = fixture::sh("exec " + fixture::quote(LORVAN_COMMAND) + " --wiki " + fixture::quote(root) +
                                      " search --json --per-page 50 -- " + fixture::quote(query),
                                  status);
    std::vector<std::string> titles;
    nlohmann::json results = nlohmann::json::parse(out, nullptr, false);
    if (results.is_object())
        for (const auto &hit : results["hits"])
            titles.push_back(hit["title"].get<std::string>());
    return titles;
}

TEST_F(find_test, TheCommandAndTheWebGiveTheSameTitlesInTheSameOrder)
{
    save("Deploy guide", "# Deploy\n\nHow we `deploy`. The queue grew.\n");
    save("Incident 7", "The deploy failed: an incident. Na\xC3\xAFve plans.\n");
    save("Backup", "Nightly backup; grew queue, deploy after.\n");
    save("Plain", "A plain page, naive and explained.\n");
    start();
    const char *queries[] = {"deploy",        "\"grew queue\"", "deploy -incident", "Deploy OR Backup",
                             "title:deploy",  "naive",          "lain",             "pla",
                             "dploy",         "-deploy",        "\"",               "NEAR(x"};
    for (const char *query : queries) {
        std::vector<std::string> web = web_titles(get(query_url(query)));
        EXPECT_EQ(command_titles(root, query), web) << query;
    }
    // The rule both follow: "lain" is no word's beginning; "naive" finds "Naïve".
    EXPECT_EQ(command_titles(root, "lain"), (std::vector<std::string>{}));
    EXPECT_EQ(command_titles(root, "naive"), (std::vector<std::string>{"Plain", "Incident 7"}));
    EXPECT_TRUE(has(get(query_url("dploy")), "Did you mean <a href=\"/search?q=deploy\">deploy</a>?"));
}

// Two servers on one wiki and the command, all saving at once: each server,
// and the command, then list every page once.
TEST_F(find_test, TwoServersAndTheCommandSavingAtOnceAgree)
{
    save("Home", "Welcome.\n");
    start();
    auto first = std::move(server);
    auto first_http = std::move(http);
    start();
    const int each = 8;
    std::atomic<int> doubled{0};
    auto saving = [&](httplib::Client &client, const char *prefix) {
        for (int i = 0; i < each; i++) {
            std::string title = std::string(prefix) + std::to_string(i);
            auto res = client.Put(("/api/page/" + title).c_str(), "a zebra " + title + "\n", "text/plain");
            if (!res || res->status != 204)
                ADD_FAILURE() << title;
            auto found = client.Get("/search?q=zebra");
            std::vector<std::string> titles = found ? web_titles(found->body) : std::vector<std::string>{};
            if (std::set<std::string>(titles.begin(), titles.end()).size() != titles.size())
                doubled++;
        }
    };
    std::thread a([&] { saving(*first_http, "A"); });
    std::thread b([&] { saving(*http, "B"); });
    for (int i = 0; i < each; i++) {
        std::string title = "C" + std::to_string(i);
        int status = -1;
        fixture::sh("echo 'a zebra " + title + "' | exec " + fixture::quote(LORVAN_COMMAND) + " --wiki " +
                        fixture::quote(root) + " save " + title,
                    &status);
        EXPECT_EQ(status, 0) << title;
    }
    a.join();
    b.join();
    EXPECT_EQ(doubled, 0);
    std::vector<std::string> expected = command_titles(root, "zebra");
    EXPECT_EQ(expected.size(), 3u * each);
    EXPECT_EQ(std::set<std::string>(expected.begin(), expected.end()).size(), 3u * each);
    EXPECT_EQ(web_titles(get("/search?q=zebra")), expected);
    EXPECT_EQ(web_titles(first_http->Get("/search?q=zebra")->body), expected);
    first_http.reset();
    server_stop(*first);
}

// While the index is built the server answers from the scan and says so;
// an index that cannot be opened is said to be, with no other rule's
// results, and built again once it can be.
TEST_F(find_test, WithoutAnIndexTheResultsPageSaysWhy)
{
    save("Home", "Welcome to the plain wiki.\n");
    std::string file = root + "/" + index_file;
    ASSERT_EQ(mkdir(file.c_str(), 0755), 0); // SQLite cannot open a folder
    start(0, 60000);
    std::string page = get("/search?q=wiki");
    EXPECT_TRUE(has(page, "id=\"search-notice\" role=\"status\">The search index cannot be used (")) << page;
    EXPECT_TRUE(items(page, "results").empty());
    get("/backlinks/Home", 503);
    ASSERT_EQ(rmdir(file.c_str()), 0);
    // The search that finds it unusable starts a new build; a later one has it.
    get("/search?q=wiki");
    index_wait(*server, std::chrono::seconds(60));
    page = get("/search?q=wiki");
    EXPECT_FALSE(has(page, "search-notice"));
    EXPECT_EQ(web_titles(page), (std::vector<std::string>{"Home"}));
    http.reset();
    server_stop(*server);
    server.reset();

    // A writer holding the index's file keeps the build waiting.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    save("Plain", "lain and plain\n");
    start(0, 0);
    page = get("/search?q=lain");
    EXPECT_TRUE(has(page, "The search index is being brought up to date. Until it is ready, these results come "
                          "from reading every page"))
        << page;
    EXPECT_EQ(web_titles(page), (std::vector<std::string>{"Plain", "Home"})); // the scan's substrings
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    index_wait(*server, std::chrono::seconds(60));
    EXPECT_EQ(web_titles(get("/search?q=lain")), (std::vector<std::string>{"Plain"}));
}

TEST_F(find_test, ChangesThroughTheServerAreFoundAtOnceAndOthersSoonAfter)
{
    save("Home", "Welcome.\n");
    start();
    ASSERT_EQ(http->Put("/api/page/Fresh", "a zebra here\n", "text/plain")->status, 204);
    EXPECT_EQ(items(get("/search?q=zebra"), "results").size(), 1u);
    ASSERT_EQ(http->Delete("/api/page/Fresh")->status, 204);
    EXPECT_TRUE(items(get("/search?q=zebra"), "results").empty());

    // A commit made beside the server is caught up from git's list of
    // changes within the server's check interval.
    save("Outside", "an okapi here\n");
    EXPECT_TRUE(fixture::eventually([&] { return items(get("/search?q=okapi"), "results").size() == 1; }, 10));
}

TEST_F(find_test, BacklinksAndTheirCountOnThePage)
{
    save("Home", "Welcome.\n");
    save("Guide", "Back to [[Home]].\n");
    save("Map", "[home page](/wiki/Home) and [[Home|the start]]\n");
    save("Other", "No links.\n");
    start();
    std::string html = get("/backlinks/Home");
    std::vector<std::string> sources = items(html, "backlinks");
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_TRUE(has(sources[0], "href=\"/wiki/Guide\""));
    EXPECT_TRUE(has(sources[1], "href=\"/wiki/Map\""));
    EXPECT_TRUE(has(get("/wiki/Home"), "<a href=\"/backlinks/Home\" id=\"backlinks-link\">2 pages link here</a>"));
    EXPECT_TRUE(has(get("/wiki/Guide"), ">0 pages link here</a>"));
    EXPECT_TRUE(items(get("/backlinks/Nowhere"), "backlinks").empty());

    // A save that removes a link takes the page off the list at once.
    ASSERT_EQ(http->Put("/api/page/Guide", "No more.\n", "text/plain")->status, 204);
    EXPECT_TRUE(has(get("/wiki/Home"), ">1 page links here</a>"));
}

TEST_F(find_test, HistoryInPagesOfAHundredAndRecentChangesCapped)
{
    save("Home", "Welcome.\n");
    import_commits("Busy", 1050);
    start();
    std::string first = get("/history/Busy");
    EXPECT_EQ(count_of(first, "<tr><td class=\"compare\">"), 100u);
    // The newest commit is the only one without a rollback.
    EXPECT_EQ(count_of(first, "class=\"rollback\""), 99u);
    EXPECT_TRUE(has(first, "href=\"/history/Busy?page=2\" rel=\"next\""));
    std::string last = get("/history/Busy?page=11");
    EXPECT_EQ(count_of(last, "<tr><td class=\"compare\">"), 50u);
    EXPECT_EQ(count_of(last, "class=\"rollback\""), 50u);
    EXPECT_FALSE(has(last, "rel=\"next\""));
    get("/history/Busy?page=12", 404);
    get("/history/Busy?page=zero", 400);

    nlohmann::json recent = nlohmann::json::parse(get("/api/recent?limit=5000"));
    EXPECT_EQ(recent.size(), 1000u);
    EXPECT_EQ(nlohmann::json::parse(get("/api/recent?limit=3")).size(), 3u);
}

TEST_F(find_test, ManyHeavyRequestsAtOnceAllAnswer)
{
    save("Home", "Welcome.\n");
    import_commits("Busy", 200);
    start(2);
    std::vector<std::thread> clients;
    std::vector<int> statuses(16, 0);
    for (int i = 0; i < 16; i++)
        clients.emplace_back([&, i] {
            httplib::Client client("127.0.0.1", server->port);
            client.set_read_timeout(30, 0);
            const char *paths[] = {"/history/Busy", "/search?q=round", "/diff/Busy?from=HEAD~5&to=HEAD",
                                   "/api/history/Busy"};
            auto res = client.Get(paths[i % 4]);
            statuses[i] = res ? res->status : -1;
        });
    for (std::thread &t : clients)
        t.join();
    for (int status : statuses)
        EXPECT_EQ(status, 200);
    EXPECT_EQ(server->heavy.running, 0u);
    EXPECT_TRUE(server->heavy.flights.empty());
}

TEST_F(find_test, ADamagedIndexIsRebuiltWhileServing)
{
    save("Home", "A walrus.\n");
    start();
    EXPECT_EQ(items(get("/search?q=walrus"), "results").size(), 1u);
    server_stop(*server);
    server.reset();
    fixture::write_file(root + "/" + index_file, std::string(4096, 'x'));
    start();
    EXPECT_EQ(items(get("/search?q=walrus"), "results").size(), 1u);
}

} // namespace

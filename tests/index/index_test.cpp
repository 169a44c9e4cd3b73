// The server's search index on a real wiki: ranking, snippets, paging,
// backlinks, catching up with commits made elsewhere, and repair.
#include "../fixture.h"

#include "index.h"

#include <sqlite3.h>

#include <fstream>
#include <set>

namespace {

struct index_test : fixture::wiki_test {
    page_index *index = nullptr;

    void SetUp() override
    {
        fixture::wiki_test::SetUp();
        save("Home", "Welcome to the wiki.\nSee the [[Guide/Start]] and [[Recipes|our recipes]].\n");
        save("Guide/Start", "How to begin:\nsave a page,\nthen read it. Back [[Home]].\n");
        save("Apple pie", "Bake it.\n");
        save("Recipes", "Start with an APPLE.\nThen a Pie crust.\nServe.\n[home](/wiki/Home#top)\n");
        save("Orchard", "Only apple trees here, beginning in the École d'été.\n");
    }
    void TearDown() override
    {
        index_close(index);
        fixture::wiki_test::TearDown();
    }

    void open()
    {
        std::string error;
        index = index_open(root, wiki, &error);
        ASSERT_NE(index, nullptr) << error;
    }

    // Each hit as "TITLE*" (title matches) and its snippet, matches in [].
    std::vector<std::string> found(std::string_view query, size_t offset = 0, size_t limit = 50)
    {
        std::vector<std::string> out;
        for (const index_hit &hit : index_search(*index, query, offset, limit).hits) {
            std::string entry = hit.title + (hit.title_matches ? "*" : "");
            if (!hit.snippet.empty())
                entry += " ";
            for (const snippet_part &part : hit.snippet)
                entry += part.marked ? "[" + part.text + "]" : part.text;
            out.push_back(entry);
        }
        return out;
    }

    // The titles bm25() ranks for an FTS5 expression, with "*" after those
    // whose title holds every word: the order every search must give.
    std::vector<std::string> bm25_order(const std::string &expression, std::string in_title = {})
    {
        sqlite3 *db = nullptr;
        EXPECT_EQ(sqlite3_open_v2((root + "/" + index_file).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt *s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db,
                                     "SELECT p.title, text.rowid IN (SELECT rowid FROM text WHERE text MATCH ?2)"
                                     " AS in_title FROM text JOIN pages p ON p.id = text.rowid WHERE text MATCH ?1"
                                     " ORDER BY in_title DESC, bm25(text, 10.0, 1.0), p.title",
                                     -1, &s, nullptr),
                  SQLITE_OK);
        if (in_title.empty())
            in_title = "{title} : (" + expression + ")";
        sqlite3_bind_text(s, 1, expression.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 2, in_title.c_str(), -1, SQLITE_STATIC);
        std::vector<std::string> order;
        while (sqlite3_step(s) == SQLITE_ROW)
            order.push_back(std::string(reinterpret_cast<const char *>(sqlite3_column_text(s, 0))) +
                            (sqlite3_column_int(s, 1) != 0 ? "*" : ""));
        sqlite3_finalize(s);
        sqlite3_close(db);
        return order;
    }
    // A page of results as bm25_order writes them.
    std::vector<std::string> ranked(std::string_view query, size_t offset, size_t limit)
    {
        std::vector<std::string> out;
        for (const index_hit &hit : index_search(*index, query, offset, limit).hits)
            out.push_back(hit.title + (hit.title_matches ? "*" : ""));
        return out;
    }

    // Another writer of the same wiki (the command, a replica's pull).
    void save_elsewhere(const char *title, const char *text)
    {
        lorvan_handle *other = lorvan_open(root.c_str());
        ASSERT_EQ(lorvan_save_page(other, title, text, nullptr, nullptr), 0) << lorvan_last_error();
        lorvan_close(other);
    }
};

TEST_F(index_test, SearchRanksTitlesFirstAndMarksTheWords)
{
    open();
    struct row {
        const char *query;
        std::vector<std::string> hits;
    };
    const row rows[] = {
        {"apple pie", {"Apple pie*", "Recipes Start with an [APPLE].\nThen a [Pie] crust."}},
        // A word's prefix matches; case and accents are ignored both ways.
        {"BEGIN", {"Guide/Start How to [begin]:", "Orchard Only apple trees here, [beginning] in the École d'été."}},
        {"ecole ETE", {"Orchard Only apple trees here, beginning in the [École] d'[été]."}},
        {"écolé", {"Orchard Only apple trees here, beginning in the [École] d'été."}},
        {"guide", {"Guide/Start*", "Home See the [Guide]/Start and our recipes."}},
        {"welcome nowhere", {}},
        {"", {}},
        {" \t ", {}},
        // What is not the query syntax is taken as words, never as FTS5's operators.
        {"\"", {}},
        // "OR" not between two terms is a word, the beginning of "Orchard".
        {"apple OR", {"Orchard Only [apple] trees here, beginning in the École d'été."}},
        {"OR apple", {"Orchard Only [apple] trees here, beginning in the École d'été."}},
        {"NEAR(apple", {}},
        {"title:", {}},
        {"-", {}},
        {"*", {}},
        {"apple AND", {}},
    };
    for (const row &r : rows)
        EXPECT_EQ(found(r.query), r.hits) << "query: " << r.query;
}

// A phrase's words adjacent; -word excluded; OR between terms; title:.
TEST_F(index_test, TheSyntaxPeopleType)
{
    save("Deploy guide", "How we deploy.\nThe queue grew.\n");
    save("Incident 7", "The deploy failed: an incident.\n");
    save("Backup", "Nightly backup; grew queue at once.\n");
    open();
    struct row {
        const char *query;
        std::vector<std::string> hits;
    };
    const row rows[] = {
        {"\"grew queue\"", {"Backup Nightly backup; [grew] [queue] at once."}},
        {"\"queue grew", {"Deploy guide The [queue] [grew]."}},
        {"deploy -incident", {"Deploy guide* How we [deploy]."}},
        {"deploy -\"an incident\"", {"Deploy guide* How we [deploy]."}},
        {"-incident", {}},
        {"Deploy OR Backup",
         {"Backup* Nightly [backup]; grew queue at once.", "Deploy guide* How we [deploy].",
          "Incident 7 The [deploy] failed: an incident."}},
        {"title:deploy", {"Deploy guide* How we [deploy]."}},
        {"title:\"deploy guide\"", {"Deploy guide* How we [deploy]."}},
        // The title holds "backup" but not every term.
        {"queue title:backup", {"Backup Nightly [backup]; grew [queue] at once."}},
        {"title:incident OR title:backup queue", {"Backup Nightly [backup]; grew [queue] at once."}},
    };
    for (const row &r : rows)
        EXPECT_EQ(found(r.query), r.hits) << "query: " << r.query;
}

// A word no page holds offers the nearest word the index holds.
TEST_F(index_test, AWordWithNoHitOffersTheNearestIndexedWord)
{
    save("Deploy guide", "How we deploy.\n");
    save("Deplay", "A page of its own.\n");
    open();
    const std::pair<const char *, const char *> rows[] = {
        {"dploy", "deploy"},                  // one letter left out; "deploy" is on more pages than "deplay"
        {"how dploy", "how deploy"},
        {"deploy nightlyy", ""},              // no word near
        {"title:gude -zzz", "title:guide -zzz"},
        {"\"how dploy\"", ""},                // a phrase is not guessed at
        {"deploy", ""},                       // it has hits
        {"Écolle", "ecole"},                 // as the index folds it
    };
    for (const auto &[query, suggestion] : rows)
        EXPECT_EQ(index_search(*index, query, 0, 50).suggestion, suggestion) << query;
    EXPECT_EQ(index_search(*index, "aple", 0, 50).suggestion, "apple");
}

TEST_F(index_test, SnippetsShowTheTextWithoutItsMarkdown)
{
    save("Steps", "# Deploy steps\n\nRun `make deploy` **now**, see [the guide](/wiki/Guide).\n\n"
                  "- first *deploy*\n\n| a | deploy |\n|---|---|\n\n```\nx = deploy();\n```\n");
    save("Table", "| what | deploy |\n|---|---|\n| when | <b>deploy</b> &amp; go &#x263A; |\n");
    open();
    EXPECT_EQ(found("deploy"),
              (std::vector<std::string>{"Steps [Deploy] steps\nRun make [deploy] now, see the guide.\nfirst [deploy]",
                                        "Table what  [deploy]\nwhen  <b>[deploy]</b> & go \u263A"}));
}

TEST_F(index_test, ALongLineIsCutAroundItsFirstMatch)
{
    save("Long", (std::string(300, 'a') + " needle " + std::string(300, 'b') + "\r\nnext needle\n").c_str());
    open();
    EXPECT_EQ(found("needle"), (std::vector<std::string>{"Long \xE2\x80\xA6" + std::string(79, 'a') + " [needle] " +
                                                         std::string(153, 'b') + "\xE2\x80\xA6\nnext [needle]"}));
}

TEST_F(index_test, ResultsComeInPages)
{
    for (int i = 0; i < 7; i++)
        save(("Page " + std::to_string(i)).c_str(), "common words\n");
    open();
    index_results all = index_search(*index, "common", 0, 50);
    EXPECT_EQ(all.total, 7u);
    ASSERT_EQ(all.hits.size(), 7u);
    std::vector<std::string> paged;
    for (size_t offset = 0; offset < 9; offset += 3) {
        index_results part = index_search(*index, "common", offset, 3);
        EXPECT_EQ(part.total, 7u);
        for (const index_hit &hit : part.hits)
            paged.push_back(hit.title);
    }
    ASSERT_EQ(paged.size(), 7u);
    for (size_t i = 0; i < 7; i++) {
        EXPECT_EQ(paged[i], all.hits[i].title);
        // Pages that rank alike come in the order of their titles.
        EXPECT_EQ(paged[i], "Page " + std::to_string(i));
    }
    EXPECT_TRUE(index_search(*index, "common", 7, 3).hits.empty());
    index_results none = index_search(*index, "common", 0, 0);
    EXPECT_TRUE(none.hits.empty());
    EXPECT_EQ(none.total, 7u);
}

TEST_F(index_test, ALongRunOfTiesComesInTitleOrderPageAfterPage)
{
    // Indexed in the reverse of their titles' order, so that the order of
    // their ids is not the answer; far more than a few pages of one hit.
    open();
    for (int i = 11; i >= 0; i--) {
        char title[16];
        snprintf(title, sizeof title, "Tie %02d", i);
        save(title, "alike\n");
        index_update_pages(*index, wiki, {title});
    }
    for (int round = 0; round < 2; round++) {
        std::vector<std::string> paged;
        for (size_t offset = 0; offset < 12; offset++)
            for (const index_hit &hit : index_search(*index, "alike", offset, 1).hits)
                paged.push_back(hit.title);
        ASSERT_EQ(paged.size(), 12u) << round;
        for (int i = 0; i < 12; i++) {
            char title[16];
            snprintf(title, sizeof title, "Tie %02d", i);
            EXPECT_EQ(paged[static_cast<size_t>(i)], title) << round;
        }
    }
    // A page removed meanwhile is left out, and the rest keep their order.
    ASSERT_EQ(lorvan_delete_page(wiki, "Tie 03", nullptr, nullptr), 0);
    index_update_pages(*index, wiki, {"Tie 03"});
    std::vector<std::string> after;
    for (size_t offset = 0; offset < 11; offset++)
        for (const index_hit &hit : index_search(*index, "alike", offset, 1).hits)
            after.push_back(hit.title);
    EXPECT_EQ(after, (std::vector<std::string>{"Tie 00", "Tie 01", "Tie 02", "Tie 04", "Tie 05", "Tie 06", "Tie 07",
                                               "Tie 08", "Tie 09", "Tie 10", "Tie 11"}));
}

TEST_F(index_test, ASearchAskedAgainSeesEveryChangeSinceTheLastTime)
{
    open();
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(found("apple"), (std::vector<std::string>{"Apple pie*",
                                                            "Orchard Only [apple] trees here, beginning in the École d'été.",
                                                            "Recipes Start with an [APPLE]."}));
    }
    save("Apples", "apple, apple and apple\n");
    index_update_pages(*index, wiki, {"Apples"});
    EXPECT_EQ(found("apple").front(), "Apple pie*");
    EXPECT_EQ(found("apple").at(1), "Apples* [apple], [apple] and [apple]");
    EXPECT_EQ(index_search(*index, "apple", 0, 50).total, 4u);
    ASSERT_EQ(lorvan_delete_page(wiki, "Apple pie", nullptr, nullptr), 0);
    index_update_pages(*index, wiki, {"Apple pie"});
    EXPECT_EQ(found("apple").front(), "Apples* [apple], [apple] and [apple]");
    EXPECT_EQ(index_search(*index, "apple", 0, 50).total, 3u);
    // A rebuild empties what searches kept, too.
    save_elsewhere("Orchard", "Pears now.\n");
    std::string error;
    ASSERT_TRUE(index_catch_up(*index, wiki, &error)) << error;
    EXPECT_EQ(index_search(*index, "apple", 0, 50).total, 2u);
}

TEST_F(index_test, RanksAsBm25WithTitlesFirst)
{
    // Pages of different lengths (a length of 128 tokens or more is stored
    // in two bytes) and rowids with gaps, as saves and deletions leave them.
    const char *words[] = {"cedar", "dune", "ember", "fjord", "grove"};
    auto title_of = [](int i) { return "Page " + std::to_string(i) + (i % 9 == 0 ? " ember" : ""); };
    for (int i = 0; i < 60; i++) {
        std::string text;
        for (int n = 0; n < 5 + (i * 37) % 300; n++)
            text += std::string(words[(i * n + n / 3) % 5]) + (n % 11 == 10 ? "\n" : " ");
        save(title_of(i).c_str(), text.c_str());
    }
    for (int i = 0; i < 60; i += 7)
        ASSERT_EQ(lorvan_delete_page(wiki, title_of(i).c_str(), nullptr, nullptr), 0);
    open();
    for (int i = 1; i < 60; i += 7)
        save(("Page " + std::to_string(i)).c_str(), "ember grove, saved again\n");
    std::vector<std::string> again;
    for (int i = 1; i < 60; i += 7)
        again.push_back("Page " + std::to_string(i));
    index_update_pages(*index, wiki, again);

    struct row {
        const char *query, *expression, *in_title = "";
        size_t at_least = 10;
    };
    const row rows[] = {
        {"ember", "(\"ember\" OR \"ember\"*)"},
        {"em gro", "(\"em\" OR \"em\"*) AND (\"gro\" OR \"gro\"*)"},
        {"fjord cedar dune", "(\"fjord\" OR \"fjord\"*) AND (\"cedar\" OR \"cedar\"*) AND (\"dune\" OR \"dune\"*)"},
        {"\"ember grove\" dune", "\"ember grove\" AND (\"dune\" OR \"dune\"*)", "", 5},
        {"grove -cedar", "((\"grove\" OR \"grove\"*)) NOT ((\"cedar\" OR \"cedar\"*))",
         "{title} : ((\"grove\" OR \"grove\"*))", 5},
        {"fjord OR saved", "((\"fjord\" OR \"fjord\"*) OR (\"saved\" OR \"saved\"*))"},
        {"title:ember grove", "{title} : (\"ember\" OR \"ember\"*) AND (\"grove\" OR \"grove\"*)", "", 3},
    };
    auto compare = [&](const char *when) {
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(when) + ": " + r.query);
            std::vector<std::string> expected = bm25_order(r.expression, r.in_title);
            ASSERT_GT(expected.size(), r.at_least);
            // Asked twice: the second answer comes from what the first kept.
            for (int round = 0; round < 2; round++) {
                std::vector<std::string> paged;
                for (size_t offset = 0; offset < expected.size(); offset += 7)
                    for (const std::string &title : ranked(r.query, offset, 7))
                        paged.push_back(title);
                EXPECT_EQ(paged, expected);
            }
        }
    };
    compare("first");
    // The words the searches read stay in memory and follow each change:
    // pages saved again, new, deleted, gaining a word in the title, saved
    // again under the same id, and changed by another writer.
    std::vector<std::string> changed;
    for (int i = 2; i < 60; i += 5) {
        std::string title = title_of(i);
        if (i % 3 == 0) {
            ASSERT_EQ(lorvan_delete_page(wiki, title.c_str(), nullptr, nullptr), 0);
        } else {
            save(title.c_str(), i % 2 == 0 ? "fjord fjord cedar dune embers\n" : "grove only\n");
        }
        changed.push_back(title);
    }
    save("Ember grove", "cedar dune fjord emb\n");
    save("Page 59", "dune cedar fjord ember grove\n");
    changed.insert(changed.end(), {"Ember grove", "Page 59"});
    index_update_pages(*index, wiki, changed);
    compare("after saves");
    // The page with the highest id, saved again on its own, comes back
    // under the same id.
    auto id_of = [&](const char *title) {
        sqlite3 *db = nullptr;
        sqlite3_stmt *s = nullptr;
        sqlite3_open_v2((root + "/" + index_file).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_prepare_v2(db, "SELECT id FROM pages WHERE title = ?1", -1, &s, nullptr);
        sqlite3_bind_text(s, 1, title, -1, SQLITE_STATIC);
        sqlite3_int64 id = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
        sqlite3_finalize(s);
        sqlite3_close(db);
        return id;
    };
    sqlite3_int64 before = id_of("Page 59");
    save("Page 59", "grove grove fjord\n");
    index_update_pages(*index, wiki, {"Page 59"});
    EXPECT_EQ(id_of("Page 59"), before);
    compare("after a save that keeps its id");
    save_elsewhere("Page 58", "a page of no words searched\n");
    save_elsewhere("Grove of fjords", "cedar, dune: ember\n");
    std::string error;
    ASSERT_TRUE(index_catch_up(*index, wiki, &error)) << error;
    compare("after a catch-up");
}

TEST_F(index_test, EveryPageOfManyHitsRanksAsBm25)
{
    // 600 pages in one commit, of 28 kinds that score alike, so that runs
    // of ties cross the rows a first page of results puts in order; every
    // fiftieth holds the word in its title too.
    for (int i = 0; i < 600; i++) {
        std::string text;
        for (int n = 0; n <= i % 4; n++)
            text += "needle ";
        for (int n = 0; n < i % 7; n++)
            text += "hay ";
        char title[32];
        snprintf(title, sizeof title, i % 50 == 0 ? "Needle %03d" : "Deep %03d", i);
        fixture::write_file(page_file(std::string(title) + ".wiki"), text + "\n");
    }
    git("add -A");
    git("commit -q -m pages");
    open();
    std::vector<std::string> expected = bm25_order("(\"needle\" OR \"needle\"*)");
    ASSERT_EQ(expected.size(), 600u);
    auto slice = [&](size_t from, size_t count) {
        return std::vector<std::string>(expected.begin() + static_cast<std::ptrdiff_t>(from),
                                        expected.begin() + static_cast<std::ptrdiff_t>(std::min(from + count, expected.size())));
    };
    // A deep page first, then every page in turn; then, after a change, the
    // first page, pages ending where the first page's ordering ends, and
    // pages across it.
    EXPECT_EQ(ranked("needle", 400, 50), slice(400, 50));
    for (size_t offset = 0; offset < 600; offset += 50)
        EXPECT_EQ(ranked("needle", offset, 50), slice(offset, 50)) << offset;
    save("Elsewhere", "nothing alike\n");
    index_update_pages(*index, wiki, {"Elsewhere"});
    EXPECT_EQ(ranked("needle", 0, 50), slice(0, 50));
    for (size_t offset = 196; offset <= 210; offset += 2)
        EXPECT_EQ(ranked("needle", offset, 50), slice(offset, 50)) << offset;
    for (size_t offset : {230, 250, 270, 549})
        EXPECT_EQ(ranked("needle", offset, 50), slice(offset, 50)) << offset;
}

TEST_F(index_test, LinksOfAPage)
{
    struct row {
        const char *text;
        std::vector<std::string> links;
    };
    const row rows[] = {
        {"[[A]] and [[B|label]] and [[A]] again", {"A", "B"}},
        {"[x](/wiki/Guide/Start) [y](/wiki/Caf%C3%A9?rev=1) [z](/wiki/Q#part)", {"Guide/Start", "Café", "Q"}},
        {"[[./a//b]] [[a\\b]]", {"a/b"}},
        // Not links to pages: other places, code, bad titles.
        {"[out](https://example.org/wiki/A) [e](/edit/A) `[[Code]]`\n\n    [[Indented]]\n", {}},
        {"[[../up]] [bad](/wiki/%ZZ) [[]]", {}},
    };
    for (const row &r : rows)
        EXPECT_EQ(page_links(r.text), r.links) << r.text;
}

TEST_F(index_test, Backlinks)
{
    save("Self", "[[Self]] and [[Home]]\n");
    open();
    EXPECT_EQ(index_backlinks(*index, "Home"), (std::vector<std::string>{"Guide/Start", "Recipes", "Self"}));
    EXPECT_EQ(index_backlink_count(*index, "Home"), 3u);
    EXPECT_EQ(index_backlinks(*index, "Home", 1, 1), (std::vector<std::string>{"Recipes"}));
    EXPECT_EQ(index_backlinks(*index, "Recipes"), (std::vector<std::string>{"Home"}));
    EXPECT_TRUE(index_backlinks(*index, "Self").empty());
    EXPECT_EQ(index_backlink_count(*index, "Nobody"), 0u);

    // A change made here is in the index before the next query.
    save("Recipes", "No links now.\n");
    ASSERT_EQ(lorvan_delete_page(wiki, "Self", nullptr, nullptr), 0);
    index_update_pages(*index, wiki, {"Recipes", "Self"});
    EXPECT_EQ(index_backlinks(*index, "Home"), (std::vector<std::string>{"Guide/Start"}));
    EXPECT_EQ(found("links"), (std::vector<std::string>{"Recipes No [links] now."}));
}

TEST_F(index_test, CatchesUpWithCommitsMadeElsewhere)
{
    open();
    save_elsewhere("Orchard", "Pears now.\n");
    save_elsewhere("New page", "Fresh pears, see [[Home]].\n");
    lorvan_handle *other = lorvan_open(root.c_str());
    ASSERT_EQ(lorvan_delete_page(other, "Apple pie", nullptr, nullptr), 0);
    lorvan_close(other);
    // A page that changed in the working tree alone is not read: only what
    // git lists as changed between the commits is.
    {
        std::ofstream(page_file("Home.wiki")) << "Uncommitted pears.\n";
    }
    EXPECT_EQ(found("pears"), (std::vector<std::string>{}));

    std::string error;
    ASSERT_TRUE(index_catch_up(*index, wiki, &error)) << error;
    EXPECT_EQ(found("pears"), (std::vector<std::string>{"Orchard [Pears] now.", "New page Fresh [pears], see Home."}));
    EXPECT_TRUE(found("bake").empty());
    EXPECT_EQ(index_backlink_count(*index, "Home"), 3u);

    index_report report = index_inspect(root);
    EXPECT_EQ(report.state, index_report::current);
    EXPECT_EQ(report.commit, head());
    EXPECT_EQ(report.pages, 5u);

    // A refresh sees HEAD move and has the index's thread catch up.
    save_elsewhere("Late", "pears again\n");
    EXPECT_EQ(index_inspect(root).state, index_report::behind);
    index_refresh(*index, std::chrono::seconds(30));
    EXPECT_EQ(found("pears").size(), 3u);
    EXPECT_EQ(index_inspect(root).state, index_report::current);
}

// Two indexes of one wiki, as two servers: whichever writes the file,
// each answers as the file does, with no page missed, counted twice or
// kept after it left.
TEST_F(index_test, TwoWritersOfOneFileEachAnswerAsTheFileDoes)
{
    open();
    std::string error;
    page_index *other = index_open(root, wiki, &error);
    ASSERT_NE(other, nullptr) << error;
    const std::string apple = "(\"apple\" OR \"apple\"*)", pie = "(\"pie\" OR \"pie\"*)";
    auto agree = [&](page_index &ix, const char *when) {
        for (const auto &[query, expression] : {std::pair{"apple", apple}, std::pair{"pie", pie}}) {
            std::vector<std::string> expected = bm25_order(expression), shown;
            index_results results = index_search(ix, query, 0, 50);
            for (const index_hit &hit : results.hits)
                shown.push_back(hit.title + (hit.title_matches ? "*" : ""));
            EXPECT_EQ(shown, expected) << query << " " << when;
            EXPECT_EQ(results.total, expected.size()) << query << " " << when;
        }
    };
    agree(*index, "at first"); // the words are now in memory
    // Saves through the other: a page's text replaced (a new id), a new page.
    save("Recipes", "No fruit left.\n");
    save("Apple tart", "apple, apple.\n");
    index_update_pages(*other, wiki, {"Recipes", "Apple tart"});
    agree(*index, "after the other's saves");
    ASSERT_TRUE(index_catch_up(*index, wiki, &error)) << error;
    agree(*index, "after catching up");
    save("Orchard", "No trees.\n");
    index_update_pages(*index, wiki, {"Orchard"});
    agree(*index, "after its own save");
    agree(*other, "the other, after it");
    index_close(other);
}

// Another process that builds the index anew replaces its file: this one
// follows it, where its connections would read the old file for ever.
TEST_F(index_test, AFileBuiltAnewElsewhereIsFollowed)
{
    open();
    EXPECT_EQ(found("bake"), (std::vector<std::string>{"Apple pie [Bake] it."}));
    std::string error;
    page_index *other = index_open(root, wiki, &error);
    ASSERT_NE(other, nullptr) << error;
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((root + "/" + index_file).c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE meta SET value='0123456789012345678901234567890123456789' WHERE key='commit'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    save("Apple pie", "Bake it slowly.\n");
    ASSERT_TRUE(index_catch_up(*other, wiki, &error)) << error; // an unknown commit: a new file
    EXPECT_EQ(found("slowly"), (std::vector<std::string>{"Apple pie Bake it [slowly]."}));
    save("Orchard", "Plums, slowly.\n");
    index_update_pages(*other, wiki, {"Orchard"});
    EXPECT_EQ(found("slowly").size(), 2u);
    EXPECT_EQ(ranked("apple", 0, 50), bm25_order("(\"apple\" OR \"apple\"*)"));
    index_close(other);
}

// Searches in 16 threads while another index of the wiki rewrites pages
// that always hold the word: every answer counts each of them once.
TEST_F(index_test, SearchesWhileAnotherWriterChangesTheFileNeverMiscount)
{
    for (int i = 0; i < 4; i++)
        save(("Busy " + std::to_string(i)).c_str(), "apple round\n");
    open();
    std::string error;
    page_index *other = index_open(root, wiki, &error);
    ASSERT_NE(other, nullptr) << error;
    const size_t holding = 7; // Apple pie, Recipes, Orchard and the four
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread writer([&] {
        lorvan_handle *own = lorvan_open(root.c_str());
        for (int i = 0; i < 30; i++) {
            std::string title = "Busy " + std::to_string(i % 4);
            std::string text = "apple round " + std::to_string(i) + (i % 2 ? " apple\n" : "\n");
            lorvan_save_page(own, title.c_str(), text.c_str(), nullptr, nullptr);
            index_update_pages(*other, own, {title});
        }
        lorvan_close(own);
        done = true;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 16; t++)
        readers.emplace_back([&, t] {
            for (int n = 0; n < 200 && !done; n++) {
                index_results results = index_search(*index, t % 2 ? "apple" : "app", 0, 50);
                std::set<std::string> titles;
                for (const index_hit &hit : results.hits)
                    titles.insert(hit.title);
                if (results.total != holding || titles.size() != holding)
                    wrong++;
            }
        });
    writer.join();
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(ranked("apple", 0, 50), bm25_order("(\"apple\" OR \"apple\"*)"));
    index_close(other);
}

TEST_F(index_test, ARecordedCommitGitDoesNotKnowMeansARebuild)
{
    open();
    index_close(index);
    index = nullptr;
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((root + "/" + index_file).c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "UPDATE meta SET value='0123456789012345678901234567890123456789' WHERE key='commit';"
                           "DELETE FROM text; DELETE FROM pages;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    open();
    EXPECT_EQ(found("bake"), (std::vector<std::string>{"Apple pie [Bake] it."}));
    EXPECT_EQ(index_inspect(root).commit, head());
}

TEST_F(index_test, AMissingOrDamagedFileIsBuiltAgain)
{
    EXPECT_EQ(index_inspect(root).state, index_report::missing);
    open();
    index_close(index);
    index = nullptr;
    // Garbage where the database was: the doctor says so, and the next
    // open builds it again.
    {
        std::ofstream file(root + "/" + index_file, std::ios::trunc | std::ios::binary);
        file << std::string(8192, 'x');
    }
    for (const char *suffix : {"-wal", "-shm"})
        unlink((root + "/" + index_file + suffix).c_str());
    EXPECT_EQ(index_inspect(root).state, index_report::damaged);
    open();
    EXPECT_EQ(found("bake"), (std::vector<std::string>{"Apple pie [Bake] it."}));
    EXPECT_EQ(index_inspect(root).state, index_report::current);
    // git never sees the file.
    EXPECT_EQ(git("status --porcelain --ignored").find("lorvan-index"), std::string::npos);
}

TEST_F(index_test, SearchesAndUpdatesFromManyThreads)
{
    open();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 6; t++)
        threads.emplace_back([&, t] {
            lorvan_handle *own = lorvan_open(root.c_str());
            for (int i = 0; i < 20; i++) {
                if (t == 0) {
                    std::string text = "round " + std::to_string(i) + " apple\n";
                    lorvan_save_page(own, "Busy", text.c_str(), nullptr, nullptr);
                    index_update_pages(*index, own, {"Busy"});
                } else if (index_search(*index, "apple", 0, 50).total < 3) {
                    failures++;
                } else {
                    // Words read into memory while the saves go on.
                    const char *others[] = {"round", "ro", "app round", "rou apple"};
                    index_search(*index, others[(t + i) % 4], 0, 50);
                }
            }
            lorvan_close(own);
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(found("round").size(), 1u);
    // What memory kept through it all ranks as the file does.
    save("Apple round", "apple round apple\n");
    index_update_pages(*index, wiki, {"Apple round"});
    const std::pair<const char *, const char *> queries[] = {
        {"apple", "(\"apple\" OR \"apple\"*)"},
        {"app round", "(\"app\" OR \"app\"*) AND (\"round\" OR \"round\"*)"},
    };
    for (const auto &[query, expression] : queries)
        EXPECT_EQ(ranked(query, 0, 50), bm25_order(expression)) << query;
}

} // namespace

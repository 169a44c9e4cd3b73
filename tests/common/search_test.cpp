// The search shared by `lorvan grep` and the web server, on a real wiki.
#include "../fixture.h"

#include "search.h"

namespace {

struct search_test : fixture::wiki_test {
    void SetUp() override
    {
        fixture::wiki_test::SetUp();
        save("Home", "Welcome to the wiki.\nSee the Guide.\r\nGoodbye");
        save("Guide/Start", "How to begin:\nsave a page,\nthen read it.\n");
        save("Straße", "Eine GROSSE Straße.\nÉcole ÉTÉ\n");
        save("Notes", "");
    }

    // Each hit as "TITLE*" (title matches) followed by its "N:TEXT" lines.
    std::vector<std::string> found(std::string_view query, std::string_view prefix = {})
    {
        std::vector<std::string> out;
        for (const search_hit &hit : search_pages(wiki, query, prefix)) {
            std::string entry = hit.title + (hit.title_matches ? "*" : "");
            for (const search_line &line : hit.lines)
                entry += " " + std::to_string(line.number) + ":" + line.text;
            out.push_back(entry);
        }
        return out;
    }
};

TEST_F(search_test, Queries)
{
    struct row {
        const char *query;
        const char *prefix;
        std::vector<std::string> hits;
    };
    const row rows[] = {
        // Every word somewhere in title or text; lines with any of the words.
        {"guide", "", {"Guide/Start*", "Home 2:See the Guide."}},
        {"welcome goodbye", "", {"Home 1:Welcome to the wiki. 3:Goodbye"}},
        {"welcome nowhere", "", {}},
        // A word in the title and another in the text.
        {"start  READ", "", {"Guide/Start 3:then read it."}},
        {"notes", "", {"Notes*"}},
        // Unicode case folding: ß folds to ss, É to é.
        {"STRASSE", "", {"Straße* 1:Eine GROSSE Straße."}},
        {"école été", "", {"Straße 2:École ÉTÉ"}},
        {"the", "Gu", {"Guide/Start 3:then read it."}},
        {"", "", {}},
        {" \t\n", "", {}},
    };
    for (const row &r : rows)
        EXPECT_EQ(found(r.query, r.prefix), r.hits) << "query: " << r.query;
}

TEST_F(search_test, FoldingAndWords)
{
    EXPECT_EQ(fold_case("ÀB Straße"), "àb strasse");
    // Invalid UTF-8 still folds its ASCII letters.
    EXPECT_EQ(fold_case("AB\xff"), "ab\xff");
    EXPECT_EQ(search_words("  One\ttwo\nTHREE "), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(search, RefusesANullHandle)
{
    EXPECT_THROW(search_pages(nullptr, "word"), std::runtime_error);
}

} // namespace

// Rewriting the links to a renamed page: the text alone, then the rename
// that rewrites them in its one commit.
#include "fixture.h"

#include <nlohmann/json.hpp>
#include <string>

namespace {

using fixture::wiki_test;

std::string rewritten(const std::string &text, size_t *count = nullptr)
{
    strbuf out{};
    size_t n = rewrite_links(text, "R1", "Guide/R2", &out);
    if (count != nullptr)
        *count = n;
    std::string result(out.data != nullptr ? out.data : "", out.len);
    strbuf_release(&out);
    return result;
}

TEST(RewriteLinks, LinksInProseChangeAndNothingElse)
{
    struct row {
        const char *text;
        const char *expected;
        size_t count;
    } rows[] = {
        {"See [[R1]].", "See [[Guide/R2]].", 1},
        {"[[R1|the first]] and [[R1]]\r\n", "[[Guide/R2|the first]] and [[Guide/R2]]\r\n", 2},
        {"[[./R1]] [[/R1]] [[R1/]]", "[[Guide/R2]] [[Guide/R2]] [[Guide/R2]]", 3},
        {"[[R10]] [[r1]] [[X/R1]] [[R1 ]] [R1] [[R1", "[[R10]] [[r1]] [[X/R1]] [[R1 ]] [R1] [[R1", 0},
        {"`[[R1]]` and ``a ` [[R1]]`` but [[R1]]", "`[[R1]]` and ``a ` [[R1]]`` but [[Guide/R2]]", 1},
        {"an open ` then [[R1]]", "an open ` then [[Guide/R2]]", 1},
        {"```\n[[R1]]\n```\n[[R1]]\n", "```\n[[R1]]\n```\n[[Guide/R2]]\n", 1},
        {"~~~~ md\n[[R1]]\n~~~\n[[R1]]\n~~~~\n[[R1]]", "~~~~ md\n[[R1]]\n~~~\n[[R1]]\n~~~~\n[[Guide/R2]]", 1},
        {"text\n\n    [[R1]]\n\n    [[R1]]\nback [[R1]]", "text\n\n    [[R1]]\n\n    [[R1]]\nback [[Guide/R2]]", 1},
        {"a paragraph\n    [[R1]] goes on", "a paragraph\n    [[Guide/R2]] goes on", 1},
        {"no newline at the end [[R1|x|y]]", "no newline at the end [[Guide/R2|x|y]]", 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        size_t count = 0;
        EXPECT_EQ(rewritten(r.text, &count), r.expected);
        EXPECT_EQ(count, r.count);
    }
}

struct links_test : wiki_test {};

TEST_F(links_test, TheRenameAndTheRewrittenLinksAreOneCommit)
{
    save("R1", "the page [[R1]]");
    save("Links", "first [[R1]], `[[R1]]`, [[R1|label]]\n\n```\n[[R1]]\n```\n");
    save("Folder/Deep", "[[R1]]");
    save("Unrelated", "R1 is named but not linked");
    std::string before = head();
    // An edit made after the rename was asked for (in another window), but
    // committed before it ran, is kept: the links are rewritten in it.
    save("Links", "first [[R1]], `[[R1]]`, [[R1|label]]\n\n```\n[[R1]]\n```\nand an edit\n");
    ASSERT_EQ(lorvan_rename_page_and_links(wiki, "R1", "R2", "Ann", nullptr), 0) << lorvan_last_error();
    EXPECT_EQ(git("rev-list --count " + before + "..HEAD"), "2\n");
    EXPECT_EQ(git("log -1 --format=%s%n%an"), "Rename R1 to R2\nAnn\n");
    EXPECT_EQ(git("show HEAD:pages/Links.wiki"),
              "first [[R2]], `[[R1]]`, [[R2|label]]\n\n```\n[[R1]]\n```\nand an edit\n");
    EXPECT_EQ(git("show HEAD:pages/Folder/Deep.wiki"), "[[R2]]");
    // The page itself is moved unchanged, so git still finds the rename.
    EXPECT_EQ(git("diff --name-status -M HEAD~1 HEAD"),
              "M\tpages/Folder/Deep.wiki\nM\tpages/Links.wiki\nR100\tpages/R1.wiki\tpages/R2.wiki\n");
    EXPECT_EQ(git("status --porcelain"), "");
    // The history of the page still follows it.
    EXPECT_EQ(nlohmann::json::parse(lorvan_get_history_json(wiki, "R2")).size(), 2u);

    // Nothing links to it: the plain rename.
    ASSERT_EQ(lorvan_rename_page_and_links(wiki, "Unrelated", "Elsewhere", nullptr, nullptr), 0);
    EXPECT_EQ(git("diff --name-status HEAD~1 HEAD"), "R100\tpages/Unrelated.wiki\tpages/Elsewhere.wiki\n");
    // Refusals are those of the rename, and change nothing.
    EXPECT_EQ(lorvan_rename_page_and_links(wiki, "Links", "R2", nullptr, nullptr), -1);
    EXPECT_STREQ(lorvan_last_error(), "Page exists: R2");
    EXPECT_EQ(lorvan_rename_page_and_links(nullptr, "Links", "X", nullptr, nullptr), -1);
    EXPECT_STREQ(lorvan_last_error(), "Invalid handle");
    EXPECT_EQ(git("status --porcelain"), "");
}

} // namespace

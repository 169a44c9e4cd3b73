// The author check shared by the command and the web server, held against
// what the real git does with each author once the library has formed it.
#include "../fixture.h"

#include "author.h"

#include <optional>

namespace {

using author_test = fixture::wiki_test;

TEST_F(author_test, AcceptsWhatGitRecordsAsGivenAndRefusesTheRest)
{
    const std::string longest_bare(120, 'a'), too_long_bare(121, 'a');
    const std::string at_limit = std::string(245, 'n') + " <a@b.org>", over_limit = "n" + at_limit;
    struct row {
        std::string author;
        bool accepted;
        // What git records as "%an|%ae" after a save with this author;
        // nullopt where git itself refuses the commit, "" where not checked.
        std::optional<std::string> recorded;
    };
    const row rows[] = {
        {"Ann <ann@example.org>", true, "Ann|ann@example.org"},
        {"Ann", true, "Ann|Ann@" LORVAN_AUTHOR_MAIL_DOMAIN},
        {"Ann Lee", true, "Ann Lee|Ann Lee@" LORVAN_AUTHOR_MAIL_DOMAIN},
        {"Ann<a@b>", true, "Ann|a@b"},
        {"Zo\xc3\xab <z@b>", true, "Zo\xc3\xab|z@b"},
        {"O'Brien, Pat", true, "O'Brien, Pat|O'Brien, Pat@" LORVAN_AUTHOR_MAIL_DOMAIN},
        {"Ann <>", true, "Ann|"},
        {longest_bare, true, longest_bare + "|" + longest_bare + "@" LORVAN_AUTHOR_MAIL_DOMAIN},
        {at_limit, true, std::string(245, 'n') + "|a@b.org"},
        // git refuses these at the commit.
        {">Ann<", false, std::nullopt},
        {"<ann@example.org>", false, std::nullopt},
        {" <ann@example.org>", false, std::nullopt},
        {". <ann@example.org>", false, std::nullopt},
        {"...", false, std::nullopt},
        {too_long_bare, false, std::nullopt},
        {over_limit, false, std::nullopt},
        // git commits these, but not as given.
        {"Ann <a@b", false, ""},
        {"A>nn <a@b>", false, ""},
        {"Ann <a<b>", false, ""},
        {"Ann <a@b> x", false, ""},
        {"Ann\tLee", false, ""},
        {"Ann\nLee <a@b>", false, ""},
        {"Ann\x7f", false, ""},
    };
    int n = 0;
    for (const row &r : rows) {
        EXPECT_EQ(author_problem(r.author).empty(), r.accepted) << r.author << ": " << author_problem(r.author);
        if (!r.recorded || !r.recorded->empty()) {
            std::string text = "text " + std::to_string(n++) + "\n";
            int saved = lorvan_save_page(wiki, "Page", text.c_str(), r.author.c_str(), nullptr);
            EXPECT_EQ(saved == 0, r.recorded.has_value()) << r.author << ": " << lorvan_last_error();
            if (saved == 0) {
                EXPECT_EQ(git("log -1 --format=%an\\|%ae"), *r.recorded + "\n") << r.author;
            } else {
                git("reset -q --hard");
            }
        }
    }
    EXPECT_EQ(author_problem(""), "");
}

TEST(AuthorProblem, SaysWhatIsWrong)
{
    EXPECT_EQ(author_problem(std::string(121, 'a')),
              "an author name without an address can be at most 120 bytes long");
    EXPECT_EQ(author_problem(">Ann<"), "an author is a name, or a name and an address as \"Name <mail>\"");
    EXPECT_EQ(author_problem("Ann\nLee"), "an author cannot contain a control character (a tab or a line break)");
    EXPECT_EQ(author_problem(". <a@b>"), "an author's name needs more than blanks and punctuation");
    EXPECT_EQ(author_problem(std::string(250, 'n') + " <a@b>"), "an author can be at most 255 bytes long");
}

} // namespace

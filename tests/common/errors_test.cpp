// The kinds of the library's failures, as the hosts ask for them, from the
// messages real calls leave.
#include "../fixture.h"

#include "errors.h"

#include <functional>

namespace {

struct errors_test : fixture::wiki_test {};

TEST_F(errors_test, EachFailureIsOfItsKind)
{
    save("Home", "Welcome");
    save("Other", "Text");
    struct row {
        const char *call;
        std::function<bool()> fails;  // true when the call failed
        error_kind kind;
    };
    const row rows[] = {
        {"get a missing page", [&] { return lorvan_get_page(wiki, "Missing") == nullptr; },
         error_kind::page_not_found},
        {"delete a missing file", [&] { return lorvan_delete_file(wiki, "none.txt", nullptr, nullptr) != 0; },
         error_kind::file_not_found},
        {"rename onto a page", [&] { return lorvan_rename_page(wiki, "Home", "Other", nullptr, nullptr) != 0; },
         error_kind::page_exists},
        {"save an invalid title", [&] { return lorvan_save_page(wiki, "../x", "text", nullptr, nullptr) != 0; },
         error_kind::invalid_title},
        {"a revision like an option", [&] { return lorvan_get_revision(wiki, "Home", "-x") == nullptr; },
         error_kind::invalid_parameters},
        {"an unknown revision", [&] { return lorvan_get_revision(wiki, "Home", "0123456789abcdef") == nullptr; },
         error_kind::git_failed},
        {"save over a text the page no longer holds",
         [&] { return lorvan_save_page_if(wiki, "Home", "new", "old", nullptr, nullptr) != 0; },
         error_kind::page_changed},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.call);
        ASSERT_TRUE(r.fails());
        EXPECT_EQ(last_error_kind(), r.kind) << lorvan_last_error();
    }
    EXPECT_EQ(kind_of_error("Invalid file name"), error_kind::invalid_file_name);
    EXPECT_EQ(kind_of_error("Page not found: Home\n"), error_kind::page_not_found);
    EXPECT_EQ(kind_of_error("Failed to write content to: /w/pages/A.wiki"), error_kind::write_failed);
    EXPECT_EQ(kind_of_error("Something else"), error_kind::other);
}

} // namespace

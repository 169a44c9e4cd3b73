// Display widths and cutting, for the command's tables.
#include "table.h"

#include <gtest/gtest.h>

namespace {

TEST(table, DisplayWidth)
{
    struct row {
        const char *text;
        size_t columns;
    };
    const row rows[] = {
        {"", 0},
        {"Ann", 3},
        {"Zo\xc3\xab", 3},         // ë, one code point
        {"Zoe\xcc\x81", 3},        // e and a combining acute accent
        {"\xe6\x9d\x8e\xe5\xb0\x8f", 4}, // two CJK characters
        {"\xf0\x9f\x99\x82 Bo", 5}, // an emoji takes two columns
        {"a\xff" "b", 3},          // a stray byte counts as one
    };
    for (const row &r : rows)
        EXPECT_EQ(display_width(r.text), r.columns) << r.text;
}

TEST(table, CutToWidth)
{
    struct row {
        const char *text;
        size_t width;
        const char *cut;
    };
    const row rows[] = {
        {"Update Home", 11, "Update Home"},
        {"Update Home", 10, "Update Ho\xe2\x80\xa6"},
        {"Update Home", 1, "\xe2\x80\xa6"},
        {"Update Home", 0, ""},
        // A wide character that would overflow is left out whole.
        {"ab\xe6\x9d\x8e\xe5\xb0\x8f", 4, "ab\xe2\x80\xa6"},
        {"ab\xe6\x9d\x8e\xe5\xb0\x8f", 5, "ab\xe6\x9d\x8e\xe2\x80\xa6"},
        // A combining accent stays with its letter.
        {"Zoe\xcc\x81 and more", 4, "Zoe\xcc\x81\xe2\x80\xa6"},
    };
    for (const row &r : rows)
        EXPECT_EQ(cut_to_width(r.text, r.width), r.cut) << r.text << " in " << r.width;
}

TEST(table, FormatPadsByColumnsAndCutsTheLastColumn)
{
    std::vector<std::vector<std::string>> rows = {
        {"AUTHOR", "SUMMARY"}, {"\xe6\x9d\x8e\xe5\xb0\x8f\xe9\xbe\x99", "Long summary here"}, {"Zoe\xcc\x81", "Short"}};
    EXPECT_EQ(format_table(rows), "AUTHOR  SUMMARY\n"
                                  "\xe6\x9d\x8e\xe5\xb0\x8f\xe9\xbe\x99  Long summary here\n"
                                  "Zoe\xcc\x81     Short\n");
    EXPECT_EQ(format_table(rows, 16), "AUTHOR  SUMMARY\n"
                                      "\xe6\x9d\x8e\xe5\xb0\x8f\xe9\xbe\x99  Long su\xe2\x80\xa6\n"
                                      "Zoe\xcc\x81     Short\n");
}

} // namespace

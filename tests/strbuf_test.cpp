#include "fixture.h"

#include <cstdint>

namespace {

struct growth_case {
    size_t start_len; // bytes appended first
    size_t append;    // then this many at once
    size_t cap;       // capacity afterwards
};

TEST(Strbuf, GrowsFrom256ByDoubling)
{
    const growth_case cases[] = {
        {0, 255, 256},  // 255 + NUL fits exactly
        {255, 1, 512},  // one more byte doubles
        {1, 1000, 1024}, // needs 1002: one reallocation past 512
        {0, 0, 256},    // appending nothing still allocates
        {0, 4096, 8192},
    };
    for (const auto &c : cases) {
        strbuf sb{};
        std::string first(c.start_len, 'a'), second(c.append, 'b');
        if (c.start_len > 0) {
            ASSERT_EQ(strbuf_append(&sb, first.data(), first.size()), 0);
        }
        ASSERT_EQ(strbuf_append(&sb, second.data(), second.size()), 0);
        EXPECT_EQ(sb.cap, c.cap) << c.start_len << "+" << c.append;
        EXPECT_EQ(sb.len, c.start_len + c.append);
        ASSERT_NE(sb.data, nullptr);
        EXPECT_EQ(std::string(sb.data), first + second);
        strbuf_release(&sb);
    }
}

TEST(Strbuf, KeepsNulBytesInsideTheText)
{
    strbuf sb{};
    ASSERT_EQ(strbuf_append(&sb, "a\0b", 3), 0);
    EXPECT_EQ(sb.len, 3u);
    EXPECT_EQ(std::string(sb.data, sb.len), std::string("a\0b", 3));
    EXPECT_EQ(sb.data[3], '\0');
    strbuf_release(&sb);
}

TEST(Strbuf, FailureIsStickyAndKeepsTheText)
{
    strbuf sb{};
    ASSERT_EQ(strbuf_append(&sb, "hello", 5), 0);
    char *before = sb.data;
    {
        fixture::failing_allocations fail(1);
        std::string big(300, 'x');
        EXPECT_EQ(strbuf_append(&sb, big.data(), big.size()), -1);
        EXPECT_TRUE(sb.failed);
    }
    // Once failed, even an append that fits the block does nothing.
    EXPECT_EQ(strbuf_append(&sb, "!", 1), -1);
    EXPECT_EQ(strbuf_addf(&sb, "%d", 7), -1);
    EXPECT_EQ(sb.data, before);
    EXPECT_EQ(sb.len, 5u);
    EXPECT_EQ(sb.cap, 256u);
    EXPECT_STREQ(sb.data, "hello");
    strbuf_release(&sb);
    EXPECT_FALSE(sb.failed);

    fixture::failing_allocations fail(1);
    strbuf empty{};
    EXPECT_EQ(strbuf_append(&empty, "x", 1), -1);
    EXPECT_EQ(empty.data, nullptr);
    EXPECT_EQ(empty.len, 0u);
    EXPECT_EQ(empty.cap, 0u);
    EXPECT_TRUE(empty.failed);
}

TEST(Strbuf, FormattedAppends)
{
    strbuf sb{};
    ASSERT_EQ(strbuf_addf(&sb, "%s=%ld", "size", -12L), 0);
    EXPECT_STREQ(sb.data, "size=-12");
    EXPECT_EQ(sb.cap, 256u);
    // A text longer than the room left grows the buffer by the usual rule.
    std::string long_text(600, 'y');
    ASSERT_EQ(strbuf_addf(&sb, ",%s", long_text.c_str()), 0);
    EXPECT_EQ(std::string(sb.data), "size=-12," + long_text);
    EXPECT_EQ(sb.len, 609u);
    EXPECT_EQ(sb.cap, 1024u);
    strbuf_release(&sb);

    // Formatting nothing into an empty buffer allocates, as an append does.
    ASSERT_EQ(strbuf_addf(&sb, "%s", ""), 0);
    EXPECT_EQ(sb.cap, 256u);
    EXPECT_STREQ(sb.data, "");

    // A failed growth leaves the text as it was, terminator included.
    {
        fixture::failing_allocations fail(1);
        EXPECT_EQ(strbuf_addf(&sb, "%s", long_text.c_str()), -1);
    }
    EXPECT_EQ(sb.len, 0u);
    EXPECT_STREQ(sb.data, "");
    strbuf_release(&sb);
}

TEST(Strbuf, RefusesSizesThatWouldWrapAround)
{
    char block[16] = "abc";
    // The size needed itself does not fit a machine word.
    strbuf sb{block, SIZE_MAX - 2, 16, false};
    EXPECT_EQ(strbuf_append(&sb, "xyz", 3), -1);
    EXPECT_EQ(sb.data, block);
    EXPECT_EQ(sb.len, SIZE_MAX - 2);
    // The size fits, but doubling the capacity past the largest power of two
    // would wrap.
    size_t top = SIZE_MAX / 2 + 1;
    strbuf huge{block, 3, top, false};
    EXPECT_EQ(strbuf_append(&huge, block, top), -1);
    EXPECT_EQ(huge.cap, top);
    EXPECT_EQ(huge.len, 3u);
}

} // namespace

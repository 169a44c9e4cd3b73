/*
 * Checks how strbuf_append_json_str encodes text as a JSON string. The tests append to a zeroed
 * strbuf and compare the stored bytes with literals, with what a JSON parser reads back, or, when
 * memory runs out, with the start of the full encoding.
 */
#include "fixture.h"

#include <nlohmann/json.hpp>

namespace {

std::string encode(const std::string &text)
{
    // The text is copied out before the release, and a buffer that was never allocated shows up as
    // "(null)" in the comparison.
    strbuf sb{};
    EXPECT_EQ(strbuf_append_json_str(&sb, text.c_str()), 0);
    std::string encoded = sb.data != nullptr ? sb.data : "(null)";
    strbuf_release(&sb);
    return encoded;
}

TEST(JsonString, EscapeTable)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"plain / text", "\"plain / text\""},
        {"\t\r\n\b\f", "\"\\t\\r\\n\\b\\f\""},
        {"\x01", "\"\\u0001\""},
        {"\x0b", "\"\\u000b\""},
        {"\x0e\x1b\x1f", "\"\\u000e\\u001b\\u001f\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\b", "\"a\\\\b\""},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
    };
    for (const auto &[input, expected] : cases)
        EXPECT_EQ(encode(input), expected);
}

TEST(JsonString, BytesThatAreNotUtf8BecomeReplacementCharacters)
{
    const std::pair<std::string, std::string> cases[] = {
        {"\x80", "\"\\ufffd\""},                       // a lone continuation byte
        {"a\xc3", "\"a\\ufffd\""},                     // a sequence cut by the end
        {"\xe2\x82x", "\"\\ufffd\\ufffdx\""},          // cut by an ASCII byte
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},            // overlong "/"
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""}, // a surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""}, // past U+10FFFF
        {"\xff\xfe", "\"\\ufffd\\ufffd\""},
        {"\xc3\xa9\xa9", "\"\xc3\xa9\\ufffd\""},
    };
    for (const auto &[input, expected] : cases) {
        std::string encoded = encode(input);
        EXPECT_EQ(encoded, expected);
        EXPECT_TRUE(nlohmann::json::accept(encoded)) << encoded;
    }
}

TEST(JsonString, EveryByteRoundTripsThroughAParser)
{
    // Counting starts at 1 because encode passes a C string, which a zero byte would end.
    std::string all;
    for (int c = 1; c < 0x80; c++)
        all += static_cast<char>(c);
    all += "\xc3\xa9\xe2\x82\xac";
    EXPECT_EQ(nlohmann::json::parse(encode(all)).get<std::string>(), all);
}

TEST(JsonString, AFailedAppendStopsWithoutTheClosingQuote)
{
    strbuf sb{};
    std::string filler(250, 'f');
    ASSERT_EQ(strbuf_append(&sb, filler.data(), filler.size()), 0);
    // This comes after the filler is stored, so that the allocation it fails is the growth needed
    // by the encoding.
    fixture::failing_allocations fail(1);
    EXPECT_EQ(strbuf_append_json_str(&sb, "abcdefghij"), -1);
    // What was stored is the start of the encoding, never a closing quote.
    std::string stored = sb.data;
    EXPECT_EQ(stored.rfind(filler, 0), 0u);
    EXPECT_EQ(std::string(filler + "\"abcdefghij").rfind(stored, 0), 0u);
    // Ten letters and two quotes are 12 bytes, so a size below 262 shows that the encoding was
    // cut.
    EXPECT_LT(stored.size(), filler.size() + 12);
    strbuf_release(&sb);
}

} // namespace

// Title and percent decoding, as the web host meets them in URLs and forms.
#include "decode.h"

#include <gtest/gtest.h>

namespace {

// A percent sign must be followed by two hex digits of either case, so "100%", "%4", "%G0" and
// "%%41" are refused outright, with no stray "%" kept as text.
TEST(PercentDecode, EscapesAndRefusals)
{
    struct row {
        const char *encoded;
        // A plus turns into a blank only when this is set: "a+b" stays as it is without it, while
        // "a+b%20c" gives "a b c" with it.
        bool plus_is_space;
        bool ok;
        // Compared only where ok is true, so the test leaves open what the output holds after a
        // refusal.
        const char *decoded;
    } rows[] = {
        {"Home", false, true, "Home"},
        {"Guide%2FStart", false, true, "Guide/Start"},
        {"caf%C3%A9", false, true, "caf\xC3\xA9"},
        {"a+b", false, true, "a+b"},
        {"a+b%20c", true, true, "a b c"},
        {"%41%7a", false, true, "Az"},
        {"100%", false, false, ""},
        {"%4", false, false, ""},
        {"%G0", false, false, ""},
        {"%%41", false, false, ""},
    };
    for (const row &r : rows) {
        std::string decoded;
        EXPECT_EQ(percent_decode(r.encoded, &decoded, r.plus_is_space), r.ok) << r.encoded;
        if (r.ok) {
            EXPECT_EQ(decoded, r.decoded) << r.encoded;
        }
    }
    // Kept out of the table because its const char * column would end at the NUL. Decoding by
    // itself lets "%00" through; decode_title and parse_form are the ones that refuse it.
    std::string with_nul;
    ASSERT_TRUE(percent_decode("a%00b", &with_nul));
    // The length 3 is needed: without it the string would be built from "a" alone.
    EXPECT_EQ(with_nul, std::string("a\0b", 3));
}

TEST(PercentEncode, KeepsUnreservedAndOptionallySlashes)
{
    EXPECT_EQ(percent_encode("Guide/Start page?&#%"), "Guide%2FStart%20page%3F%26%23%25");
    EXPECT_EQ(percent_encode("Guide/Start page", true), "Guide/Start%20page");
    EXPECT_EQ(percent_encode("caf\xC3\xA9-_.~"), "caf%C3%A9-_.~");
    // What percent_encode writes must come back unchanged, line breaks, backslash, quote and angle
    // brackets included, even with slashes left bare.
    std::string decoded;
    std::string odd = "a\r\nLocation: x\\y\"<>";
    ASSERT_TRUE(percent_decode(percent_encode(odd, true), &decoded));
    EXPECT_EQ(decoded, odd);
}

// Overlong forms matter because they are second spellings: C0 AF carries the bits of 2F, a slash,
// which a check that compares bytes would miss. F4 90 80 80 works out to U+110000, one past the
// last code point.
TEST(Utf8, WellFormedOnly)
{
    struct row {
        const char *text;
        bool valid;
    } rows[] = {
        {"plain", true},
        {"caf\xC3\xA9", true},
        {"\xE2\x82\xAC", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xC3", false},               // cut short
        {"\xC0\xAF", false},           // overlong '/'
        {"\xE0\x80\xAE", false},       // overlong '.'
        {"\xED\xA0\x80", false},       // a surrogate
        {"\xF4\x90\x80\x80", false},   // above U+10FFFF
        {"\x80", false},               // a lone continuation byte
        {"\xFF", false},
    };
    for (const row &r : rows)
        EXPECT_EQ(valid_utf8(r.text), r.valid) << r.text;
}

TEST(Titles, DecodedAndChecked)
{
    struct row {
        const char *encoded;
        const char *problem; // nullptr: accepted
        const char *title;
    } rows[] = {
        {"Home", nullptr, "Home"},
        {"Guide/Start", nullptr, "Guide/Start"},
        {"Guide%2FStart", nullptr, "Guide/Start"},
        {"caf%C3%A9", nullptr, "caf\xC3\xA9"},
        {"a.b", nullptr, "a.b"},
        {"..x", nullptr, "..x"},
        {"..", "The title has a \"..\" part", nullptr},
        {"a/../b", "The title has a \"..\" part", nullptr},
        {"%2e%2e", "The title has a \"..\" part", nullptr},
        {"a%2F..%2Fb", "The title has a \"..\" part", nullptr},
        {"a%5C..%5Cb", "The title has a \"..\" part", nullptr},
        {".git", "The title has a \".git\" part", nullptr},
        {"a/.GiT/config", "The title has a \".git\" part", nullptr},
        {"a%5C.git", "The title has a \".git\" part", nullptr},
        {".gitignore", nullptr, ".gitignore"},
        {"a/x.git", nullptr, "a/x.git"},
        {"%252e%252e", nullptr, "%2e%2e"}, // decoded once only
        {"%C0%AE%C0%AE", "The title is not valid UTF-8", nullptr},
        {"a%00b", "The title contains a control character", nullptr},
        {"a%0Ab", "The title contains a control character", nullptr},
        // Empty and "." parts name no directory, in the library as here.
        {"%2Fetc", nullptr, "/etc"},
        {"a//b", nullptr, "a//b"},
        {"a/", "The title ends in a separator", nullptr},
        {"a%5C", "The title ends in a separator", nullptr},
        {"a/%20%20/b", "The title has a part made only of blanks", nullptr},
        {"%20a", nullptr, " a"},
        {"del%7F", "The title contains a control character", nullptr},
        {"", "The title is empty", nullptr},
        {"a%zz", "The title has an invalid percent escape", nullptr},
    };
    for (const row &r : rows) {
        std::string title;
        const char *problem = decode_title(r.encoded, &title);
        if (r.problem == nullptr) {
            EXPECT_EQ(problem, nullptr) << r.encoded << ": " << problem;
            EXPECT_EQ(title, r.title);
        } else {
            ASSERT_NE(problem, nullptr) << r.encoded;
            EXPECT_STREQ(problem, r.problem) << r.encoded;
        }
    }
    // The longest title whose page path the library can form, of parts no
    // longer than a file name allows with ".wiki" added.
    const std::string parts = std::string(250, 'a') + "/" + std::string(250, 'b') + "/";
    EXPECT_EQ(title_problem(parts + std::string(86, 'c')), nullptr);
    EXPECT_STREQ(title_problem(parts + std::string(87, 'c')), "The title is too long");
    EXPECT_STREQ(title_problem(std::string(251, 'a')), "The title has a part longer than 250 bytes");
}

// Without composing, two spellings that look the same would be different byte strings and so
// different titles: "Cafe" plus the combining accent takes 6 bytes, the composed form 5.
TEST(Titles, TypedOnesAreComposed)
{
    struct row {
        std::string typed;
        std::string title;
    } rows[] = {
        {"Cafe\xCC\x81", "Caf\xC3\xA9"},                   // e and a combining acute: one letter
        {"Caf\xC3\xA9", "Caf\xC3\xA9"},                    // already composed
        {"A\xCC\x8A/n\xCC\x83o", "\xC3\x85/\xC3\xB1o"},      // each part of a folder path
        {"\xEF\xAC\x81le", "\xEF\xAC\x81le"},                  // a ligature is kept: NFC, not NFKC
        {"bad\xC3", "bad\xC3"},                              // not UTF-8: unchanged, for the title rules
    };
    for (const row &r : rows)
        EXPECT_EQ(typed_title(r.typed), r.title) << r.typed;
}

// A field with nothing after "=" and one with no "=" both get an empty value, so a caller cannot
// tell them apart, and the gap in "&&" adds no field.
TEST(Forms, FieldsDecodedStrictly)
{
    form_fields fields;
    ASSERT_TRUE(parse_form("q=two+words&prefix=Guide%2F&empty=&flag&&x=%C3%A9", &fields));
    form_fields expected = {{"q", "two words"}, {"prefix", "Guide/"}, {"empty", ""}, {"flag", ""}, {"x", "\xC3\xA9"}};
    EXPECT_EQ(fields, expected);
    // One bad field fails the whole form, in a name ("%ff=1") as well as in a value. "%C3" is a
    // sound escape but decodes to a cut-short UTF-8 sequence. Only the return value is checked,
    // not what fields holds afterwards.
    for (const char *bad : {"q=%", "q=%zz", "q=%00", "q=%C3", "%ff=1"})
        EXPECT_FALSE(parse_form(bad, &fields)) << bad;
}

} // namespace

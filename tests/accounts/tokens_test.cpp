// API tokens: their file, their key, and the server's check of a token.
#include "../fixture.h"

#include "tokens.h"

#include <sys/stat.h>

namespace {

using fixture::read_file;
using fixture::write_file;

struct tokens_test : fixture::wiki_test {
    std::string path;
    void SetUp() override
    {
        fixture::wiki_test::SetUp();
        path = root + "/meta/users.tokens";
    }
    // Makes a token, adds it to the file, returns its text.
    std::string add(const std::string &account, bool read_only, int days, std::time_t now = std::time(nullptr))
    {
        std::string key, error, text;
        EXPECT_TRUE(read_token_key(path, true, &key, &error)) << error;
        std::vector<api_token> tokens;
        EXPECT_TRUE(read_tokens(path, &tokens, &error)) << error;
        api_token made;
        EXPECT_TRUE(make_token(key, account, read_only, days, "a label", now, &text, &made));
        tokens.push_back(made);
        EXPECT_TRUE(write_tokens(path, tokens, &error)) << error;
        return text;
    }
};

TEST_F(tokens_test, OnlyDigestsAreStoredAndTheFilesArePrivate)
{
    std::string text = add("ann", false, 0);
    EXPECT_TRUE(text.starts_with("lorvan_"));
    EXPECT_EQ(text.size(), 7u + 64u);
    std::string stored = read_file(path);
    EXPECT_EQ(stored.find(text.substr(7)), std::string::npos);
    for (const std::string &file : {path, token_key_path(path)}) {
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }
    std::vector<api_token> tokens;
    std::string error;
    ASSERT_TRUE(read_tokens(path, &tokens, &error)) << error;
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].account, "ann");
    EXPECT_EQ(tokens[0].label, "a label");
    EXPECT_EQ(tokens[0].id.size(), 12u);

    // The same token under another key is another digest: a copied tokens
    // file without its key checks nothing.
    std::string other_key(32, 'k');
    api_token again;
    std::string other_text;
    ASSERT_TRUE(make_token(other_key, "ann", false, 0, "", 0, &other_text, &again));
    EXPECT_NE(again.digest, tokens[0].digest);
}

TEST_F(tokens_test, ABookFindsLiveTokensAndFollowsTheFile)
{
    std::time_t now = std::time(nullptr);
    std::string writer = add("ann", false, 0);
    std::string reader = add("bo", true, 30);
    std::string expired = add("cy", false, 1, now - 2 * 86400);

    token_book book;
    std::string error;
    ASSERT_TRUE(open_token_book(book, path, &error)) << error;
    auto found = find_token(book, writer, now);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->account, "ann");
    EXPECT_FALSE(found->read_only);
    found = find_token(book, reader, now);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->read_only);
    EXPECT_FALSE(find_token(book, reader, now + 31 * 86400)) << "expired";
    EXPECT_FALSE(find_token(book, expired, now));

    std::string flipped = writer;
    flipped.back() = flipped.back() == '0' ? '1' : '0';
    for (const std::string &forged : {std::string(), flipped, writer.substr(7), writer + "0", "Lorvan_" + writer.substr(7),
                                      std::string("lorvan_") + std::string(64, 'g')})
        EXPECT_FALSE(find_token(book, forged, now)) << forged;

    // Removed from the file, it stops at the next look-up.
    std::vector<api_token> tokens;
    ASSERT_TRUE(read_tokens(path, &tokens, &error));
    std::erase_if(tokens, [](const api_token &t) { return t.account == "ann"; });
    ASSERT_TRUE(write_tokens(path, tokens, &error));
    EXPECT_FALSE(find_token(book, writer, now));
    EXPECT_TRUE(find_token(book, reader, now));

    // A broken file keeps the tokens last read, and says why.
    write_file(path, "garbage\n");
    EXPECT_TRUE(find_token(book, reader, now));
    EXPECT_EQ(book.last_problem, path + ":1: not a token line");
}

TEST(tokens, BearerHeaders)
{
    struct row {
        std::string header;
        std::optional<std::string> token;
    } rows[] = {
        {"Bearer abc", "abc"},
        {"bearer  abc ", "abc"},
        {" BEARER abc", "abc"},
        {"Bearer", std::nullopt},
        {"Bearer ", std::nullopt},
        {"Basic abc", std::nullopt},
        {"Bearerabc", std::nullopt},
    };
    for (const row &r : rows) {
        auto got = parse_bearer_authorization(r.header);
        ASSERT_EQ(got.has_value(), r.token.has_value()) << r.header;
        if (got) {
            EXPECT_EQ(std::string(*got), *r.token);
        }
    }
}

} // namespace

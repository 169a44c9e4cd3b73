// Reading git's output: lines under both line-end rules, commit header
// lines, name-status lines and quoted paths.
#include "fixture.h"

#include <algorithm>

namespace {

// The text is taken by value because the reader works on a writable buffer and hands out pointers
// into it; the caller's string stays as it was.
std::vector<std::string> lines_of(std::string text, line_end rule)
{
    std::vector<std::string> lines;
    line_reader reader = read_lines(text.data(), rule);
    char *line;
    size_t len;
    while (next_line(&reader, &line, &len)) {
        // Equal lengths mean that a line ends in NUL right at its length and has none inside.
        EXPECT_EQ(strlen(line), len);
        lines.emplace_back(line, len);
    }
    return lines;
}

TEST(Lines, TheTwoLineEndRules)
{
    using v = std::vector<std::string>;
    struct row {
        std::string text;
        v stripped; // line_end::strip_cr
        v kept;     // line_end::keep_trailing_cr
    };
    // Empty lines are dropped under both rules, and so is a line of just one carriage return. The
    // rules differ at the end of a line only: "a\r\r\n" gives "a\r" when stripping and "a\r\r"
    // when keeping.
    const row rows[] = {
        {"", {}, {}},
        {"a\nb", {"a", "b"}, {"a", "b"}},
        {"a\nb\n", {"a", "b"}, {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}, {"a\r", "b\r"}},
        {"\ra\n\r\n\n\r", {"a"}, {"a"}},
        {"\r\ra\n", {"\ra"}, {"\ra"}},       // only one leading carriage return goes
        {"a\r\r\n", {"a\r"}, {"a\r\r"}},     // only one trailing one
        {"\n\n\nlast", {"last"}, {"last"}},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(lines_of(r.text, line_end::strip_cr), r.stripped) << r.text;
        EXPECT_EQ(lines_of(r.text, line_end::keep_trailing_cr), r.kept) << r.text;
    }
}

// The lines of a text that arrives in pieces of `piece` bytes, read as each
// piece comes (the way a listing reads git's output while git runs).
std::vector<std::string> lines_as_arriving(const std::string &text, size_t piece, line_end rule)
{
    // One byte longer than the text, so there is room for a NUL after the last piece.
    std::vector<char> buffer(text.size() + 1, '\0');
    std::vector<std::string> lines;
    // How far reading has got. It lives outside the lambda, so a call goes on where the previous
    // one stopped and repeats no line.
    size_t done = 0;
    auto read = [&](size_t len, bool complete) {
        line_reader reader = read_new_lines(buffer.data(), len, &done, complete, rule);
        char *line;
        size_t line_len;
        while (next_line(&reader, &line, &line_len))
            lines.emplace_back(line, line_len);
    };
    // With "a\nb" and pieces of one byte, "a" comes out once its newline is there, while "b" waits
    // for the final call, since more of its line might follow.
    for (size_t len = 0; len < text.size();) {
        size_t next = std::min(text.size(), len + piece);
        memcpy(buffer.data() + len, text.data() + len, next - len);
        len = next;
        buffer[len] = '\0';
        read(len, false);
    }
    // Brings no new bytes, only the word that the text is complete, which releases a last line
    // without a newline.
    read(text.size(), true);
    return lines;
}

TEST(Lines, ReadAsTheyArriveTheyAreTheSameLines)
{
    using namespace std::string_literals;
    // The third text needs the s suffix to keep its inner NUL. read_lines gets no length and ends
    // there, so the piecewise reading must end there too, even though bytes follow.
    const std::string texts[] = {
        "a\nb",
        "\r\ra\r\n\n\r\nb\r\r\nlast\r",
        "one\ntwo\0after a NUL\nthree\n"s,
        "\"pages/sp ace/x.wiki\"\npages/y.wiki\r\n\rpages/z.wiki\n\n",
    };
    for (const std::string &text : texts)
        for (line_end rule : {line_end::strip_cr, line_end::keep_trailing_cr})
            for (size_t piece = 1; piece <= text.size(); piece++)
                EXPECT_EQ(lines_as_arriving(text, piece, rule), lines_of(text, rule)) << piece;
}

TEST(CommitHeader, SplitsAtTheFirstThreeSeparators)
{
    // The literals are split because a hex escape takes in every hex digit that follows:
    // "\x1fauthor" would swallow the a.
    char line[] = "hash\x1f" "author\x1f" "date\x1fsum\x1fmary\r";
    commit_header entry{};
    // The count is of separators found, so 3 marks a whole header and the 2 below a line that
    // falls short. Any further separator stays in the summary, as does the carriage return.
    ASSERT_EQ(split_commit_header(line, &entry), 3);
    EXPECT_STREQ(entry.hash, "hash");
    EXPECT_STREQ(entry.author, "author");
    EXPECT_STREQ(entry.date, "date");
    EXPECT_STREQ(entry.summary, "sum\x1fmary\r");
    char short_line[] = "a\x1f" "b\x1f" "c";
    EXPECT_EQ(split_commit_header(short_line, &entry), 2);
}

TEST(Unquote, GitEscapes)
{
    // Three octal digits make one byte, so \303\251 gives the two bytes of one UTF-8 letter. Two
    // digits, an unknown escape or a missing end quote leave the text as it is.
    const std::pair<std::string, std::string> cases[] = {
        {"\"a\\\"b\"", "a\"b"},       {"\"a\\\\b\"", "a\\b"},     {"\"\\a\\b\\t\\n\\v\\f\\r\"", "\a\b\t\n\v\f\r"},
        {"\"\\303\\251\"", "\xc3\xa9"}, {"\"\\001\"", "\x01"},      {"plain", "plain"},
        {"\"unterminated", "\"unterminated"}, {"\"\"", ""},       {"\"\\q\"", "\\q"},
        {"\"\\30\"", "\\30"},
    };
    for (const auto &[quoted, expected] : cases) {
        std::string text = quoted;
        // Rewritten in place and often shorter than before, hence the comparison up to the NUL and
        // not over the string's old size.
        unquote_git_path(text.data());
        EXPECT_EQ(std::string(text.c_str()), expected) << quoted;
    }
}

TEST(ChangedPaths, RenamesCopiesAndCommits)
{
    // A rename touches both names and yields "old" and "new"; a copy leaves its source alone and
    // yields "copy" only. The blank lines and the line without a tab yield nothing.
    std::string log = "commit:h1\x1f" "a1\x1f" "d1\x1fs1\n\nM\tpages/a.wiki\nR100\told\tnew\n"
                      "commit:h2\x1f" "a2\x1f" "d2\x1fs2\nC100\tsrc\tcopy\nD\t\"q\\tx\"\nno tab here\n";
    recent_reader reader = read_recent_log(log.data());
    std::vector<std::pair<std::string, std::string>> seen;
    char *path;
    size_t len;
    while (next_changed_path(&reader, &path, &len)) {
        EXPECT_EQ(strlen(path), len);
        // The hash is read at each path because the reader moves on to the next commit by itself;
        // both texts are copied out of the buffer.
        seen.emplace_back(reader.commit.hash, path);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"h1", "pages/a.wiki"}, {"h1", "old"}, {"h1", "new"}, {"h2", "copy"}, {"h2", "q\tx"}}));
}

TEST(NameStatus, ThePathACommitGaveThePage)
{
    // For a rename or copy the last path counts, being the page's name after the commit. Null
    // marks lines to be passed over, such as "Mx", where the status letter is followed by
    // something other than digits.
    const std::pair<std::string, const char *> lines[] = {
        {"M\tpages/a.wiki", "pages/a.wiki"},
        {"R100\tpages/old.wiki\tpages/new.wiki", "pages/new.wiki"},
        {"C075\tpages/src.wiki\tpages/copy.wiki\r", "pages/copy.wiki"},
        {"A\t\"pages/q\\\"uote\\ttab.wiki\"", "pages/q\"uote\ttab.wiki"},
        {"D\tpages/gone.wiki\r", "pages/gone.wiki"},
        // Not name-status lines: a commit line, a warning, no tab.
        {"5d41a2b\x1f" "Ann\x1f" "d\x1fM\tsummary", nullptr},
        {"warning: x\ty", nullptr},
        {"M pages/a.wiki", nullptr},
        {"Mx\tpages/a.wiki", nullptr},
        {"", nullptr},
    };
    // Bound by value, so that the call can unquote and cut the line in its own copy.
    for (auto [line, expected] : lines) {
        SCOPED_TRACE(line);
        const char *path = name_status_path(line.data());
        if (expected == nullptr)
            EXPECT_EQ(path, nullptr);
        else
            EXPECT_STREQ(path, expected);
    }
}

} // namespace

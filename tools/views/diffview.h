// git's unified diff of one page, read into hunks and shown for people:
// without git's headers, each line with its numbers, and inside a changed
// line the changed words marked with <del> and <ins>.
#ifndef LORVAN_VIEWS_DIFFVIEW_H
#define LORVAN_VIEWS_DIFFVIEW_H

#include <string>
#include <string_view>
#include <vector>

struct diff_line {
    char kind = ' ';      // ' ' the same on both sides, '-' only the old, '+' only the new
    int old_number = 0;   // 0 on a '+' line
    int new_number = 0;   // 0 on a '-' line
    std::string text;     // without the sign
};

struct diff_hunk {
    int old_start = 0, old_count = 0;
    int new_start = 0, new_count = 0;
    std::string section;  // what git names after the second "@@", often ""
    std::vector<diff_line> lines;
};

// The hunks of git's output; its header lines (diff --git, index, ---,
// +++, mode and rename lines) and "\ No newline" notes are dropped.
std::vector<diff_hunk> parse_diff(std::string_view git_diff);

// The hunks as table#diff: class "unified" with old and new numbers beside
// each line, or "split" with the old text left and the new right. Whole
// lines carry class "add" or "del"; changed words are in <ins> and <del>.
std::string diff_table(const std::vector<diff_hunk> &hunks, bool split);

// A changed line's words against its counterpart's, as HTML: the words
// only in `line` wrapped in <tag>, the rest escaped. Lines too long to
// compare, or with little in common, come back escaped and unmarked.
std::string marked_words(std::string_view line, std::string_view other, const char *tag);

#endif

// Tables for a person, aligned by display width (a CJK character or an emoji
// takes two columns, a combining accent none).
#ifndef LORVAN_TOOLS_TABLE_H
#define LORVAN_TOOLS_TABLE_H

#include <string>
#include <string_view>
#include <vector>

// The number of terminal columns UTF-8 text takes. A byte that is not valid
// UTF-8 counts as one column, as a terminal shows a replacement for it.
size_t display_width(std::string_view text);

// The longest start of text that fits in width columns, ended by "…" when
// something was cut. Never cuts inside a character.
std::string cut_to_width(std::string_view text, size_t width);

// Columns padded to their widest cell, two blanks apart; the last column is
// not padded. With max_width > 0, the last column is cut to fit in it, and
// a line wider than max_width all the same is cut there.
std::string format_table(const std::vector<std::vector<std::string>> &rows, size_t max_width = 0);

#endif

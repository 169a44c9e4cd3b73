#include "table.h"

#include <utf8proc.h>

#include <algorithm>

namespace {

// One character of text at `at`: its length in bytes and its columns.
struct character {
    size_t bytes;
    size_t columns;
};

character next_character(std::string_view text, size_t at)
{
    utf8proc_int32_t code_point = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t *>(text.data() + at),
                                          static_cast<utf8proc_ssize_t>(text.size() - at), &code_point);
    // Stepping one byte past invalid input keeps the callers' loops moving.
    if (n <= 0)
        return {1, 1};
    int columns = utf8proc_charwidth(code_point);
    return {static_cast<size_t>(n), static_cast<size_t>(std::max(columns, 0))};
}

} // namespace

size_t display_width(std::string_view text)
{
    size_t columns = 0;
    for (size_t at = 0; at < text.size();) {
        character c = next_character(text, at);
        columns += c.columns;
        at += c.bytes;
    }
    return columns;
}

std::string cut_to_width(std::string_view text, size_t width)
{
    if (display_width(text) <= width)
        return std::string(text);
    if (width == 0)
        return {};
    // Width is at least 1 here, so this cannot wrap. With width 4, three two-column characters
    // leave room 3: one fits, giving three columns with the mark.
    const size_t room = width - 1; // "…" takes one column
    size_t columns = 0, at = 0;
    while (at < text.size()) {
        character c = next_character(text, at);
        // A zero-width mark after the last character kept stays with it.
        if (columns + c.columns > room)
            break;
        columns += c.columns;
        at += c.bytes;
    }
    return std::string(text.substr(0, at)) + "\xE2\x80\xA6";
}

std::string format_table(const std::vector<std::vector<std::string>> &rows, size_t max_width)
{
    std::vector<size_t> widths;
    for (const auto &row : rows) {
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (size_t i = 0; i < row.size(); i++)
            widths[i] = std::max(widths[i], display_width(row[i]));
    }
    std::string out;
    for (const auto &row : rows) {
        std::string line;
        size_t used = 0;
        for (size_t i = 0; i < row.size(); i++) {
            if (i + 1 < row.size()) {
                line += row[i];
                size_t pad = widths[i] - display_width(row[i]) + 2;
                line.append(pad, ' ');
                used += widths[i] + 2;
            } else if (max_width > 0) {
                line += cut_to_width(row[i], max_width > used ? max_width - used : 1);
            } else {
                line += row[i];
            }
        }
        // Columns wider than the terminal on their own: the line is cut
        // rather than wrapped.
        if (max_width > 0 && display_width(line) > max_width)
            line = cut_to_width(line, max_width);
        out += line;
        out += '\n';
    }
    return out;
}

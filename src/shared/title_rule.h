// Which titles a page may be saved under. The library's save and rollback
// refuse every other title, and the hosts (the command, the web server)
// check titles with the same function, so all of them accept exactly the
// same titles. Header-only and free of the library's internals, so a host
// can include it without reaching them.
#ifndef LORVAN_SHARED_TITLE_RULE_H
#define LORVAN_SHARED_TITLE_RULE_H

#include <cstddef>
#include <string_view>

#include "utf8.h"

// The longest title whose page path "pages/<title>.wiki" fits the library's
// path buffer.
inline constexpr size_t max_title_bytes = 588;
// The longest part between separators: a file name stops at 255 bytes, and
// a page's last part gets ".wiki" added. One rule for every part of a
// title keeps it simple to say; a file's name (no ending added) may use all
// 255.
inline constexpr size_t max_title_part_bytes = 250;
inline constexpr size_t max_file_name_part_bytes = 255;

enum class title_fault {
    none,
    empty,
    too_long,
    not_utf8,            // the listings could not give the title back
    control_character,   // below U+0020, or U+007F
    parent_component,    // ".." would leave pages/
    git_component,       // ".git" in any letter case: git ignores the path
    blank_component,     // a part made only of blanks
    long_component,      // a part longer than the file system takes
    trailing_separator,  // names no page file, only a directory
};

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no sequence cut short.
inline bool is_utf8(std::string_view text)
{
    auto bytes = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0; i < text.size();) {
        size_t length = bytes[i] < 0x80 ? 1 : utf8_sequence(bytes + i, text.size() - i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

// git ignores every path with a ".git" part in any letter case, so a page
// there would be reported saved and never committed.
inline bool is_git_component(std::string_view part)
{
    return part.size() == 4 && part[0] == '.' && (part[1] | 0x20) == 'g' && (part[2] | 0x20) == 'i' &&
           (part[3] | 0x20) == 't';
}

// A part of a title that no operation touching a page file takes: ".."
// would leave pages/, and ".git" is git's own.
inline bool is_refused_component(std::string_view part)
{
    return part == ".." || is_git_component(part);
}

// What keeps `title` from naming a page, or title_fault::none. Parts are
// separated by "/" or "\"; empty and "." parts are allowed (they name no
// directory of their own), except that the title may not end in a
// separator, and no part may be longer than `longest_part` bytes.
inline title_fault title_fault_of(std::string_view title, size_t longest_part = max_title_part_bytes)
{
    if (title.empty())
        return title_fault::empty;
    if (title.size() > max_title_bytes)
        return title_fault::too_long;
    if (!is_utf8(title))
        return title_fault::not_utf8;
    for (char c : title)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return title_fault::control_character;
    if (title.back() == '/' || title.back() == '\\')
        return title_fault::trailing_separator;
    std::string_view rest = title;
    for (;;) {
        size_t end = rest.find_first_of("/\\");
        std::string_view part = rest.substr(0, end);
        if (part == "..")
            return title_fault::parent_component;
        if (is_git_component(part))
            return title_fault::git_component;
        if (!part.empty() && part.find_first_not_of(' ') == std::string_view::npos)
            return title_fault::blank_component;
        if (part.size() > longest_part)
            return title_fault::long_component;
        if (end == std::string_view::npos)
            return title_fault::none;
        rest.remove_prefix(end + 1);
    }
}

#endif

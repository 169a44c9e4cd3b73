// A page's sections, for editing one alone: each ATX heading ("## Steps")
// outside fenced code starts one, which runs to the next heading of its
// level or above, or to the end of the text.
#ifndef LORVAN_VIEWS_SECTIONS_H
#define LORVAN_VIEWS_SECTIONS_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct text_section {
    size_t begin = 0;   // the heading line's first byte
    size_t end = 0;     // one past the section's last byte
    int level = 1;
};

// In the order of their headings. A Setext heading or one inside a quote
// or a list starts none, so such a page has fewer sections than headings:
// the page view offers no section edit links then (render_options).
std::vector<text_section> page_sections(std::string_view text);

// text with section number n replaced by replacement (which is given a
// final newline when more text follows it); false when there is no such
// section.
bool replace_section(std::string_view text, size_t n, std::string_view replacement, std::string *out);

#endif

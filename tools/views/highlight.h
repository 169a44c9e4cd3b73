// Server-side highlighting of fenced code, by GNU source-highlight's
// library. The output is escaped text in <span class="hl-KIND"> elements
// that the stylesheet colours; it never carries a style of its own.
#ifndef LORVAN_VIEWS_HIGHLIGHT_H
#define LORVAN_VIEWS_HIGHLIGHT_H

#include <string>
#include <string_view>

// Code blocks larger than this are shown plain: highlighting is a regex
// walk over every line, and a page may be megabytes.
constexpr size_t highlight_max_bytes = 128 * 1024;
// And a page highlights at most this much code in all, its first blocks
// first: a page of many blocks (an old revision megabytes long) then costs
// a fraction of a second, never seconds.
constexpr size_t highlight_page_bytes = 256 * 1024;

// The code as HTML, highlighted when `language` (a fenced block's info
// word, in any case) is one source-highlight knows. Returns false, with
// *html untouched, for an unknown language, a block that is too large, or
// one the library fails on; the caller then shows the code plain.
bool highlight_code(std::string_view language, std::string_view code, std::string *html);

#endif

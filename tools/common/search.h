// Full-text search over a wiki's pages, shared by `lorvan grep` and the web
// server's /search.
#ifndef LORVAN_TOOLS_SEARCH_H
#define LORVAN_TOOLS_SEARCH_H

#include <lorvan.h>

#include <string>
#include <string_view>
#include <vector>

struct search_line {
    size_t number;    // counted from 1
    std::string text; // the line without its newline ("\n" or "\r\n")
};

struct search_hit {
    std::string title;
    bool title_matches;             // every word is in the title
    std::vector<search_line> lines; // lines of the text that contain at least one of the words
};

// Words split on white space. A page is a hit when every word occurs,
// case-insensitively (Unicode case folding through utf8proc), in its title or
// its text. Hits whose title matches come first, then by title. A query
// without words finds nothing. Only pages whose title begins with prefix are
// searched. Text that is not valid UTF-8 is compared with ASCII case folding.
// Throws std::bad_alloc, or std::runtime_error when the page list cannot be
// read.
std::vector<search_hit> search_pages(lorvan_handle *wiki, std::string_view query, std::string_view prefix = {});

// The words of a query, each case-folded as search_pages compares them.
std::vector<std::string> search_words(std::string_view query);

// Text case-folded (and composed) as search_pages compares it.
std::string fold_case(std::string_view text);

#endif

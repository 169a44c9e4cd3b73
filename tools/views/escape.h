// The one escaping helper of the views, and the pieces built from it. Every
// view module includes this header alone, never html.h, so no view depends
// on another through the page frame.
#ifndef LORVAN_VIEWS_ESCAPE_H
#define LORVAN_VIEWS_ESCAPE_H

#include <string>
#include <string_view>

// Escapes & < > " ' so the text is safe in element content and in quoted
// attribute values.
std::string html_escape(std::string_view text);

// Pieces for the views written in other files: an attribute ` name="value"`,
// a link and a hidden form field, each value escaped.
std::string html_attr(std::string_view name, std::string_view value);
std::string html_link(std::string_view href, std::string_view text, std::string_view extra = {});
std::string html_hidden(std::string_view name, std::string_view value);

#endif

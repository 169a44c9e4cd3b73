// Titles and values as they arrive in URLs and forms: strict percent
// decoding, UTF-8 checks, the title rules, and the inverse encoding for the
// links a host writes.
#ifndef LORVAN_TOOLS_DECODE_H
#define LORVAN_TOOLS_DECODE_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Decodes %XX escapes into *decoded; with plus_is_space, '+' becomes a blank
// (as HTML forms and query strings send it). Returns false, leaving *decoded
// unspecified, when a '%' is not followed by two hexadecimal digits.
bool percent_decode(std::string_view encoded, std::string *decoded, bool plus_is_space = false);

// Escapes every byte but the unreserved characters (and '/' when keep_slash),
// for a URL path segment or a query value.
std::string percent_encode(std::string_view text, bool keep_slash = false);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

// Why a decoded title cannot name a page, or nullptr when it can: the
// library's own rule for the titles a page may be saved under
// (src/shared/title_rule.h), so the hosts take exactly the titles the
// library saves.
const char *title_problem(std::string_view title);

// A title as a person typed it (a new page's, a rename's, a wiki link's),
// in Unicode NFC, so that "Café" typed with a composed or a combining
// accent names one page. Text that is not UTF-8 comes back unchanged, for
// title_problem() to refuse.
std::string typed_title(std::string_view title);

// A title taken from the rest of a URL path: percent-decoded, then checked
// with title_problem(). Returns nullptr and fills *title, or the problem.
const char *decode_title(std::string_view encoded, std::string *title);

// The pairs of a query string or an application/x-www-form-urlencoded body,
// each name and value decoded with '+' as a blank. Returns false for a bad
// escape, invalid UTF-8 or a NUL in any of them.
using form_fields = std::vector<std::pair<std::string, std::string>>;
bool parse_form(std::string_view encoded, form_fields *fields);

#endif

// The raw HTML a page may hold, as GitHub allows it: the rendered page is
// parsed by a real HTML parser (gumbo) and written out again keeping only
// allowed elements and attributes. An element outside the list is shown as
// the text it was typed as; a URL must be relative, http(s), mailto (links)
// or "#"; no style, no event attribute, no id the renderer did not issue.
#ifndef LORVAN_SERVE_SANITIZE_H
#define LORVAN_SERVE_SANITIZE_H

#include <set>
#include <string>
#include <string_view>

// `html` is the renderer's output with the page's raw HTML left in it;
// `issued_ids` the ids the renderer gave (headings, footnotes), each kept
// once, so that raw HTML can never take a view's own id.
std::string sanitize_html(std::string_view html, const std::set<std::string> &issued_ids);

// GitHub's "disallowed raw HTML" rule: the opening "<" of title, textarea,
// style, xmp, iframe, noembed, noframes, script and plaintext, and here of
// svg and math too, becomes "&lt;", so that none of them can swallow the
// rest of the page or turn it into foreign content.
std::string filter_disallowed_tags(std::string_view raw);

#endif

// Page text to HTML: CommonMark with the GitHub extensions (tables,
// strikethrough, task lists, autolinks) and [[wiki links]], parsed by md4c.
// Raw HTML in the text is shown as text, never passed through; link and
// image targets other than relative ones, http, https and mailto are
// dropped; every text goes through html_escape().
#ifndef LORVAN_SERVE_RENDER_H
#define LORVAN_SERVE_RENDER_H

#include <functional>
#include <string>
#include <string_view>

// Whether a page of this title exists; wiki links to pages that do not are
// marked with class "missing" and lead to the editor.
using page_exists_fn = std::function<bool(const std::string &title)>;

std::string render_markdown(std::string_view text, const page_exists_fn &page_exists);

// Whether a link target may reach the page: no scheme (a relative link), or
// http, https or mailto. Decides after the browser's own clean-up (blanks
// and control characters around the target, tabs and line breaks inside it).
bool safe_link_target(std::string_view target);

// The path of a page's view and of its editor, each component escaped.
std::string page_url(std::string_view title);
std::string edit_url(std::string_view title);

#endif

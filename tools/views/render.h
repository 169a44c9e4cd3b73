// Page text to HTML as GitHub renders it, parsed by GitHub's own cmark-gfm:
// CommonMark with tables, strikethrough, task lists, extended autolinks and
// footnotes, plus alerts (> [!NOTE]), $math$, ```math and ```mermaid blocks,
// :emoji: shortcodes and [[wiki links]]. Raw HTML keeps GitHub's safe
// subset only (sanitize.h); everything else is shown as text. Link and
// image targets other than relative ones, http, https and mailto are
// dropped; every text goes through html_escape().
#ifndef LORVAN_VIEWS_RENDER_H
#define LORVAN_VIEWS_RENDER_H

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Whether a page of this title exists; wiki links to pages that do not are
// marked with class "missing" and lead to the editor.
using page_exists_fn = std::function<bool(const std::string &title)>;

std::string render_markdown(std::string_view text, const page_exists_fn &page_exists);

// A heading of a page, for its table of contents.
struct page_heading {
    int level = 1;       // 1 to 6
    std::string text;    // as plain text, unescaped
    std::string id;      // its slug, unique in the page
};

// A page rendered for its view.
struct rendered_page {
    std::string html;                   // the body
    std::string title;                  // a leading level-1 heading's text, taken out of the body; "" when none
    std::vector<page_heading> headings; // the headings left in the body, in order
};

// Where a page that is not there went when a rename took it away: its title
// now, or "" when none.
using page_moved_fn = std::function<std::string(const std::string &title)>;

struct render_options {
    bool take_title = true;    // a leading level-1 heading becomes the title
    std::string id_prefix;     // put before every heading id ("sidebar-"), so that parts of one view never clash
    // When set, every heading left in the body gets a.section-edit to this
    // address with the heading's section number (sections.h) after it;
    // none does when the headings and the text's sections do not match.
    std::string section_edit_href;
    // The page's own title: a wiki link then finds a page in the nearest
    // folder first ([[People]] on Team/Retro is Team/People when that
    // exists), going up to the top, as sidebars are found.
    std::string page_title;
    page_moved_fn moved_to;    // when set, a wiki link to a renamed page leads to its new title
};

// Every heading gets an id, its slug made unique in the page (and apart
// from the ids the views themselves use), and a self-link a.anchor; fenced
// code in a language source-highlight knows is highlighted (highlight.h).
rendered_page render_page(std::string_view text, const page_exists_fn &page_exists, const render_options &options = {});

// Whether rendered HTML holds math (code.math-inline, .math-display) or a
// diagram (pre.mermaid-source): a view loads KaTeX or Mermaid only then.
// Text never matches, its quotes being escaped.
bool holds_math(std::string_view html);
bool holds_diagram(std::string_view html);

// A heading's slug as GitHub makes it: lower case, letters, digits and "_"
// of any script kept, each space or hyphen a hyphen, everything else
// dropped; "section" when nothing is left.
std::string heading_slug(std::string_view text);

// Whether a link target may reach the page: no scheme (a relative link), or
// http, https or mailto. Decides after the browser's own clean-up (blanks
// and control characters around the target, tabs and line breaks inside it).
bool safe_link_target(std::string_view target);

// The path of a page's view and of its editor, each component escaped.
std::string page_url(std::string_view title);
std::string edit_url(std::string_view title);

#endif

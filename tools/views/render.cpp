#include "render.h"

#include "decode.h"
#include "emoji.h"
#include "highlight.h"
#include "escape.h"
#include "sanitize.h"
#include "sections.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
// The footnote numbers cmark-gfm gives live in its node record alone.
#include <cmark-gfm/node.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace {

// The ids the views give their own elements; a heading never takes one.
const char *const view_ids[] = {
    "content", "toc", "crumbs", "last-edited", "sidebar", "page-footer", "edit-link", "history-link",
    "delete-link", "create-link", "signed-in", "sign-out", "sign-in-link", "logout", "diff", "error",
    "history", "recent", "pages", "results", "folder", "edit", "login", "conflict", "theirs", "compare",
    "delete", "feed-link", "page-title",
};

// Tags in a node's user data: which code nodes are math, which block quotes
// are alerts (the alert's row).
int inline_math_tag, display_math_tag;

struct alert_kind {
    const char *marker; // as typed, in upper case
    const char *name;   // its class and title
    const char *title;
};
const alert_kind alert_kinds[] = {
    {"[!NOTE]", "note", "Note"},
    {"[!TIP]", "tip", "Tip"},
    {"[!IMPORTANT]", "important", "Important"},
    {"[!WARNING]", "warning", "Warning"},
    {"[!CAUTION]", "caution", "Caution"},
};

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// `$…$` inline and `$$…$$` display math, taken before any other inline
// rule sees the TeX (no emphasis, no backslash escapes inside). An opening
// `$` is not followed by a blank, a closing one not preceded by one nor
// followed by a digit, so that "$5 and $10" stays text.
cmark_node *match_math(cmark_syntax_extension *, cmark_parser *, cmark_node *parent, unsigned char character,
                       cmark_inline_parser *inline_parser)
{
    // Asked at the start of every run of text, not only at a "$".
    if (character != '$')
        return nullptr;
    cmark_chunk *chunk = cmark_inline_parser_get_chunk(inline_parser);
    std::string_view text(reinterpret_cast<const char *>(chunk->data), static_cast<size_t>(chunk->len));
    size_t at = static_cast<size_t>(cmark_inline_parser_get_offset(inline_parser));
    bool display = text.substr(at, 2) == "$$";
    size_t start = at + (display ? 2 : 1);
    size_t end = std::string_view::npos;
    if (display) {
        end = text.find("$$", start);
        if (end == start)
            end = std::string_view::npos;
    } else if (start < text.size() && !blank(text[start]) && text[start] != '$') {
        for (size_t i = start + 1; i < text.size(); i++) {
            if (text[i] == '\\') {
                i++;
                continue;
            }
            if (text[i] != '$')
                continue;
            if (blank(text[i - 1]) || (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9'))
                break;
            end = i;
            break;
        }
    }
    if (end == std::string_view::npos)
        return nullptr;
    std::string tex(text.substr(start, end - start));
    cmark_node *math = cmark_node_new_with_mem(CMARK_NODE_CODE, cmark_node_mem(parent));
    cmark_node_set_literal(math, tex.c_str());
    cmark_node_set_user_data(math, display ? &display_math_tag : &inline_math_tag);
    cmark_inline_parser_set_offset(inline_parser, static_cast<int>(end + (display ? 2 : 1)));
    return math;
}

cmark_syntax_extension *math_extension()
{
    static cmark_syntax_extension *extension = [] {
        cmark_syntax_extension *made = cmark_syntax_extension_new("lorvan-math");
        cmark_syntax_extension_set_match_inline_func(made, match_math);
        cmark_llist *special = cmark_llist_append(cmark_get_default_mem_allocator(), nullptr,
                                                  reinterpret_cast<void *>(static_cast<uintptr_t>('$')));
        cmark_syntax_extension_set_special_inline_chars(made, special);
        return made;
    }();
    return extension;
}

// GitHub's extensions, registered once for every thread.
void register_extensions()
{
    static std::once_flag once;
    std::call_once(once, [] {
        cmark_gfm_core_extensions_ensure_registered();
        math_extension();
    });
}

std::string_view literal(cmark_node *node)
{
    const char *text = cmark_node_get_literal(node);
    return text == nullptr ? std::string_view() : std::string_view(text);
}

bool is_extension(cmark_node *node, const char *type)
{
    return std::strcmp(cmark_node_get_type_string(node), type) == 0;
}

// A node's text as plain text: headings' slugs and titles, images' alt.
std::string plain_text(cmark_node *root)
{
    std::string text;
    cmark_iter *iter = cmark_iter_new(root);
    for (cmark_event_type event; (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
        if (event != CMARK_EVENT_ENTER)
            continue;
        cmark_node *node = cmark_iter_get_node(iter);
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:
            text.append(literal(node));
            break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
            text += ' ';
            break;
        default:
            break;
        }
    }
    cmark_iter_free(iter);
    return text;
}

struct renderer {
    std::string out;
    const page_exists_fn &page_exists;
    const render_options &options;
    std::set<std::string> ids{};        // taken so far, the views' own included
    std::set<std::string> issued_ids{}; // given by this render, for the raw-HTML pass
    struct open_link {
        bool shown;    // an <a> was written
        bool autolink; // its text is its URL
    };
    std::vector<open_link> links_shown{};
    int autolink_depth = 0;             // inside a link whose text is its URL
    size_t heading_start = 0;
    std::string heading_text{};
    bool raw_html = false;
    // The top-level blocks that hold raw HTML span [html_from, html_to) of
    // `out`; only that part needs the allow-list's parse.
    size_t block_start = 0;
    bool block_has_html = false;
    size_t html_from = std::string::npos, html_to = 0;
    int footnotes = 0;                  // definitions written so far
    size_t highlight_left = highlight_page_bytes; // what the page's later blocks may still highlight
    rendered_page page{};
    bool section_links = false;         // each heading gets a.section-edit (render_options)
    int headings_seen = 0;              // the title's included: the next heading's section number
};

std::string unique_id(renderer &r, const std::string &base)
{
    std::string id = base;
    for (int n = 1; r.ids.count(id) > 0; n++)
        id = base + "-" + std::to_string(n);
    r.ids.insert(id);
    r.issued_ids.insert(id);
    return id;
}

std::string footnote_id(const renderer &r, const std::string &number)
{
    return r.options.id_prefix + "fn-" + number;
}

std::string reference_id(const renderer &r, const std::string &number, int nth)
{
    std::string id = r.options.id_prefix + "fnref-" + number;
    if (nth > 1)
        (id += '-') += std::to_string(nth);
    return id;
}

// Turns `> [!NOTE]` block quotes into alerts, taking the marker out, and
// notes what the page holds; before rendering, so footnote ids are known
// before any heading takes one.
void prepare(renderer &r, cmark_node *document)
{
    cmark_iter *iter = cmark_iter_new(document);
    std::vector<cmark_node *> alerts;
    for (cmark_event_type event; (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
        if (event != CMARK_EVENT_ENTER)
            continue;
        cmark_node *node = cmark_iter_get_node(iter);
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_HTML_BLOCK:
        case CMARK_NODE_HTML_INLINE:
            r.raw_html = true;
            break;
        case CMARK_NODE_FOOTNOTE_REFERENCE: {
            std::string number(literal(node));
            r.ids.insert(reference_id(r, number, node->footnote.ref_ix));
            r.issued_ids.insert(reference_id(r, number, node->footnote.ref_ix));
            r.ids.insert(footnote_id(r, number));
            r.issued_ids.insert(footnote_id(r, number));
            break;
        }
        case CMARK_NODE_BLOCK_QUOTE:
            alerts.push_back(node);
            break;
        default:
            break;
        }
    }
    cmark_iter_free(iter);
    for (cmark_node *quote : alerts) {
        cmark_node *paragraph = cmark_node_first_child(quote);
        if (paragraph == nullptr || cmark_node_get_type(paragraph) != CMARK_NODE_PARAGRAPH)
            continue;
        cmark_node *marker = cmark_node_first_child(paragraph);
        if (marker == nullptr || cmark_node_get_type(marker) != CMARK_NODE_TEXT)
            continue;
        cmark_node *after = cmark_node_next(marker);
        if (after != nullptr && cmark_node_get_type(after) != CMARK_NODE_SOFTBREAK &&
            cmark_node_get_type(after) != CMARK_NODE_LINEBREAK)
            continue;
        std::string typed(literal(marker));
        for (char &c : typed)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        for (const alert_kind &kind : alert_kinds) {
            if (typed != kind.marker)
                continue;
            cmark_node_set_user_data(quote, const_cast<alert_kind *>(&kind));
            cmark_node_free(marker);
            if (after != nullptr)
                cmark_node_free(after);
            if (cmark_node_first_child(paragraph) == nullptr)
                cmark_node_free(paragraph);
            break;
        }
    }
}

// The page a wiki link names from inside the page's folders: the nearest
// folder's page of that title that exists, else the title as written.
std::string nearest_page(const renderer &r, const std::string &target)
{
    if (!r.page_exists || title_problem(target) != nullptr)
        return target;
    std::string_view folder = r.options.page_title;
    for (size_t slash = folder.rfind('/'); slash != std::string_view::npos; slash = folder.rfind('/')) {
        folder = folder.substr(0, slash);
        for (const std::string &candidate : {std::string(folder) + "/" + target,
                                             std::string(folder) + "/" + typed_title(target)})
            if (title_problem(candidate) == nullptr && r.page_exists(candidate))
                return candidate;
    }
    return target;
}

void write_wikilink(renderer &r, std::string_view inside)
{
    size_t bar = inside.find('|');
    std::string target(inside.substr(0, bar));
    std::string label(bar == std::string_view::npos ? inside : inside.substr(bar + 1));
    target = nearest_page(r, target);
    // A link finds a page by its exact bytes; else it names one in NFC.
    if (!(r.page_exists && title_problem(target) == nullptr && r.page_exists(target)))
        target = typed_title(target);
    bool valid = title_problem(target) == nullptr;
    bool exists = valid && r.page_exists && r.page_exists(target);
    // A link to a renamed page follows it to where it is now.
    std::string moved = valid && !exists && r.options.moved_to ? r.options.moved_to(target) : std::string();
    if (exists)
        r.out += "<a class=\"wikilink\" href=\"" + html_escape(page_url(target)) + "\">";
    else if (!moved.empty())
        r.out += "<a class=\"wikilink\" href=\"" + html_escape(page_url(moved)) + "\">";
    else if (valid)
        r.out += "<a class=\"wikilink missing\" href=\"" + html_escape(edit_url(target)) + "\">";
    else
        r.out += "<a class=\"wikilink missing\">";
    r.out += html_escape(label);
    r.out += "</a>";
}

bool shortcode_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-';
}

// Plain text with its :shortcodes: as emoji (but in a URL shown as text).
void write_text(renderer &r, std::string_view text)
{
    if (r.autolink_depth > 0) {
        r.out += html_escape(text);
        return;
    }
    size_t done = 0;
    for (size_t colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
        size_t end = colon + 1;
        while (end < text.size() && shortcode_char(text[end]))
            end++;
        if (end == colon + 1 || end == text.size() || text[end] != ':')
            continue;
        std::string_view emoji = emoji_for(text.substr(colon + 1, end - colon - 1));
        if (emoji.empty())
            continue;
        r.out += html_escape(text.substr(done, colon - done));
        r.out += emoji;
        done = end + 1;
        colon = end;
    }
    r.out += html_escape(text.substr(done));
}

// A text node: [[wiki links]] (not inside another link) and plain text.
void write_text_node(renderer &r, std::string_view text)
{
    size_t done = 0;
    while (r.links_shown.empty()) {
        size_t open = text.find("[[", done);
        if (open == std::string_view::npos)
            break;
        size_t close = text.find("]]", open + 2);
        if (close == std::string_view::npos)
            break;
        std::string_view inside = text.substr(open + 2, close - open - 2);
        if (inside.empty() || inside.find('[') != std::string_view::npos) {
            write_text(r, text.substr(done, open + 1 - done));
            done = open + 1;
            continue;
        }
        write_text(r, text.substr(done, open - done));
        write_wikilink(r, inside);
        done = close + 2;
    }
    write_text(r, text.substr(done));
}

const char *align_class(uint8_t align)
{
    switch (align) {
    case 'l':
        return " class=\"left\"";
    case 'c':
        return " class=\"center\"";
    case 'r':
        return " class=\"right\"";
    default:
        return "";
    }
}

bool tight_paragraph(cmark_node *paragraph)
{
    cmark_node *item = cmark_node_parent(paragraph);
    if (item == nullptr || cmark_node_get_type(item) != CMARK_NODE_ITEM)
        return false;
    cmark_node *list = cmark_node_parent(item);
    return list != nullptr && cmark_node_get_list_tight(list);
}

void write_code_block(renderer &r, cmark_node *node)
{
    std::string_view info = cmark_node_get_fence_info(node) ? cmark_node_get_fence_info(node) : "";
    std::string language(info.substr(0, info.find_first_of(" \t")));
    std::string code(literal(node));
    if (language == "math") {
        r.out += "<pre class=\"math-display\"><code>" + html_escape(code) + "</code></pre>\n";
    } else if (language == "mermaid") {
        r.out += "<pre class=\"mermaid-source\"><code class=\"language-mermaid\">" + html_escape(code) +
                 "</code></pre>\n";
    } else if (language.empty()) {
        r.out += "<pre><code>" + html_escape(code) + "</code></pre>\n";
    } else {
        std::string highlighted;
        r.out += "<pre><code class=\"language-" + html_escape(language) + "\">";
        bool coloured = code.size() <= r.highlight_left && highlight_code(language, code, &highlighted);
        if (coloured)
            r.highlight_left -= code.size();
        r.out += coloured ? highlighted : html_escape(code);
        r.out += "</code></pre>\n";
    }
}

void write_footnote_backrefs(renderer &r, cmark_node *definition)
{
    std::string number = std::to_string(r.footnotes);
    for (int nth = 1; nth <= definition->footnote.def_count; nth++) {
        std::string label = number;
        if (nth > 1)
            (label += '-') += std::to_string(nth);
        r.out += " <a href=\"#" + html_escape(reference_id(r, number, nth)) +
                 "\" class=\"footnote-backref\" data-footnote-backref aria-label=\"Back to reference " + label +
                 "\">\xE2\x86\xA9" + (nth > 1 ? "<sup>" + std::to_string(nth) + "</sup>" : std::string()) + "</a>";
    }
}

// Enters or leaves one node; returns false to skip the node's children.
bool render_node(renderer &r, cmark_node *node, bool entering)
{
    switch (cmark_node_get_type(node)) {
    case CMARK_NODE_DOCUMENT:
        break;
    case CMARK_NODE_BLOCK_QUOTE:
        if (auto *alert = static_cast<const alert_kind *>(cmark_node_get_user_data(node))) {
            if (entering)
                r.out += std::string("<div class=\"markdown-alert markdown-alert-") + alert->name +
                         "\">\n<p class=\"markdown-alert-title\">" + alert->title + "</p>\n";
            else
                r.out += "</div>\n";
        } else {
            r.out += entering ? "<blockquote>\n" : "</blockquote>\n";
        }
        break;
    case CMARK_NODE_LIST:
        if (!entering) {
            r.out += cmark_node_get_list_type(node) == CMARK_ORDERED_LIST ? "</ol>\n" : "</ul>\n";
        } else if (cmark_node_get_list_type(node) == CMARK_ORDERED_LIST) {
            int start = cmark_node_get_list_start(node);
            r.out += start == 1 ? "<ol>\n" : "<ol start=\"" + std::to_string(start) + "\">\n";
        } else {
            r.out += "<ul>\n";
        }
        break;
    case CMARK_NODE_ITEM:
        if (!entering)
            r.out += "</li>\n";
        else if (is_extension(node, "tasklist"))
            r.out += cmark_gfm_extensions_get_tasklist_item_checked(node)
                         ? "<li class=\"task\"><input type=\"checkbox\" checked disabled> "
                         : "<li class=\"task\"><input type=\"checkbox\" disabled> ";
        else
            r.out += "<li>";
        break;
    case CMARK_NODE_CODE_BLOCK:
        write_code_block(r, node);
        break;
    case CMARK_NODE_HTML_BLOCK:
    case CMARK_NODE_HTML_INLINE:
        r.out += filter_disallowed_tags(literal(node));
        r.block_has_html = true;
        break;
    case CMARK_NODE_PARAGRAPH: {
        bool tight = tight_paragraph(node);
        if (entering) {
            if (!tight)
                r.out += "<p>";
            break;
        }
        cmark_node *parent = cmark_node_parent(node);
        if (parent != nullptr && cmark_node_get_type(parent) == CMARK_NODE_FOOTNOTE_DEFINITION &&
            cmark_node_next(node) == nullptr)
            write_footnote_backrefs(r, parent);
        if (!tight)
            r.out += "</p>\n";
        else if (cmark_node_next(node) != nullptr)
            r.out += "\n";
        break;
    }
    case CMARK_NODE_HEADING: {
        int level = cmark_node_get_heading_level(node);
        if (entering)
            r.headings_seen++;
        if (entering) {
            // The open tag is written when the heading ends and its id is known.
            if (r.options.take_title && level == 1 && cmark_node_parent(node) != nullptr &&
                cmark_node_get_type(cmark_node_parent(node)) == CMARK_NODE_DOCUMENT &&
                cmark_node_previous(node) == nullptr) {
                r.page.title = plain_text(node);
                return false;
            }
            r.heading_start = r.out.size();
            r.heading_text = plain_text(node);
            break;
        }
        std::string tag = "h" + std::to_string(level);
        std::string id = html_escape(unique_id(r, r.options.id_prefix + heading_slug(r.heading_text)));
        r.out.insert(r.heading_start, "<" + tag + " id=\"" + id + "\">");
        r.out += " <a class=\"anchor\" href=\"#" + id + "\" aria-label=\"Link to this section\">#</a>";
        if (r.section_links)
            r.out += " <a class=\"section-edit\" href=\"" +
                     html_escape(r.options.section_edit_href + std::to_string(r.headings_seen - 1)) +
                     "\" aria-label=\"Edit the section " + html_escape(r.heading_text) + "\">edit</a>";
        r.out += "</" + tag + ">\n";
        r.page.headings.push_back({level, r.heading_text, id});
        break;
    }
    case CMARK_NODE_THEMATIC_BREAK:
        r.out += "<hr>\n";
        break;
    case CMARK_NODE_FOOTNOTE_DEFINITION:
        if (entering) {
            if (r.footnotes++ == 0)
                r.out += "<section class=\"footnotes\" data-footnotes>\n<ol>\n";
            r.out += "<li id=\"" + html_escape(footnote_id(r, std::to_string(r.footnotes))) + "\">\n";
        } else {
            cmark_node *last = cmark_node_last_child(node);
            if (last == nullptr || cmark_node_get_type(last) != CMARK_NODE_PARAGRAPH)
                write_footnote_backrefs(r, node);
            r.out += "</li>\n";
            cmark_node *next = cmark_node_next(node);
            if (next == nullptr || cmark_node_get_type(next) != CMARK_NODE_FOOTNOTE_DEFINITION)
                r.out += "</ol>\n</section>\n";
        }
        break;
    case CMARK_NODE_TEXT:
        write_text_node(r, literal(node));
        break;
    case CMARK_NODE_SOFTBREAK:
        r.out += "\n";
        break;
    case CMARK_NODE_LINEBREAK:
        r.out += "<br>\n";
        break;
    case CMARK_NODE_CODE: {
        void *tag = cmark_node_get_user_data(node);
        if (tag == &inline_math_tag || tag == &display_math_tag) {
            r.out += tag == &inline_math_tag ? "<code class=\"math-inline\">" : "<code class=\"math-display\">";
        } else {
            r.out += "<code>";
        }
        r.out += html_escape(literal(node));
        r.out += "</code>";
        break;
    }
    case CMARK_NODE_EMPH:
        r.out += entering ? "<em>" : "</em>";
        break;
    case CMARK_NODE_STRONG:
        r.out += entering ? "<strong>" : "</strong>";
        break;
    case CMARK_NODE_LINK: {
        if (!entering) {
            if (r.links_shown.back().shown)
                r.out += "</a>";
            r.autolink_depth -= r.links_shown.back().autolink;
            r.links_shown.pop_back();
            break;
        }
        std::string_view url = cmark_node_get_url(node) ? cmark_node_get_url(node) : "";
        // A link whose one text is its URL, as autolinks are: no emoji in it.
        cmark_node *only = cmark_node_first_child(node);
        std::string_view shown_text = only != nullptr && only == cmark_node_last_child(node) &&
                                              cmark_node_get_type(only) == CMARK_NODE_TEXT
                                          ? literal(only) : std::string_view();
        bool autolink = !shown_text.empty() && url.ends_with(shown_text);
        bool shown = safe_link_target(url);
        if (shown) {
            r.out += "<a href=\"" + html_escape(url) + "\"";
            std::string_view title = cmark_node_get_title(node) ? cmark_node_get_title(node) : "";
            if (!title.empty())
                r.out += " title=\"" + html_escape(title) + "\"";
            r.out += ">";
        }
        r.links_shown.push_back({shown, autolink});
        r.autolink_depth += autolink;
        break;
    }
    case CMARK_NODE_IMAGE: {
        std::string_view src = cmark_node_get_url(node) ? cmark_node_get_url(node) : "";
        std::string alt = html_escape(plain_text(node));
        // An image whose source is refused shows its alt text instead.
        if (safe_link_target(src)) {
            r.out += "<img src=\"" + html_escape(src) + "\" alt=\"" + alt + "\"";
            std::string_view title = cmark_node_get_title(node) ? cmark_node_get_title(node) : "";
            if (!title.empty())
                r.out += " title=\"" + html_escape(title) + "\"";
            r.out += ">";
        } else {
            r.out += "<span class=\"image\">" + alt + "</span>";
        }
        return false;
    }
    case CMARK_NODE_FOOTNOTE_REFERENCE: {
        std::string number(literal(node));
        r.out += "<sup class=\"footnote-ref\"><a href=\"#" + html_escape(footnote_id(r, number)) + "\" id=\"" +
                 html_escape(reference_id(r, number, node->footnote.ref_ix)) + "\" data-footnote-ref>" +
                 html_escape(number) + "</a></sup>";
        break;
    }
    default:
        if (is_extension(node, "strikethrough")) {
            r.out += entering ? "<del>" : "</del>";
        } else if (is_extension(node, "table")) {
            // The header row opens the body; a table of no other rows shuts it unused.
            constexpr std::string_view empty_body = "<tbody>\n";
            if (entering)
                r.out += "<table>\n";
            else if (r.out.ends_with(empty_body))
                r.out.replace(r.out.size() - empty_body.size(), empty_body.size(), "</table>\n");
            else
                r.out += "</tbody>\n</table>\n";
        } else if (is_extension(node, "table_header") || is_extension(node, "table_row")) {
            bool header = cmark_gfm_extensions_get_table_row_is_header(node);
            if (entering)
                r.out += header ? "<thead>\n<tr>" : "<tr>";
            else
                r.out += header ? "</tr>\n</thead>\n<tbody>\n" : "</tr>\n";
        } else if (is_extension(node, "table_cell")) {
            cmark_node *row = cmark_node_parent(node);
            bool header = cmark_gfm_extensions_get_table_row_is_header(row);
            if (!entering) {
                r.out += header ? "</th>" : "</td>";
                break;
            }
            size_t column = 0;
            for (cmark_node *before = cmark_node_previous(node); before != nullptr; before = cmark_node_previous(before))
                column++;
            cmark_node *table = cmark_node_parent(row);
            uint8_t *aligns = cmark_gfm_extensions_get_table_alignments(table);
            uint8_t align = aligns != nullptr && column < cmark_gfm_extensions_get_table_columns(table)
                                ? aligns[column] : 0;
            (r.out += header ? "<th" : "<td") += align_class(align);
            r.out += ">";
        }
        break;
    }
    return true;
}

using document_ptr = std::unique_ptr<cmark_node, void (*)(cmark_node *)>;

document_ptr parse(std::string_view text)
{
    register_extensions();
    std::unique_ptr<cmark_parser, void (*)(cmark_parser *)> parser(
        cmark_parser_new(CMARK_OPT_FOOTNOTES | CMARK_OPT_VALIDATE_UTF8), cmark_parser_free);
    for (const char *name : {"table", "strikethrough", "autolink", "tasklist"})
        if (cmark_syntax_extension *extension = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser.get(), extension);
    cmark_parser_attach_syntax_extension(parser.get(), math_extension());
    cmark_parser_feed(parser.get(), text.data(), text.size());
    return document_ptr(cmark_parser_finish(parser.get()), cmark_node_free);
}

} // namespace

std::string render_markdown(std::string_view text, const page_exists_fn &page_exists)
{
    render_options options;
    options.take_title = false;
    return render_page(text, page_exists, options).html;
}

namespace {

// Section edit links only where each heading is one of the text's sections
// (sections.h) and no raw HTML is passed on: else a link could name the
// wrong bytes.
bool section_links_fit(cmark_node *document, std::string_view text)
{
    size_t headings = 0;
    bool html = false;
    cmark_iter *iter = cmark_iter_new(document);
    for (cmark_event_type event; (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
        if (event != CMARK_EVENT_ENTER)
            continue;
        cmark_node_type type = cmark_node_get_type(cmark_iter_get_node(iter));
        headings += type == CMARK_NODE_HEADING;
        html = html || type == CMARK_NODE_HTML_BLOCK || type == CMARK_NODE_HTML_INLINE;
    }
    cmark_iter_free(iter);
    return !html && headings == page_sections(text).size();
}

} // namespace

rendered_page render_page(std::string_view text, const page_exists_fn &page_exists, const render_options &options)
{
    renderer r{.out = {}, .page_exists = page_exists, .options = options};
    for (const char *id : view_ids)
        r.ids.insert(id);
    document_ptr document = parse(text);
    if (!document) {
        rendered_page plain;
        plain.html = "<pre>" + html_escape(text) + "</pre>\n";
        return plain;
    }
    cmark_consolidate_text_nodes(document.get());
    prepare(r, document.get());
    if (!options.section_edit_href.empty())
        r.section_links = section_links_fit(document.get(), text);
    r.out.reserve(text.size() + text.size() / 4 + 64);
    // A top-level block ends where the next begins (a leaf has no exit).
    auto block_ends = [&r] {
        if (r.block_has_html) {
            r.html_from = std::min(r.html_from, r.block_start);
            r.html_to = r.out.size();
        }
        r.block_start = r.out.size();
        r.block_has_html = false;
    };
    cmark_iter *iter = cmark_iter_new(document.get());
    for (cmark_event_type event; (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
        cmark_node *node = cmark_iter_get_node(iter);
        if (event == CMARK_EVENT_ENTER && cmark_node_parent(node) == document.get())
            block_ends();
        if (!render_node(r, node, event == CMARK_EVENT_ENTER))
            cmark_iter_reset(iter, node, CMARK_EVENT_EXIT);
    }
    cmark_iter_free(iter);
    block_ends();
    if (r.raw_html && r.html_from < r.html_to) {
        // Blocks before the first raw HTML and after the last are the
        // renderer's alone; a tag left open is closed where the part ends.
        std::string checked = sanitize_html(std::string_view(r.out).substr(r.html_from, r.html_to - r.html_from),
                                            r.issued_ids);
        r.out.replace(r.html_from, r.html_to - r.html_from, checked);
    }
    r.page.html = std::move(r.out);
    return std::move(r.page);
}

bool holds_math(std::string_view html)
{
    return html.find("class=\"math-inline\"") != std::string_view::npos ||
           html.find("class=\"math-display\"") != std::string_view::npos;
}

bool holds_diagram(std::string_view html)
{
    return html.find("class=\"mermaid-source\"") != std::string_view::npos;
}

std::string heading_slug(std::string_view text)
{
    // GitHub's rule: lower case; letters, marks, digits, connectors ("_"),
    // hyphens and spaces kept, each space a hyphen; everything else dropped.
    std::string slug;
    auto bytes = reinterpret_cast<const utf8proc_uint8_t *>(text.data());
    utf8proc_ssize_t at = 0, size = static_cast<utf8proc_ssize_t>(text.size());
    while (at < size) {
        utf8proc_int32_t code = 0;
        utf8proc_ssize_t step = utf8proc_iterate(bytes + at, size - at, &code);
        if (step <= 0) {
            at++;
            continue;
        }
        at += step;
        utf8proc_category_t category = utf8proc_category(code);
        bool word = (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_NO) ||
                    category == UTF8PROC_CATEGORY_PC;
        if (code == ' ' || code == '-') {
            slug += '-';
            continue;
        }
        if (!word)
            continue;
        utf8proc_uint8_t encoded[4];
        utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_tolower(code), encoded);
        slug.append(reinterpret_cast<const char *>(encoded), static_cast<size_t>(n));
    }
    return slug.empty() ? "section" : slug;
}

bool safe_link_target(std::string_view target)
{
    // Browsers drop leading and trailing blanks and controls, and tabs and
    // line breaks anywhere, before they read the scheme.
    std::string cleaned;
    for (char c : target)
        if (c != '\t' && c != '\n' && c != '\r')
            cleaned.push_back(c);
    size_t first = 0;
    while (first < cleaned.size() && static_cast<unsigned char>(cleaned[first]) <= 0x20)
        first++;
    std::string_view url = std::string_view(cleaned).substr(first);
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || url.find_first_of("/?#") < colon)
        return true;
    std::string scheme;
    for (char c : url.substr(0, colon))
        scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

std::string page_url(std::string_view title)
{
    return "/wiki/" + percent_encode(title, true);
}

std::string edit_url(std::string_view title)
{
    return "/edit/" + percent_encode(title, true);
}

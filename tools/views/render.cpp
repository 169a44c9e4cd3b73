#include "render.h"

#include "sections.h"

#include "decode.h"
#include "highlight.h"
#include "escape.h"

#include <md4c.h>
#include <utf8proc.h>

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

struct renderer {
    std::string out;
    const page_exists_fn &page_exists;
    const render_options &options;
    int image_depth = 0;           // inside an image, text becomes its alt text
    std::vector<bool> links_shown{}; // per open link: whether an <a> was written
    int depth = 0;                 // how many blocks are open, the document included
    int top_blocks = 0;            // blocks seen directly in the document
    // The heading being read: where its open tag goes, and its plain text.
    bool in_heading = false;
    bool title_heading = false;    // it is the page's leading level-1 heading
    size_t heading_start = 0;
    std::string heading_text{};
    // A fenced block with a language: its code, highlighted when it ends.
    bool in_code = false;
    std::string code_language{};
    std::string code{};
    size_t highlight_left = highlight_page_bytes; // what the page's later blocks may still highlight
    std::set<std::string> ids{};   // taken so far
    rendered_page page{};
    int headings_seen = 0;         // the title's included: the next heading's section number
    std::vector<std::pair<size_t, size_t>> section_links{}; // where each a.section-edit was written
};

// The slug made unique with "-1", "-2", ... as the page's others require.
std::string unique_id(renderer &r, const std::string &text)
{
    std::string base = r.options.id_prefix + heading_slug(text);
    std::string id = base;
    for (int n = 1; r.ids.count(id) > 0; n++)
        id = base + "-" + std::to_string(n);
    r.ids.insert(id);
    return id;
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

void append_code_point(std::string *out, unsigned code)
{
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        code = 0xFFFD;
    if (code < 0x80) {
        out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (code >> 6)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (code >> 12)));
        out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (code >> 18)));
        out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// An entity as md4c found it ("&amp;", "&#106;", "&#x6A;"), decoded. Named
// entities beyond the common few stay as written, and are then escaped, so
// what is checked is exactly what the browser will see.
void append_entity(std::string *out, std::string_view entity)
{
    if (entity.size() > 3 && entity[1] == '#') {
        bool hex = entity[2] == 'x' || entity[2] == 'X';
        unsigned code = 0;
        for (char c : entity.substr(hex ? 3 : 2, entity.size() - (hex ? 4 : 3))) {
            unsigned digit = c >= '0' && c <= '9' ? unsigned(c - '0')
                             : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                             : unsigned(c - 'A' + 10);
            code = code * (hex ? 16 : 10) + digit;
            if (code > 0x10FFFF)
                code = 0x110000;
        }
        append_code_point(out, code);
        return;
    }
    static const struct {
        std::string_view name;
        std::string_view text;
    } named[] = {{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&nbsp;", "\xC2\xA0"}};
    for (const auto &row : named)
        if (entity == row.name) {
            out->append(row.text);
            return;
        }
    out->append(entity);
}

std::string attribute_text(const MD_ATTRIBUTE &attribute)
{
    std::string text;
    if (attribute.text == nullptr)
        return text;
    for (size_t i = 0; attribute.substr_offsets[i] < attribute.size; i++) {
        std::string_view part(attribute.text + attribute.substr_offsets[i],
                              attribute.substr_offsets[i + 1] - attribute.substr_offsets[i]);
        switch (attribute.substr_types[i]) {
        case MD_TEXT_ENTITY:
            append_entity(&text, part);
            break;
        case MD_TEXT_NULLCHAR:
            text += "\xEF\xBF\xBD";
            break;
        default:
            text.append(part);
        }
    }
    return text;
}

void open_tag(renderer &r, const char *tag) { (r.out += '<') += tag, r.out += '>'; }
void close_tag(renderer &r, const char *tag) { (r.out += "</") += tag, r.out += '>'; }

const char *align_style(MD_ALIGN align)
{
    switch (align) {
    case MD_ALIGN_LEFT:
        return " class=\"left\"";
    case MD_ALIGN_CENTER:
        return " class=\"center\"";
    case MD_ALIGN_RIGHT:
        return " class=\"right\"";
    default:
        return "";
    }
}

int enter_block(MD_BLOCKTYPE type, void *detail, void *userdata)
{
    renderer &r = *static_cast<renderer *>(userdata);
    r.depth++;
    switch (type) {
    case MD_BLOCK_DOC:
        break;
    case MD_BLOCK_QUOTE:
        r.out += "<blockquote>\n";
        break;
    case MD_BLOCK_UL:
        r.out += "<ul>\n";
        break;
    case MD_BLOCK_OL: {
        unsigned start = static_cast<MD_BLOCK_OL_DETAIL *>(detail)->start;
        r.out += start == 1 ? "<ol>\n" : "<ol start=\"" + std::to_string(start) + "\">\n";
        break;
    }
    case MD_BLOCK_LI: {
        auto *li = static_cast<MD_BLOCK_LI_DETAIL *>(detail);
        if (li->is_task)
            r.out += li->task_mark == ' ' ? "<li class=\"task\"><input type=\"checkbox\" disabled> "
                                          : "<li class=\"task\"><input type=\"checkbox\" checked disabled> ";
        else
            r.out += "<li>";
        break;
    }
    case MD_BLOCK_HR:
        r.out += "<hr>\n";
        break;
    case MD_BLOCK_H:
        // The open tag is written when the heading ends and its id is known.
        r.in_heading = true;
        r.title_heading = r.options.take_title && static_cast<MD_BLOCK_H_DETAIL *>(detail)->level == 1 &&
                          r.depth == 2 && r.top_blocks == 0;
        r.heading_start = r.out.size();
        r.heading_text.clear();
        break;
    case MD_BLOCK_CODE: {
        std::string lang = attribute_text(static_cast<MD_BLOCK_CODE_DETAIL *>(detail)->lang);
        r.out += lang.empty() ? "<pre><code>" : "<pre><code class=\"language-" + html_escape(lang) + "\">";
        r.in_code = !lang.empty();
        r.code_language = lang;
        r.code.clear();
        break;
    }
    case MD_BLOCK_HTML:
        break;
    case MD_BLOCK_P:
        r.out += "<p>";
        break;
    case MD_BLOCK_TABLE:
        r.out += "<table>\n";
        break;
    case MD_BLOCK_THEAD:
        r.out += "<thead>\n";
        break;
    case MD_BLOCK_TBODY:
        r.out += "<tbody>\n";
        break;
    case MD_BLOCK_TR:
        r.out += "<tr>";
        break;
    case MD_BLOCK_TH:
        (r.out += "<th") += align_style(static_cast<MD_BLOCK_TD_DETAIL *>(detail)->align), r.out += ">";
        break;
    case MD_BLOCK_TD:
        (r.out += "<td") += align_style(static_cast<MD_BLOCK_TD_DETAIL *>(detail)->align), r.out += ">";
        break;
    }
    return 0;
}

int leave_block(MD_BLOCKTYPE type, void *detail, void *userdata)
{
    renderer &r = *static_cast<renderer *>(userdata);
    if (--r.depth == 1)
        r.top_blocks++;
    switch (type) {
    case MD_BLOCK_DOC:
    case MD_BLOCK_HR:
    case MD_BLOCK_HTML:
        break;
    case MD_BLOCK_QUOTE:
        r.out += "</blockquote>\n";
        break;
    case MD_BLOCK_UL:
        r.out += "</ul>\n";
        break;
    case MD_BLOCK_OL:
        r.out += "</ol>\n";
        break;
    case MD_BLOCK_LI:
        r.out += "</li>\n";
        break;
    case MD_BLOCK_H: {
        r.in_heading = false;
        r.headings_seen++;
        if (r.title_heading) {
            r.page.title = r.heading_text;
            r.out.resize(r.heading_start);
            break;
        }
        int level = static_cast<MD_BLOCK_H_DETAIL *>(detail)->level;
        std::string tag = "h" + std::to_string(level);
        std::string id = html_escape(unique_id(r, r.heading_text));
        std::string opening = "<";
        ((opening += tag) += " id=\"") += id;
        opening += "\">";
        r.out.insert(r.heading_start, opening);
        r.out += " <a class=\"anchor\" href=\"#" + id + "\" aria-label=\"Link to this section\">#</a>";
        if (!r.options.section_edit_href.empty()) {
            std::string edit = " <a class=\"section-edit\" href=\"" +
                               html_escape(r.options.section_edit_href + std::to_string(r.headings_seen - 1)) +
                               "\" aria-label=\"Edit the section " + html_escape(r.heading_text) + "\">edit</a>";
            r.section_links.emplace_back(r.out.size(), edit.size());
            r.out += edit;
        }
        r.out += "</" + tag + ">\n";
        r.page.headings.push_back({level, r.heading_text, id});
        break;
    }
    case MD_BLOCK_CODE:
        if (r.in_code) {
            std::string highlighted;
            bool coloured = r.code.size() <= r.highlight_left && highlight_code(r.code_language, r.code, &highlighted);
            if (coloured)
                r.highlight_left -= r.code.size();
            r.out += coloured ? highlighted : html_escape(r.code);
            r.in_code = false;
        }
        r.out += "</code></pre>\n";
        break;
    case MD_BLOCK_P:
        r.out += "</p>\n";
        break;
    case MD_BLOCK_TABLE:
        r.out += "</table>\n";
        break;
    case MD_BLOCK_THEAD:
        r.out += "</thead>\n";
        break;
    case MD_BLOCK_TBODY:
        r.out += "</tbody>\n";
        break;
    case MD_BLOCK_TR:
        r.out += "</tr>\n";
        break;
    case MD_BLOCK_TH:
        r.out += "</th>";
        break;
    case MD_BLOCK_TD:
        r.out += "</td>";
        break;
    }
    return 0;
}

int enter_span(MD_SPANTYPE type, void *detail, void *userdata)
{
    renderer &r = *static_cast<renderer *>(userdata);
    if (r.image_depth > 0) {
        // Nothing but text inside an image's alt text.
        if (type == MD_SPAN_IMG)
            r.image_depth++;
        return 0;
    }
    switch (type) {
    case MD_SPAN_EM:
        open_tag(r, "em");
        break;
    case MD_SPAN_STRONG:
        open_tag(r, "strong");
        break;
    case MD_SPAN_U:
        open_tag(r, "u");
        break;
    case MD_SPAN_DEL:
        open_tag(r, "del");
        break;
    case MD_SPAN_CODE:
        open_tag(r, "code");
        break;
    case MD_SPAN_LATEXMATH:
    case MD_SPAN_LATEXMATH_DISPLAY:
        break;
    case MD_SPAN_A: {
        auto *a = static_cast<MD_SPAN_A_DETAIL *>(detail);
        std::string href = attribute_text(a->href);
        bool shown = safe_link_target(href);
        if (shown) {
            r.out += "<a href=\"" + html_escape(href) + "\"";
            std::string title = attribute_text(a->title);
            if (!title.empty())
                r.out += " title=\"" + html_escape(title) + "\"";
            r.out += ">";
        }
        r.links_shown.push_back(shown);
        break;
    }
    case MD_SPAN_WIKILINK: {
        std::string target = attribute_text(static_cast<MD_SPAN_WIKILINK_DETAIL *>(detail)->target);
        target = nearest_page(r, target);
        // A link finds a page by its exact bytes; else it names one in NFC.
        if (!(r.page_exists && title_problem(target) == nullptr && r.page_exists(target)))
            target = typed_title(target);
        bool valid = title_problem(target) == nullptr;
        bool exists = valid && r.page_exists && r.page_exists(target);
        std::string moved = valid && !exists && r.options.moved_to ? r.options.moved_to(target) : std::string();
        if (exists)
            r.out += "<a class=\"wikilink\" href=\"" + html_escape(page_url(target)) + "\">";
        else if (!moved.empty())
            r.out += "<a class=\"wikilink\" href=\"" + html_escape(page_url(moved)) + "\">";
        else if (valid)
            r.out += "<a class=\"wikilink missing\" href=\"" + html_escape(edit_url(target)) + "\">";
        else
            r.out += "<a class=\"wikilink missing\">";
        break;
    }
    case MD_SPAN_IMG: {
        auto *img = static_cast<MD_SPAN_IMG_DETAIL *>(detail);
        std::string src = attribute_text(img->src);
        // An image whose source is refused shows its alt text instead.
        if (safe_link_target(src))
            r.out += "<img src=\"" + html_escape(src) + "\" alt=\"";
        else
            r.out += "<span class=\"image\">";
        r.image_depth = 1;
        break;
    }
    }
    return 0;
}

int leave_span(MD_SPANTYPE type, void *detail, void *userdata)
{
    renderer &r = *static_cast<renderer *>(userdata);
    if (r.image_depth > 0) {
        if (type == MD_SPAN_IMG && --r.image_depth == 0) {
            auto *img = static_cast<MD_SPAN_IMG_DETAIL *>(detail);
            if (safe_link_target(attribute_text(img->src))) {
                std::string title = attribute_text(img->title);
                r.out += "\"";
                if (!title.empty())
                    r.out += " title=\"" + html_escape(title) + "\"";
                r.out += ">";
            } else {
                r.out += "</span>";
            }
        }
        return 0;
    }
    switch (type) {
    case MD_SPAN_EM:
        close_tag(r, "em");
        break;
    case MD_SPAN_STRONG:
        close_tag(r, "strong");
        break;
    case MD_SPAN_U:
        close_tag(r, "u");
        break;
    case MD_SPAN_DEL:
        close_tag(r, "del");
        break;
    case MD_SPAN_CODE:
        close_tag(r, "code");
        break;
    case MD_SPAN_LATEXMATH:
    case MD_SPAN_LATEXMATH_DISPLAY:
    case MD_SPAN_IMG:
        break;
    case MD_SPAN_A:
        if (!r.links_shown.empty()) {
            if (r.links_shown.back())
                close_tag(r, "a");
            r.links_shown.pop_back();
        }
        break;
    case MD_SPAN_WIKILINK:
        close_tag(r, "a");
        break;
    }
    return 0;
}

int text(MD_TEXTTYPE type, const MD_CHAR *data, MD_SIZE size, void *userdata)
{
    renderer &r = *static_cast<renderer *>(userdata);
    std::string_view part(data, size);
    if (r.in_code) {
        if (type == MD_TEXT_NULLCHAR)
            r.code += "\xEF\xBF\xBD";
        else
            r.code.append(part);
        return 0;
    }
    if (r.in_heading) {
        if (type == MD_TEXT_ENTITY)
            append_entity(&r.heading_text, part);
        else if (type == MD_TEXT_NULLCHAR)
            r.heading_text += "\xEF\xBF\xBD";
        else if (type == MD_TEXT_BR || type == MD_TEXT_SOFTBR)
            r.heading_text += ' ';
        else
            r.heading_text.append(part);
    }
    switch (type) {
    case MD_TEXT_NULLCHAR:
        r.out += "\xEF\xBF\xBD";
        break;
    case MD_TEXT_BR:
        r.out += r.image_depth > 0 ? " " : "<br>\n";
        break;
    case MD_TEXT_SOFTBR:
        r.out += r.image_depth > 0 ? " " : "\n";
        break;
    case MD_TEXT_ENTITY: {
        std::string decoded;
        append_entity(&decoded, part);
        r.out += html_escape(decoded);
        break;
    }
    default:
        // Normal text, code, and (should any reach here) raw HTML: all escaped.
        r.out += html_escape(part);
    }
    return 0;
}

} // namespace

std::string render_markdown(std::string_view text, const page_exists_fn &page_exists)
{
    render_options options;
    options.take_title = false;
    return render_page(text, page_exists, options).html;
}

rendered_page render_page(std::string_view text, const page_exists_fn &page_exists, const render_options &options)
{
    renderer r{.out = {}, .page_exists = page_exists, .options = options};
    for (const char *id : view_ids)
        r.ids.insert(id);
    r.out.reserve(text.size() + text.size() / 4 + 64);
    MD_PARSER parser{};
    parser.flags = MD_DIALECT_GITHUB | MD_FLAG_WIKILINKS | MD_FLAG_NOHTML;
    parser.enter_block = enter_block;
    parser.leave_block = leave_block;
    parser.enter_span = enter_span;
    parser.leave_span = leave_span;
    parser.text = ::text;
    if (md_parse(text.data(), static_cast<MD_SIZE>(text.size()), &parser, &r) != 0) {
        rendered_page plain;
        plain.html = "<pre>" + html_escape(text) + "</pre>\n";
        return plain;
    }
    if (!r.section_links.empty() && page_sections(text).size() != static_cast<size_t>(r.headings_seen))
        for (auto link = r.section_links.rbegin(); link != r.section_links.rend(); ++link)
            r.out.erase(link->first, link->second);
    r.page.html = std::move(r.out);
    return std::move(r.page);
}

std::string heading_slug(std::string_view text)
{
    constexpr size_t longest = 80;
    std::string slug;
    bool hyphen = false;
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
        bool word = (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_ND) ||
                    category == UTF8PROC_CATEGORY_NL || category == UTF8PROC_CATEGORY_NO || code == '_';
        if (!word) {
            hyphen = hyphen || code == ' ' || code == '-' || code == '\t' || category == UTF8PROC_CATEGORY_ZS;
            continue;
        }
        utf8proc_uint8_t encoded[4];
        utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_tolower(code), encoded);
        if (slug.size() + n + 1 > longest)
            break;
        if (hyphen && !slug.empty())
            slug += '-';
        hyphen = false;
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

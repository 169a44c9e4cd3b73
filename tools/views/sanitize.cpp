#include "sanitize.h"

#include "escape.h"
#include "render.h"

#include <gumbo.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

enum class url_kind { none, link, image };

struct attribute_rule {
    const char *name;
    url_kind url = url_kind::none;
};

struct element_rule {
    std::string_view name;
    std::vector<attribute_rule> attributes;
};

// Every element either the renderer writes or a page may write as raw
// HTML, with the attributes each may keep beside class and id.
const std::vector<element_rule> &element_rules()
{
    static const std::vector<element_rule> rules = [] {
        std::vector<element_rule> list;
        for (std::string_view plain :
             {"p", "br", "hr", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote", "ul", "li", "pre", "code", "span",
              "div", "em", "strong", "b", "i", "s", "strike", "del", "ins", "sup", "sub", "kbd", "samp", "var",
              "tt", "mark", "small", "cite", "dfn", "ruby", "rt", "rp", "wbr", "summary", "dl", "dt", "dd",
              "picture", "figure", "figcaption", "caption", "section", "q"})
            list.push_back({plain, {}});
        list.push_back({"a", {{"href", url_kind::link}, {"title"}, {"aria-label"}, {"data-footnote-ref"},
                              {"data-footnote-backref"}}});
        list.push_back({"img", {{"src", url_kind::image}, {"alt"}, {"title"}, {"width"}, {"height"}}});
        list.push_back({"source", {{"srcset", url_kind::image}, {"media"}, {"type"}, {"width"}, {"height"}}});
        list.push_back({"abbr", {{"title"}}});
        list.push_back({"details", {{"open"}}});
        list.push_back({"ol", {{"start"}}});
        list.push_back({"input", {{"type"}, {"checked"}, {"disabled"}}});
        for (std::string_view part : {"table", "thead", "tbody", "tfoot", "tr", "colgroup", "col"})
            list.push_back({part, {{"align"}}});
        for (std::string_view cell : {"th", "td"})
            list.push_back({cell, {{"align"}, {"colspan"}, {"rowspan"}}});
        return list;
    }();
    return rules;
}

// An element's name in lower case; gumbo knows some (picture, source)
// only by the text of their tag.
std::string element_name(const GumboElement &element)
{
    if (element.tag != GUMBO_TAG_UNKNOWN)
        return gumbo_normalized_tagname(element.tag);
    GumboStringPiece name = element.original_tag;
    if (name.data == nullptr || name.length == 0)
        return "";
    gumbo_tag_from_original_text(&name);
    std::string lowered(name.data, name.length);
    for (char &c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lowered;
}

const element_rule *rule_for(std::string_view name)
{
    for (const element_rule &rule : element_rules())
        if (rule.name == name)
            return &rule;
    return nullptr;
}

bool is_void(std::string_view name)
{
    return name == "br" || name == "hr" || name == "img" || name == "input" || name == "source" || name == "wbr" ||
           name == "col";
}

// The class names the renderer and the stylesheet use; a raw class outside
// them is dropped.
bool known_class(std::string_view name)
{
    static const char *const names[] = {
        "anchor", "wikilink", "missing", "task", "image", "left", "center", "right", "footnotes", "footnote-ref",
        "footnote-backref", "math-inline", "math-display", "mermaid-source", "markdown-alert", "markdown-alert-title",
        "markdown-alert-note", "markdown-alert-tip", "markdown-alert-important", "markdown-alert-warning",
        "markdown-alert-caution", "emoji",
    };
    for (const char *known : names)
        if (name == known)
            return true;
    return name.starts_with("hl-") || name.starts_with("language-");
}

bool digits(std::string_view value)
{
    if (value.empty() || value.size() > 6)
        return false;
    for (char c : value)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool safe_image_source(std::string_view url)
{
    return safe_link_target(url) && !lower(url).starts_with("mailto:");
}

// srcset: candidates split by commas, each a URL and an optional size.
bool safe_srcset(std::string_view value)
{
    while (!value.empty()) {
        size_t comma = value.find(',');
        std::string_view candidate = value.substr(0, comma);
        size_t first = candidate.find_first_not_of(" \t\n\r\f");
        if (first != std::string_view::npos) {
            candidate = candidate.substr(first);
            if (!safe_image_source(candidate.substr(0, candidate.find_first_of(" \t\n\r\f"))))
                return false;
        }
        if (comma == std::string_view::npos)
            break;
        value = value.substr(comma + 1);
    }
    return true;
}

struct writer {
    std::string out;
    const std::set<std::string> &issued_ids;
    std::set<std::string> used_ids{};
};

// The value an attribute keeps, or false when it is dropped.
bool kept_value(writer &w, std::string_view tag, const element_rule &rule, const GumboAttribute &attribute, std::string *value)
{
    std::string_view name = attribute.name;
    *value = attribute.value;
    if (name == "id") {
        if (w.issued_ids.count(*value) == 0 || !w.used_ids.insert(*value).second)
            return false;
        return true;
    }
    if (name == "class") {
        std::string kept;
        std::string_view rest = *value;
        while (!rest.empty()) {
            size_t blank = rest.find_first_of(" \t\n\r\f");
            std::string_view token = rest.substr(0, blank);
            if (!token.empty() && known_class(token))
                (kept.empty() ? kept : kept += ' ') += token;
            rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
        }
        *value = kept;
        return !kept.empty();
    }
    for (const attribute_rule &allowed : rule.attributes) {
        if (name != allowed.name)
            continue;
        switch (allowed.url) {
        case url_kind::link:
            return safe_link_target(*value);
        case url_kind::image:
            return tag == "source" ? safe_srcset(*value) : safe_image_source(*value);
        case url_kind::none:
            break;
        }
        if (name == "width" || name == "height" || name == "start" || name == "colspan" || name == "rowspan")
            return digits(*value);
        if (name == "align") {
            std::string align = lower(*value);
            return align == "left" || align == "center" || align == "right" || align == "justify";
        }
        if (name == "type" && tag == "input")
            return lower(*value) == "checkbox";
        return true;
    }
    return false;
}

void write_escaped_piece(writer &w, const GumboStringPiece &piece)
{
    if (piece.data != nullptr && piece.length > 0)
        w.out += html_escape(std::string_view(piece.data, piece.length));
}

// The element's name when it is kept, else "".
std::string allowed_element(const GumboNode *node)
{
    const GumboElement &element = node->v.element;
    std::string name = element_name(element);
    bool kept = node->type == GUMBO_NODE_ELEMENT && element.tag_namespace == GUMBO_NAMESPACE_HTML &&
                rule_for(name) != nullptr;
    if (kept && name == "input") {
        // A checkbox of a task list, nothing else a form could use.
        const GumboAttribute *type = gumbo_get_attribute(&element.attributes, "type");
        kept = type != nullptr && lower(type->value) == "checkbox";
    }
    if (!kept)
        name.clear();
    return name;
}

void write_start(writer &w, const GumboNode *node, const std::string &name)
{
    const GumboElement &element = node->v.element;
    const element_rule &rule = *rule_for(name);
    (w.out += '<') += name;
    bool disabled = false;
    for (unsigned i = 0; i < element.attributes.length; i++) {
        const auto &attribute = *static_cast<const GumboAttribute *>(element.attributes.data[i]);
        std::string value;
        if (!kept_value(w, name, rule, attribute, &value))
            continue;
        disabled = disabled || std::strcmp(attribute.name, "disabled") == 0;
        ((w.out += ' ') += attribute.name) += "=\"";
        (w.out += html_escape(value)) += '"';
    }
    if (name == "input" && !disabled)
        w.out += " disabled";
    w.out += '>';
}

// Written without recursion: raw HTML may nest as deep as it likes.
void write_children(writer &w, const GumboNode *root)
{
    struct frame {
        const GumboNode *node;
        unsigned next;
        std::string name; // "" when the element is shown as text
    };
    std::vector<frame> stack{{root, 0, ""}};
    while (!stack.empty()) {
        frame &top = stack.back();
        const GumboVector &children = top.node->v.element.children;
        if (top.next == children.length) {
            if (stack.size() > 1) {
                const GumboElement &element = top.node->v.element;
                if (top.name.empty())
                    write_escaped_piece(w, element.original_end_tag);
                else if (!is_void(top.name))
                    ((w.out += "</") += top.name) += '>';
            }
            stack.pop_back();
            continue;
        }
        const auto *child = static_cast<const GumboNode *>(children.data[top.next++]);
        switch (child->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
            w.out += html_escape(child->v.text.text);
            break;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
            std::string name = allowed_element(child);
            if (!name.empty())
                write_start(w, child, name);
            else
                write_escaped_piece(w, child->v.element.original_tag);
            stack.push_back({child, 0, std::move(name)});
            break;
        }
        case GUMBO_NODE_COMMENT:
        case GUMBO_NODE_DOCUMENT:
            break;
        }
    }
}

bool disallowed_tag_at(std::string_view raw, size_t at)
{
    // GitHub's list, and svg and math: shown as text anyway, they would
    // otherwise carry what follows into foreign content.
    static const std::string_view names[] = {"title",  "textarea", "style",  "xmp",       "iframe", "noembed",
                                             "noframes", "script", "plaintext", "svg",    "math"};
    size_t name_at = at + 1 + (at + 1 < raw.size() && raw[at + 1] == '/');
    for (std::string_view name : names) {
        if (raw.size() < name_at + name.size() || lower(raw.substr(name_at, name.size())) != name)
            continue;
        size_t after = name_at + name.size();
        if (after == raw.size() || std::strchr(" \t\n\r\f/>", raw[after]) != nullptr)
            return true;
    }
    return false;
}

} // namespace

std::string filter_disallowed_tags(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); i++) {
        if (raw[i] == '<' && disallowed_tag_at(raw, i))
            out += "&lt;";
        else
            out += raw[i];
    }
    return out;
}

std::string sanitize_html(std::string_view html, const std::set<std::string> &issued_ids)
{
    GumboOptions options = kGumboDefaultOptions;
    // Parsed as the inside of a <div>, where the page's body goes: nothing
    // can move into a <head>.
    options.fragment_context = GUMBO_TAG_DIV;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    options.max_errors = 0;
    std::unique_ptr<GumboOutput, void (*)(GumboOutput *)> parsed(
        gumbo_parse_with_options(&options, html.data(), html.size()),
        [](GumboOutput *output) { gumbo_destroy_output(&kGumboDefaultOptions, output); });
    writer w{.out = {}, .issued_ids = issued_ids};
    w.out.reserve(html.size() + html.size() / 8);
    if (parsed && parsed->root != nullptr && parsed->root->type == GUMBO_NODE_ELEMENT)
        write_children(w, parsed->root);
    return std::move(w.out);
}

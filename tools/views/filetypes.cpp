#include "filetypes.h"

#include "decode.h"

file_type type_of_file(std::string_view name)
{
    static const struct {
        std::string_view extension;
        file_type type;
    } allowed[] = {
        {".png", {"image/png", true, true}},
        {".jpg", {"image/jpeg", true, true}},
        {".jpeg", {"image/jpeg", true, true}},
        {".gif", {"image/gif", true, true}},
        {".webp", {"image/webp", true, true}},
        {".pdf", {"application/pdf", true, false}},
        {".txt", {"text/plain; charset=utf-8", true, false}},
    };
    size_t slash = name.rfind('/');
    std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    size_t dot = base.rfind('.');
    if (dot != std::string_view::npos && dot > 0) {
        std::string extension(base.substr(dot));
        for (char &c : extension)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c + 32);
        for (const auto &row : allowed)
            if (extension == row.extension)
                return row.type;
    }
    return {"application/octet-stream", false, false};
}

std::string file_url(std::string_view name)
{
    return "/files/" + percent_encode(name, true);
}

namespace {

// base without a final "-" and digits (count of them, or any count when
// count is 0); false when it does not end so.
bool strip_number(std::string_view *base, size_t count)
{
    size_t at = base->size();
    while (at > 0 && (*base)[at - 1] >= '0' && (*base)[at - 1] <= '9')
        at--;
    size_t digits = base->size() - at;
    if (digits == 0 || (count != 0 && digits != count) || at == 0 || (*base)[at - 1] != '-')
        return false;
    *base = base->substr(0, at - 1);
    return true;
}

} // namespace

std::string file_alt_text(std::string_view name)
{
    size_t slash = name.rfind('/');
    std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (size_t dot = base.rfind('.'); dot != std::string_view::npos)
        base = base.substr(0, dot);
    // The stamp of a pasted picture ("-20261222-174308"), after any number
    // a taken name was given ("-2"), is the upload's, not the picture's.
    std::string_view unnumbered = base;
    strip_number(&unnumbered, 0);
    for (std::string_view candidate : {base, unnumbered}) {
        std::string_view stamped = candidate;
        if (strip_number(&stamped, 6) && strip_number(&stamped, 8)) {
            base = stamped;
            break;
        }
    }
    std::string alt;
    for (char c : base)
        alt.push_back(c == '-' || c == '_' ? ' ' : c);
    if (alt.empty() || alt == "pasted")
        return "picture";
    return alt;
}

std::string file_markdown(std::string_view name)
{
    // The name is the link's text: brackets and backslashes would end or
    // change it. A picture's is its alt text.
    bool image = type_of_file(name).image;
    std::string shown = image ? file_alt_text(name) : std::string(name);
    std::string label;
    for (char c : shown) {
        if (c == '[' || c == ']' || c == '\\' || c == '*' || c == '_' || c == '`')
            label.push_back('\\');
        label.push_back(c);
    }
    return (image ? "![" : "[") + label + "](" + file_url(name) + ")";
}

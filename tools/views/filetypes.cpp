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

std::string file_markdown(std::string_view name)
{
    // The name is the link's text: brackets and backslashes would end or
    // change it.
    std::string label;
    for (char c : name) {
        if (c == '[' || c == ']' || c == '\\' || c == '*' || c == '_' || c == '`')
            label.push_back('\\');
        label.push_back(c);
    }
    return (type_of_file(name).image ? "![" : "[") + label + "](" + file_url(name) + ")";
}

#include "escape.h"

std::string html_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string html_attr(std::string_view name, std::string_view value)
{
    return " " + std::string(name) + "=\"" + html_escape(value) + "\"";
}

std::string html_link(std::string_view href, std::string_view text, std::string_view extra)
{
    return "<a" + html_attr("href", href) + std::string(extra) + ">" + html_escape(text) + "</a>";
}

std::string html_hidden(std::string_view name, std::string_view value)
{
    return "<input type=\"hidden\"" + html_attr("name", name) + html_attr("value", value) + ">";
}

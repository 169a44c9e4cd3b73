#include "message.h"

#include <strings.h>

namespace {

bool same_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

std::string http_request::get_header_value(std::string_view name, size_t i) const
{
    for (const auto &[key, value] : headers)
        if (same_name(key, name) && i-- == 0)
            return value;
    return {};
}

size_t http_request::get_header_value_count(std::string_view name) const
{
    size_t n = 0;
    for (const auto &field : headers)
        n += same_name(field.first, name);
    return n;
}

bool http_request::has_header(std::string_view name) const
{
    return get_header_value_count(name) > 0;
}

void http_response::set_header(std::string_view name, std::string_view value)
{
    headers.emplace_back(name, value);
}

void http_response::set_content(std::string text, std::string_view type)
{
    body = std::move(text);
    content_type = type;
}

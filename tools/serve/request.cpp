#include "request.h"

#include "html.h"

#include <strings.h>

namespace {

bool same_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The value of `key` among a header's "; key=value" parameters, quotes
// taken off; nullopt when absent.
std::optional<std::string> header_parameter(std::string_view header, std::string_view key)
{
    size_t at = header.find(';');
    while (at != std::string_view::npos) {
        std::string_view rest = header.substr(at + 1);
        size_t equals = rest.find('=');
        if (equals == std::string_view::npos)
            return std::nullopt;
        std::string_view name = trim(rest.substr(0, equals));
        rest = rest.substr(equals + 1);
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        std::string value;
        size_t used = 0;
        if (!rest.empty() && rest.front() == '"') {
            size_t i = 1;
            for (; i < rest.size() && rest[i] != '"'; i++) {
                if (rest[i] == '\\' && i + 1 < rest.size())
                    i++;
                value.push_back(rest[i]);
            }
            if (i >= rest.size())
                return std::nullopt;
            used = i + 1;
        } else {
            used = std::min(rest.find(';'), rest.size());
            value = std::string(trim(rest.substr(0, used)));
        }
        if (same_name(name, key))
            return value;
        size_t next = rest.find(';', used);
        at = next == std::string_view::npos ? next : next + (header.size() - rest.size());
    }
    return std::nullopt;
}

void set_token_cookie(request_state &rs)
{
    if (rs.new_token)
        rs.res.set_header("Set-Cookie", std::string(token_cookie) + "=" + rs.token + rs.site.cookie_attributes);
}

} // namespace

const char token_cookie[] = "lorvan_token";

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

bool parse_multipart(std::string_view content_type, std::string_view body, std::vector<form_part> *parts)
{
    parts->clear();
    std::optional<std::string> boundary = header_parameter(content_type, "boundary");
    if (!boundary || boundary->empty() || boundary->size() > 200)
        return false;
    std::string delimiter = "--" + *boundary;
    if (!body.starts_with(delimiter))
        return false;
    std::string between = "\r\n" + delimiter;
    size_t at = delimiter.size();
    for (;;) {
        std::string_view rest = body.substr(at);
        if (rest.starts_with("--"))
            return true;  // the closing delimiter; whatever follows is ignored
        if (!rest.starts_with("\r\n"))
            return false;
        at += 2;
        size_t head_end = body.find("\r\n\r\n", at);
        if (head_end == std::string_view::npos)
            return false;
        form_part part;
        bool named = false;
        std::string_view head = body.substr(at, head_end - at);
        while (!head.empty()) {
            size_t end = head.find("\r\n");
            std::string_view line = head.substr(0, end);
            head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
            size_t colon = line.find(':');
            if (colon == std::string_view::npos)
                return false;
            std::string_view name = trim(line.substr(0, colon));
            std::string_view value = trim(line.substr(colon + 1));
            if (same_name(name, "Content-Disposition")) {
                if (!same_name(value.substr(0, value.find(';')), "form-data"))
                    return false;
                std::optional<std::string> field = header_parameter(value, "name");
                if (!field)
                    return false;
                part.name = *field;
                part.filename = header_parameter(value, "filename").value_or("");
                named = true;
            } else if (same_name(name, "Content-Type")) {
                part.content_type = value;
            }
        }
        if (!named)
            return false;
        size_t content = head_end + 4;
        size_t end = body.find(between, content);
        if (end == std::string_view::npos)
            return false;
        part.content = body.substr(content, end - content);
        parts->push_back(std::move(part));
        at = end + between.size();
    }
}

std::string request_state::query_value(std::string_view name) const
{
    for (const auto &[key, value] : query)
        if (key == name)
            return value;
    return {};
}

std::string request_state::form_value(std::string_view name) const
{
    for (const auto &[key, value] : form)
        if (key == name)
            return value;
    return {};
}

bool request_state::has_form_value(std::string_view name) const
{
    for (const auto &field : form)
        if (field.first == name)
            return true;
    return false;
}

std::string cookie_value(const http_request &req, std::string_view name)
{
    for (size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; i++) {
        std::string header = req.get_header_value("Cookie", i);
        std::string_view rest = header;
        while (!rest.empty()) {
            size_t end = rest.find(';');
            std::string_view pair = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            while (!pair.empty() && pair.front() == ' ')
                pair.remove_prefix(1);
            size_t equals = pair.find('=');
            if (equals != std::string_view::npos && pair.substr(0, equals) == name)
                return std::string(pair.substr(equals + 1));
        }
    }
    return {};
}

void send_page(request_state &rs, int status, const std::string &heading, const std::string &body,
               const std::string &page_title, const std::string &notice)
{
    frame f;
    f.wiki_name = rs.site.wiki_name;
    f.heading = heading;
    f.page_title = page_title;
    f.banners = rs.site.banners;
    f.notice = notice;
    f.search_query = rs.req.path == "/search" ? rs.query_value("q") : std::string();
    if (rs.person)
        f.account = rs.person->name;
    f.token = rs.token;
    f.sign_in_link = rs.site.sign_in_link && rs.req.path != "/login";
    rs.res.status = status;
    rs.res.set_content(html_document(f, body), "text/html; charset=utf-8");
    set_token_cookie(rs);
}

void send_error(request_state &rs, int status, const std::string &message)
{
    const char *heading = status == 400   ? "Bad request"
                          : status == 403 ? "Not allowed"
                          : status == 404 ? "Not found"
                          : status == 405 ? "Not allowed here"
                          : status == 409 ? "Conflict"
                          : status == 412 ? "Changed meanwhile"
                          : status == 413 ? "Too large"
                                          : "Something went wrong";
    if (rs.req.path.starts_with("/api/")) {
        rs.res.status = status;
        rs.res.set_content(message + "\n", "text/plain; charset=utf-8");
        return;
    }
    send_page(rs, status, heading, view_error(status, message));
}

void send_redirect(request_state &rs, const std::string &location)
{
    rs.res.status = 303;
    rs.res.set_header("Location", location);
    set_token_cookie(rs);
}

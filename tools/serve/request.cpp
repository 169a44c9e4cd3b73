#include "request.h"

#include "errors.h"
#include "html.h"
#include "recovery.h"
#include "render.h"

#include <sodium.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <ctime>

namespace {

void set_token_cookie(request_state &rs)
{
    if (rs.new_token)
        rs.res.set_header("Set-Cookie", std::string(token_cookie) + "=" + rs.token + rs.site.cookie_attributes);
}

const char flash_cookie[] = "lorvan_flash";

// The flash as its cookie carries it: kind, title and the two revisions,
// one to a line.
std::string flash_text(const flash_note &note)
{
    return note.kind + "\n" + note.title + "\n" + note.rev + "\n" + note.undo;
}

std::optional<flash_note> flash_from(std::string_view text)
{
    flash_note note;
    std::string *fields[] = {&note.kind, &note.title, &note.rev, &note.undo};
    for (std::string *field : fields) {
        size_t end = text.find('\n');
        *field = std::string(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    if (!text.empty() || !flash_acceptable(note))
        return std::nullopt;
    return note;
}

// The flash this request brings, cleared so that a reload does not tell it
// again.
std::optional<flash_note> take_flash(request_state &rs)
{
    std::string hex = cookie_value(rs.req, flash_cookie);
    if (hex.empty())
        return std::nullopt;
    rs.res.set_header("Set-Cookie", std::string(flash_cookie) + "=" + rs.site.cookie_attributes + "; Max-Age=0");
    if (hex.size() > 4096)
        return std::nullopt;
    return flash_from(from_cookie_hex(hex));
}

} // namespace

const char token_cookie[] = "lorvan_token";

std::string to_cookie_hex(const std::string &text)
{
    std::string hex(text.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char *>(text.data()), text.size());
    hex.pop_back();
    return hex;
}

std::string from_cookie_hex(const std::string &hex)
{
    std::string text(hex.size() / 2, '\0');
    size_t len = 0;
    const char *end = nullptr;
    if (sodium_hex2bin(reinterpret_cast<unsigned char *>(text.data()), text.size(), hex.data(), hex.size(), nullptr,
                       &len, &end) != 0 ||
        end != hex.data() + hex.size())
        return "";
    text.resize(len);
    return text;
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
            // Without a further ';' find() gives npos, and substr() then takes all that is left.
            size_t end = rest.find(';');
            std::string_view pair = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            while (!pair.empty() && pair.front() == ' ')
                pair.remove_prefix(1);
            size_t equals = pair.find('=');
            // The first cookie of that name wins. Its value is everything after the first '=',
            // undecoded; a piece without '=' is passed over.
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
    f.heading = heading;
    f.page_title = page_title;
    f.notice = notice;
    send_view(rs, status, std::move(f), body);
}

void send_view(request_state &rs, int status, frame f, const std::string &body)
{
    f.wiki_name = rs.site.wiki_name;
    f.banners = rs.site.banners;
    if (rs.site.locks != nullptr)
        if (std::string leftover = leftover_locks(*rs.site.locks); !leftover.empty())
            f.banners.push_back(leftover);
    f.search_query = rs.req.path == "/search" ? rs.query_value("q") : std::string();
    if (rs.person)
        f.account = rs.person->name;
    f.token = rs.token;
    f.sign_in_link = rs.site.sign_in_link && rs.req.path != "/login";
    f.math = holds_math(body);
    f.diagrams = holds_diagram(body);
    if (status == 200)
        if (std::optional<flash_note> told = take_flash(rs))
            f.flash_html = flash_html(*told, rs.token);
    rs.res.status = status;
    rs.res.set_content(html_document(f, body), "text/html; charset=utf-8");
    set_token_cookie(rs);
}

namespace {
thread_local std::string t_last_error;
}

std::string last_error_message()
{
    return std::exchange(t_last_error, std::string());
}

void send_error(request_state &rs, int status, const std::string &message)
{
    if (status >= 500)
        t_last_error = message;
    const char *heading = status == 400   ? "Bad request"
                          : status == 403 ? "Not allowed"
                          : status == 404 ? "Not found"
                          : status == 405 ? "Not allowed here"
                          : status == 409 ? "Conflict"
                          : status == 412 ? "Changed meanwhile"
                          : status == 413 ? "Too large"
                          : status == 421 ? "Wrong host name"
                          : status == 431 ? "Header too large"
                                          : "Something went wrong";
    if (rs.req.path.starts_with("/api/")) {
        rs.res.status = status;
        rs.res.set_content(message + "\n", "text/plain; charset=utf-8");
        return;
    }
    send_page(rs, status, heading, view_error(status, message));
}

namespace {

// Whether the wiki's file system has no room left for the change: git says
// so in its words, the library's own writes only that they failed, so the
// room left is asked of the system, beside what the request brought.
bool disk_full(const request_state &rs, std::string_view detail)
{
    if (detail.find("No space left on device") != std::string_view::npos ||
        detail.find("Out of diskspace") != std::string_view::npos || // git writing its index
        detail.find("Disk quota exceeded") != std::string_view::npos)
        return true;
    struct statvfs room;
    if (kind_of_error(detail) != error_kind::write_failed || rs.site.wiki_root.empty() ||
        statvfs(rs.site.wiki_root.c_str(), &room) != 0)
        return false;
    return static_cast<unsigned long long>(room.f_bavail) * room.f_frsize < rs.req.body.size() + (1u << 20);
}

} // namespace

void send_failure(request_state &rs, const char *what, const std::string &detail)
{
    send_error(rs, 500, disk_full(rs, detail) ? std::string("The wiki's disk is full; nothing was saved.")
                                              : std::string(what) + " The server's log says why.");
    // The request's log line carries the library's or git's own words as
    // its cause (the log escapes their line ends).
    t_last_error = detail;
}

void send_redirect(request_state &rs, const std::string &location, int status)
{
    rs.res.status = status;
    rs.res.set_header("Location", location);
    set_token_cookie(rs);
}

void send_redirect(request_state &rs, const std::string &location, const flash_note &told)
{
    send_redirect(rs, location);
    rs.res.set_header("Set-Cookie", std::string(flash_cookie) + "=" + to_cookie_hex(flash_text(told)) +
                                        rs.site.cookie_attributes + "; Max-Age=120");
}

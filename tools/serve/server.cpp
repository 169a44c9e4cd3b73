#include "server.h"

#include "connections.h"
#include "html.h"
#include "status.h"

#include <sodium.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <pthread.h>

namespace {

std::atomic<uint64_t> next_server_id{1};

// One line of the log (standard error) for each push, pull and maintenance.
void background_log(const std::string &line)
{
    char when[32];
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
    fprintf(stderr, "lorvan serve: %s %s\n", when, line.c_str());
}

// Each worker thread opens the wiki once and keeps its handle, so page
// views on different threads never wait for one another.
struct worker_wiki {
    uint64_t server_id = 0;
    lorvan_handle *handle = nullptr;
    ~worker_wiki() { lorvan_close(handle); }
};
thread_local worker_wiki this_thread_wiki;

lorvan_handle *worker_handle(server_context &ctx, std::string *error)
{
    worker_wiki &w = this_thread_wiki;
    if (w.server_id != ctx.id || w.handle == nullptr) {
        lorvan_close(w.handle);
        w.handle = lorvan_open(ctx.options.wiki_dir.c_str());
        w.server_id = ctx.id;
        if (w.handle == nullptr)
            *error = lorvan_last_error();
    }
    return w.handle;
}

const char token_cookie[] = "lorvan_token";
constexpr size_t token_bytes = 32;

std::string fresh_token()
{
    unsigned char random[token_bytes];
    randombytes_buf(random, sizeof random);
    char hex[token_bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, random, sizeof random);
    return hex;
}

bool is_hex(std::string_view text)
{
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool same_token(const std::string &a, const std::string &b)
{
    return !a.empty() && a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A writing request from a browser says where it comes from; anything but
// this server's own pages is refused. Requests from other programs (no
// Origin, no Sec-Fetch-Site) pass.
// Behind a TLS proxy (--secure-cookies) the browser's origin is the https
// one of the same host.
bool from_own_origin(const httplib::Request &req, bool behind_tls)
{
    std::string site = req.get_header_value("Sec-Fetch-Site");
    if (site == "cross-site" || site == "same-site")
        return false;
    if (!req.has_header("Origin"))
        return true;
    std::string host = req.get_header_value("Host");
    std::string origin = req.get_header_value("Origin");
    return !host.empty() && (origin == "http://" + host || (behind_tls && origin == "https://" + host));
}

bool read_form(const httplib::Request &req, form_fields *fields)
{
    if (req.is_multipart_form_data()) {
        fields->clear();
        for (const auto &[name, part] : req.files) {
            if (!valid_utf8(name) || !valid_utf8(part.content) || part.content.find('\0') != std::string::npos)
                return false;
            fields->emplace_back(name, part.content);
        }
        return true;
    }
    return parse_form(req.body, fields);
}

const route *find_route(std::string_view method, std::string_view path, bool *path_known)
{
    if (method == "HEAD")
        method = "GET";
    *path_known = false;
    for (size_t i = 0; i < route_count; i++) {
        const route &row = routes[i];
        std::string_view pattern = row.path;
        bool matches = row.takes_title ? path.size() > pattern.size() && path.starts_with(pattern) : path == pattern;
        if (!matches)
            continue;
        *path_known = true;
        if (method == row.method)
            return &row;
    }
    return nullptr;
}

// Who a change is credited to: a name, or "Name <mail>", without control
// characters. Empty means the wiki's default identity.
bool acceptable_author(std::string_view author)
{
    if (author.size() > 200)
        return false;
    for (unsigned char c : author)
        if (c < 0x20 || c == 0x7F)
            return false;
    size_t open = author.find('<');
    if (open == std::string_view::npos)
        return author.find('>') == std::string_view::npos;
    return author.back() == '>' && author.find('<', open + 1) == std::string_view::npos &&
           author.find('>') == author.size() - 1;
}

void dispatch(server_context &ctx, const httplib::Request &req, httplib::Response &res)
{
    std::string_view target = req.target;
    size_t question = target.find('?');
    std::string_view path = target.substr(0, question);
    std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

    // From here to the response, the connection is never cut as idle.
    handler_running busy;
    request_state rs{req, res, ctx, nullptr, {}, {}, {}, {}, false, {}, {}};
    rs.token = cookie_value(req, token_cookie);
    if (rs.token.size() != token_bytes * 2 || !is_hex(rs.token)) {
        rs.token = fresh_token();
        rs.new_token = true;
    }

    bool path_known = false;
    const route *row = find_route(req.method, path, &path_known);
    if (row == nullptr) {
        if (path_known) {
            res.set_header("Allow", "GET, HEAD, POST, PUT, DELETE");
            send_error(rs, 405, "This address does not take a " + req.method + " request.");
        } else {
            send_error(rs, 404, "There is nothing at this address.");
        }
        return;
    }
    if (row->needs == right::write && ctx.background && mirror_is_replica(*ctx.background))
        return refuse_on_replica(rs);
    if (!parse_form(query, &rs.query))
        return send_error(rs, 400, "The query has an invalid percent escape, invalid UTF-8 or a NUL.");
    if (row->takes_title) {
        if (const char *problem = decode_title(path.substr(std::strlen(row->path)), &rs.title))
            return send_error(rs, 400, std::string(problem) + ".");
    }
    if (check_right(rs, row->needs) != 0)
        return;

    if (row->guard != guard::none) {
        if (!from_own_origin(req, ctx.access.secure_cookies))
            return send_error(rs, 403, "Changes are only taken from this wiki's own pages.");
        if (row->guard == guard::form_token) {
            if (!read_form(req, &rs.form))
                return send_error(rs, 400, "The form has an invalid escape, invalid UTF-8 or a NUL.");
            if (rs.new_token || !same_token(rs.token, rs.form_value("token")))
                return send_error(rs, 403, "This form has expired or did not come from this wiki. Reload the page "
                                           "and try again.");
            if (rs.form_value("text").size() > ctx.options.max_page_bytes)
                return send_error(rs, 413, "The text is larger than this wiki takes (" +
                                               std::to_string(ctx.options.max_page_bytes) + " bytes).");
            rs.author = rs.form_value("author");
        } else {
            if (req.body.size() > ctx.options.max_page_bytes)
                return send_error(rs, 413, "The text is larger than this wiki takes (" +
                                               std::to_string(ctx.options.max_page_bytes) + " bytes).");
            rs.author = req.get_header_value("X-Lorvan-Author");
        }
        if (!acceptable_author(rs.author))
            return send_error(rs, 400, "The author must be a name, or a name and an address as \"Name <mail>\".");
        // Nobody signs a change as someone else: a signed-in person's
        // account is the author, whatever the form or header says.
        if (rs.person)
            rs.author = account_author(*rs.person);
    }

    std::string error;
    rs.wiki = worker_handle(ctx, &error);
    if (rs.wiki == nullptr)
        return send_error(rs, 500, "The wiki cannot be opened: " + error);
    row->handler(rs);
}

void set_token_cookie(request_state &rs)
{
    if (rs.new_token)
        rs.res.set_header("Set-Cookie",
                          std::string(token_cookie) + "=" + rs.token + cookie_attributes(rs.server.access));
}

} // namespace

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

std::string cookie_value(const httplib::Request &req, std::string_view name)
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

void changed(server_context &ctx)
{
    for (const auto &hook : ctx.on_change)
        hook(ctx);
}

void send_page(request_state &rs, int status, const std::string &heading, const std::string &body,
               const std::string &page_title, const std::string &notice)
{
    frame f;
    f.wiki_name = rs.server.wiki_name;
    f.heading = heading;
    f.page_title = page_title;
    f.banners = rs.server.banners;
    f.notice = notice;
    f.search_query = rs.req.path == "/search" ? rs.query_value("q") : std::string();
    if (rs.person)
        f.account = rs.person->name;
    f.token = rs.token;
    f.sign_in_link = rs.server.access.mode != access_mode::open && rs.req.path != "/login";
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

bool parse_listen(std::string_view listen, std::string *host, int *port)
{
    size_t colon = listen.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    std::string_view name = listen.substr(0, colon);
    std::string_view digits = listen.substr(colon + 1);
    if (name.front() == '[') {
        if (name.size() < 3 || name.back() != ']')
            return false;
        name = name.substr(1, name.size() - 2);
    } else if (name.find(':') != std::string_view::npos) {
        return false;
    }
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    int value = std::stoi(std::string(digits));
    if (value > 65535)
        return false;
    *host = name;
    *port = value;
    return true;
}

std::unique_ptr<server_context> server_start(const serve_options &options, const std::string &open_warning,
                                             std::string *error)
{
    if (sodium_init() < 0) {
        *error = "libsodium cannot start";
        return nullptr;
    }
    auto ctx = std::make_unique<server_context>();
    ctx->options = options;
    ctx->id = next_server_id++;
    std::string root = options.wiki_dir;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    size_t slash = root.rfind('/');
    ctx->wiki_name = slash == std::string::npos ? root : root.substr(slash + 1);
    if (ctx->wiki_name.empty() || ctx->wiki_name == ".")
        ctx->wiki_name = "Wiki";
    if (!open_warning.empty())
        ctx->banners.push_back("Warning from the wiki: " + open_warning);
    std::vector<std::string> access_warnings;
    if (!start_access(ctx->access, options.access, options.wiki_dir, options.host, error, &access_warnings))
        return nullptr;
    for (const std::string &warning : access_warnings)
        ctx->banners.push_back(warning);
    if (!options.background.replica_of.empty())
        ctx->banners.push_back("This wiki is a read-only replica; edits go to " +
                               (options.background.primary_url.empty() ? std::string("the primary wiki")
                                                                        : options.background.primary_url) + ".");

    httplib::Server &http = ctx->http;
    size_t threads = options.threads;
    // Saves wait for the change lock on their worker, so under a burst of
    // saves a pool as small as the processor count leaves no worker for
    // page views (bench/load.cpp shows it). Idle threads cost little.
    if (threads == 0)
        threads = std::max<size_t>(64, 2 * std::thread::hardware_concurrency());
    // Slow and idle clients are cut after these, so they cannot keep
    // the workers from others (connections.h).
    connection_limits limits;
    limits.idle = std::min<std::chrono::milliseconds>(std::chrono::seconds(2), std::chrono::seconds(options.timeout_seconds));
    limits.request = std::chrono::seconds(3 * options.timeout_seconds);
    server_context *pool_ctx = ctx.get();
    http.new_task_queue = [threads, limits, pool_ctx] { return new_guarded_pool(threads, pool_ctx->port, limits); };
    // httplib's default also sets SO_REUSEPORT, which would let another
    // process of this user bind the same port and take half the requests.
    auto listening = std::make_shared<socket_t>(INVALID_SOCKET);
    http.set_socket_options([listening](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        *listening = sock;
    });
    http.set_default_headers({
        {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'; form-action 'self'; base-uri 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "same-origin"},
    });
    // Without it every response waits for the client's delayed ACK (about
    // 40 ms), as httplib writes the head and the body separately.
    http.set_tcp_nodelay(true);
    http.set_read_timeout(options.timeout_seconds, 0);
    http.set_write_timeout(options.timeout_seconds, 0);
    http.set_keep_alive_timeout(5);
    http.set_keep_alive_max_count(1000);
    // Room for a full page in a form (escaped, or with multipart framing);
    // the text itself is measured at dispatch.
    http.set_payload_max_length(options.max_page_bytes * 3 + (1 << 20));
    server_context *raw = ctx.get();
    auto handler = [raw](const httplib::Request &req, httplib::Response &res) {
        dispatch(*raw, req, res);
        // A busy keep-alive client gives its worker back when others wait.
        if (others_waiting())
            res.set_header("Connection", "close");
    };
    // Every path, including one whose decoded form holds a line break
    // (which ".*" would not match): dispatch() judges it.
    const char *every_path = "[\\s\\S]*";
    http.Get(every_path, handler);
    http.Post(every_path, handler);
    http.Put(every_path, handler);
    http.Delete(every_path, handler);
    http.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr failure) {
        std::string what = "internal error";
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &e) {
            what = e.what();
        } catch (...) {
        }
        res.status = 500;
        res.set_content("Internal error: " + what + "\n", "text/plain; charset=utf-8");
    });

    if (options.port == 0) {
        ctx->port = http.bind_to_any_port(options.host);
        if (ctx->port < 0) {
            *error = "cannot listen on " + options.host;
            return nullptr;
        }
    } else {
        if (!http.bind_to_port(options.host, options.port)) {
            *error = "cannot listen on " + options.host + ":" + std::to_string(options.port);
            return nullptr;
        }
        ctx->port = options.port;
    }
    // httplib listens with a backlog of 5: clients that connect faster than
    // the listener accepts (64 of them, say, each reconnecting when told
    // Connection: close) lose their SYN and retry only after a second.
    // Listening again on the socket only raises the backlog.
    if (*listening != INVALID_SOCKET)
        listen(*listening, SOMAXCONN);
    // Pushes, pulls and maintenance run in threads of their own; a change
    // only tells them.
    ctx->background = mirror_start(root, options.background, background_log);
    ctx->on_change.push_back([](server_context &c) { mirror_changed(*c.background); });
    ctx->listener = std::thread([raw] { raw->http.listen_after_bind(); });
    return ctx;
}

void server_stop(server_context &ctx)
{
    ctx.http.stop();
    if (ctx.listener.joinable())
        ctx.listener.join();
}

int serve_run(const serve_options &options, const std::string &open_warning)
{
    // The signals are taken by sigwait() below; every thread started from
    // here inherits the mask, so none of them is interrupted.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string error;
    auto ctx = server_start(options, open_warning, &error);
    if (!ctx) {
        std::cerr << "lorvan: " << error << "\n";
        return 1;
    }
    std::string shown_host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    std::cout << "Serving " << options.wiki_dir << " at http://" << shown_host << ":" << ctx->port << "/"
              << std::endl;
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server_stop(*ctx);
    return 0;
}

#include "server.h"

#include "find.h"

#include "author.h"
#include "headstamp.h"
#include "html.h"
#include "log.h"
#include "notify.h"
#include "recovery.h"
#include "transport.h"

#include <sodium.h>

#include <csignal>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <condition_variable>
#include <deque>
#include <future>
#include <pthread.h>
#include <strings.h>
#include <sys/resource.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

std::atomic<uint64_t> next_server_id{1};

// The commit HEAD names, read from the files git keeps (no git run): the
// branch's file, else its line in packed-refs.
std::string commit_of(const std::string &wiki_dir)
{
    std::string git_dir = wiki_dir + "/.git/";
    auto first_line = [](const std::string &path) {
        FILE *file = fopen(path.c_str(), "r");
        if (file == nullptr)
            return std::string();
        char line[512];
        std::string out = fgets(line, sizeof line, file) ? line : "";
        fclose(file);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    };
    std::string head = first_line(git_dir + "HEAD");
    if (!head.starts_with("ref: "))
        return head;
    std::string ref = head.substr(5);
    std::string commit = first_line(git_dir + ref);
    if (!commit.empty())
        return commit;
    FILE *packed = fopen((git_dir + "packed-refs").c_str(), "r");
    if (packed == nullptr)
        return "";
    char line[1024];
    while (fgets(line, sizeof line, packed)) {
        std::string_view text(line);
        if (text.size() > 41 && text.substr(41, ref.size()) == ref) {
            commit = text.substr(0, 40);
            break;
        }
    }
    fclose(packed);
    return commit;
}

// Saves take the change lock one at a time; a few threads let the next
// ones read their forms and wait their turn.
constexpr size_t write_threads = 4;

// One record of the log for each push, pull, maintenance and lock line.
// Their lines begin with what they are about ("push: ...", "replica: ...",
// "maintain: ..."); a failure or a lock that stays is a warning.
void background_log(const std::string &line)
{
    size_t colon = line.find(": ");
    std::string about = colon != std::string::npos && colon < 12 ? line.substr(0, colon) : "locks";
    bool trouble = line.find(" failed") != std::string::npos || line.find(" is held by ") != std::string::npos ||
                   line.find(" is kept: ") != std::string::npos ||
                   (about == "replica" && line.find("fast-forwarded") == std::string::npos &&
                    line.find("in step") == std::string::npos);
    log_record(trouble ? log_level::warning : log_level::info, about, {{"message", line}});
}

// The handle of the worker thread running this code; null elsewhere.
thread_local lorvan_handle *this_worker_wiki = nullptr;

} // namespace

// Threads that run the handlers, which wait for git. Each keeps its own
// handle on the wiki, so page views on different threads never wait for
// one another; the handles are opened before the server says it serves.
struct worker_pool {
    std::mutex guard;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::vector<std::thread> threads;
};

namespace {

void stop_pool(worker_pool *pool)
{
    if (pool == nullptr)
        return;
    {
        std::lock_guard<std::mutex> hold(pool->guard);
        pool->stopping = true;
    }
    pool->wake.notify_all();
    for (std::thread &t : pool->threads)
        t.join();
    delete pool;
}

// nullptr with *error when the wiki cannot be opened.
std::unique_ptr<worker_pool, void (*)(worker_pool *)> start_pool(const std::string &wiki_dir, size_t threads,
                                                                  std::string *error)
{
    std::unique_ptr<worker_pool, void (*)(worker_pool *)> pool(new worker_pool, stop_pool);
    for (size_t i = 0; i < threads; i++) {
        lorvan_handle *wiki = lorvan_open(wiki_dir.c_str());
        if (wiki == nullptr) {
            *error = std::string("the wiki cannot be opened: ") + lorvan_last_error();
            return {nullptr, stop_pool};
        }
        worker_pool *p = pool.get();
        p->threads.emplace_back([p, wiki] {
            this_worker_wiki = wiki;
            std::unique_lock<std::mutex> hold(p->guard);
            for (;;) {
                p->wake.wait(hold, [p] { return p->stopping || !p->jobs.empty(); });
                if (p->jobs.empty())
                    break;
                std::function<void()> job = std::move(p->jobs.front());
                p->jobs.pop_front();
                hold.unlock();
                job();
                hold.lock();
            }
            this_worker_wiki = nullptr;
            lorvan_close(wiki);
        });
    }
    return pool;
}

void run_on(worker_pool &pool, std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> hold(pool.guard);
        pool.jobs.push_back(std::move(job));
    }
    pool.wake.notify_one();
}

// Whether a job given to the pool runs within a few seconds.
bool pool_answers(worker_pool &pool)
{
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> done = ran->get_future();
    run_on(pool, [ran] { ran->set_value(); });
    return done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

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
bool from_own_origin(const http_request &req, bool behind_tls)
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

bool same_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Whether a Host header names this server: its listen address, localhost,
// 127.0.0.1 or [::1] with its port (or none), or a name given with --host
// (with any port, unless the name carries one). A page whose own name was
// rebound to this machine's address names itself, and is refused.
bool names_this_server(const server_context &ctx, std::string_view host)
{
    std::string_view name = host, port;
    if (host.starts_with("[")) {
        size_t close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        name = host.substr(0, close + 1);
        port = host.substr(close + 1);
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon);
    }
    if (name.empty() || (!port.empty() && (port.size() < 2 || port.substr(1).find_first_not_of("0123456789") !=
                                                                   std::string_view::npos)))
        return false;
    for (const std::string &allowed : ctx.options.host_names)
        if (same_name(allowed, host) || (allowed.find(':') == std::string::npos && same_name(allowed, name)))
            return true;
    if (!port.empty() && port.substr(1) != std::to_string(ctx.port))
        return false;
    const std::string &listen = ctx.options.host;
    std::string listen_name = listen.find(':') != std::string::npos ? "[" + listen + "]" : listen;
    for (std::string_view own : {std::string_view(listen_name), std::string_view("localhost"),
                                 std::string_view("127.0.0.1"), std::string_view("[::1]")})
        if (same_name(own, name))
            return true;
    return false;
}

bool has_body(const http_request &head)
{
    std::string length = head.get_header_value("Content-Length");
    return head.has_header("Transfer-Encoding") || (!length.empty() && length.find_first_not_of('0') != std::string::npos);
}

// A form's fields, and a multipart form's files apart: a field must be
// text, a file may hold any bytes.
bool read_form(const http_request &req, request_state &rs)
{
    std::string type = req.get_header_value("Content-Type");
    std::string boundary;
    if (multipart_boundary(type, &boundary)) {
        std::vector<multipart_part> parts;
        if (parse_multipart(req.body, boundary, {}, &parts) != nullptr)
            return false;
        rs.form.clear();
        for (multipart_part &part : parts) {
            if (!valid_utf8(part.name) || part.name.find('\0') != std::string::npos)
                return false;
            if (part.is_file) {
                if (!valid_utf8(part.filename) || part.filename.find('\0') != std::string::npos)
                    return false;
                rs.files.push_back(std::move(part));
                continue;
            }
            if (!valid_utf8(part.data) || part.data.find('\0') != std::string::npos)
                return false;
            rs.form.emplace_back(std::move(part.name), std::move(part.data));
        }
        return true;
    }
    return parse_form(req.body, &rs.form);
}

const route *find_route(std::string_view method, std::string_view path, bool *path_known)
{
    if (method == "HEAD")
        method = "GET";
    *path_known = false;
    // A method no route takes is not known here at all.
    if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE")
        return nullptr;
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

} // namespace

// The check the command makes too (tools/common/author.h).
bool acceptable_author(std::string_view author)
{
    return author_problem(author).empty();
}

namespace {

// The session's form token from its cookie, or a fresh one.
void take_token(request_state &rs)
{
    rs.token = cookie_value(rs.req, token_cookie);
    if (rs.token.size() != token_bytes * 2 || !is_hex(rs.token)) {
        rs.token = fresh_token();
        rs.new_token = true;
    }
}

// The row that serves the request, or nullptr with 404 or 405 sent.
const route *route_or_refuse(request_state &rs, std::string_view path)
{
    bool path_known = false;
    const route *row = find_route(rs.req.method, path, &path_known);
    if (row != nullptr)
        return row;
    if (path_known) {
        rs.res.set_header("Allow", "GET, HEAD, POST, PUT, DELETE");
        send_error(rs, 405, "This address does not take a " + rs.req.method + " request.");
    } else {
        send_error(rs, 404, "There is nothing at this address.");
    }
    return nullptr;
}

// A replica takes no change. false: the answer is sent.
bool check_replica(request_state &rs, const route &row)
{
    server_context &ctx = rs.server;
    if (row.needs == right::write && ctx.background && mirror_is_replica(*ctx.background)) {
        replica_guard(rs);
        return false;
    }
    return true;
}

bool check_origin(request_state &rs)
{
    if (from_own_origin(rs.req, rs.server.access.secure_cookies))
        return true;
    send_error(rs, 403, "Changes are only taken from this wiki's own pages.");
    return false;
}

void refuse_form(request_state &rs)
{
    send_error(rs, 403, "This form has expired or did not come from this wiki. Reload the page and try again.");
}

// What every route checks before its body is read as a form: the replica,
// the query, the title, the right and the size. false: the answer is sent.
bool check_route(request_state &rs, const route &row, std::string_view path, std::string_view query)
{
    server_context &ctx = rs.server;
    if (!check_replica(rs, row))
        return false;
    if (!parse_form(query, &rs.query)) {
        send_error(rs, 400, "The query has an invalid percent escape, invalid UTF-8 or a NUL.");
        return false;
    }
    if (row.takes_title) {
        if (const char *problem = decode_title(path.substr(std::strlen(row.path)), &rs.title)) {
            send_error(rs, 400, std::string(problem) + ".");
            return false;
        }
    }
    if (check_right(rs, row.needs) != 0)
        return false;
    // The transport takes the largest body any route does; this route's own
    // limit is applied before its body is read as a form.
    size_t body_room = row.body == body_limit::file ? ctx.options.max_file_bytes + (1 << 20)
                                                    : ctx.options.max_page_bytes * 3 + (1 << 20);
    if (rs.req.body.size() > body_room) {
        send_error(rs, 413, "The request is larger than this wiki takes.");
        return false;
    }
    return true;
}

// A writing route's guard: the origin, then the form token or the API's
// author header, and who the change is credited to. false: the answer is
// sent.
bool check_guard(request_state &rs, const route &row)
{
    const server_context &ctx = rs.server;
    const http_request &req = rs.req;
    if (row.guard == guard::none)
        return true;
    if (!check_origin(rs))
        return false;
    if (row.guard == guard::form_token) {
        if (!read_form(req, rs)) {
            send_error(rs, 400, "The form has an invalid escape, invalid UTF-8 or a NUL.");
            return false;
        }
        if (rs.new_token || !same_token(rs.token, rs.form_value("token"))) {
            refuse_form(rs);
            return false;
        }
        if (rs.form_value("text").size() > ctx.options.max_page_bytes) {
            send_error(rs, 413, "The text is larger than this wiki takes (" +
                                    std::to_string(ctx.options.max_page_bytes) + " bytes).");
            return false;
        }
        rs.author = rs.form_value("author");
    } else {
        if (row.body == body_limit::page && req.body.size() > ctx.options.max_page_bytes) {
            send_error(rs, 413, "The text is larger than this wiki takes (" +
                                    std::to_string(ctx.options.max_page_bytes) + " bytes).");
            return false;
        }
        rs.author = req.get_header_value("X-Lorvan-Author");
    }
    if (!acceptable_author(rs.author)) {
        send_error(rs, 400, "The author must be a name, or a name and an address as \"Name <mail>\".");
        return false;
    }
    // Nobody signs a change as someone else: a signed-in person's
    // account is the author, whatever the form or header says.
    if (rs.person)
        rs.author = account_author(*rs.person);
    return true;
}

// A route that commits runs holding the change lock.
void run_committing(request_state &rs, const route &row)
{
    server_context &ctx = rs.server;
    http_response &res = rs.res;
    std::lock_guard<std::mutex> lock(ctx.change_lock);
    row.handler(rs);
    // A change that failed may have met a lock that a crash left: when
    // one is proven free and removed, the change is tried once more;
    // when one stays, the person is told so, in the wiki's terms.
    if (res.status >= 500) {
        if (recover_locks(ctx.locks, ctx.options.wiki_dir, background_log) > 0) {
            res = http_response();
            rs.unchanged = false;
            row.handler(rs);
        }
        if (res.status >= 500)
            if (std::string leftover = leftover_locks(ctx.locks); !leftover.empty())
                send_error(rs, 503, leftover);
    }
}

// What the request's log line and metrics need to know of it.
struct request_note {
    std::string account;            // the signed-in account, "" for none
    std::string group = "other";    // the route's path in the table
};

void dispatch(server_context &ctx, const http_request &req, http_response &res, request_note *note)
{
    std::string_view target = req.target;
    size_t question = target.find('?');
    std::string_view path = target.substr(0, question);
    std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

    request_state rs{req, res, ctx, ctx.site, ctx.access};
    take_token(rs);
    const route *row = route_or_refuse(rs, path);
    if (row != nullptr)
        note->group = row->path;
    bool checked = row != nullptr && check_route(rs, *row, path, query) && check_guard(rs, *row);
    if (rs.person)
        note->account = rs.person->name;
    if (!checked)
        return;

    rs.wiki = this_worker_wiki;
    if (rs.wiki == nullptr)
        return send_error(rs, 500, "The wiki cannot be opened.");
    if (!row->commits)
        return row->handler(rs);
    run_committing(rs, *row);
    if (res.status < 400 && !rs.unchanged) {
        ctx.metrics.saves++;
        // A change went through: a lock notice may no longer be true.
        recheck_locks(ctx.locks);
        rs.touched.push_back(rs.title);
        changed(ctx, {rs.wiki, rs.touched});
        log_record(log_level::info, "change",
                   {{"client", request_client(ctx.access, req)}, {"account", note->account}, {"author", rs.author},
                    {"page", rs.title}, {"route", std::string(row->method) + " " + row->path},
                    {"commit", commit_of(ctx.options.wiki_dir)}});
    }
}

// What the head alone shows of a route's checks, so that a body nobody may
// send is never read, nor invited with 100 Continue: the replica, the
// right, the origin and a form's token cookie. Basic credentials are left
// to the route, after the body: their check is a password hash, too slow
// for the event loop that runs this. false: the answer is sent.
bool head_allows(request_state &rs, const route &row)
{
    if (!check_replica(rs, row))
        return false;
    if (!rs.req.has_header("Authorization") && check_right(rs, row.needs) != 0)
        return false;
    if (row.guard == guard::none)
        return true;
    if (!check_origin(rs))
        return false;
    if (row.guard == guard::form_token && !rs.person && cookie_value(rs.req, token_cookie).empty()) {
        refuse_form(rs);
        return false;
    }
    return true;
}

// A request judged from its head, before its body is read.
admission admit(server_context &ctx, const http_request &head, http_response *refusal)
{
    request_state rs{head, *refusal, ctx, ctx.site, ctx.access};
    admission let;
    if (!names_this_server(ctx, head.get_header_value("Host"))) {
        let.accepted = false;
        send_error(rs, 421, "This server does not serve that host name.");
        return let;
    }
    if (has_body(head) && (head.method == "GET" || head.method == "HEAD")) {
        let.accepted = false;
        send_error(rs, 400, "A " + head.method + " request takes no body.");
        return let;
    }
    bool path_known = false;
    const route *row = find_route(head.method, head.path, &path_known);
    if (row == nullptr) {
        // 404 or 405, from dispatch like every other answer.
        let.accepted = false;
        request_note note;
        dispatch(ctx, head, *refusal, &note);
        return let;
    }
    if (has_body(head) && !head_allows(rs, *row)) {
        let.accepted = false;
        return let;
    }
    // The API's body is the text or the file itself; a form's escapes may
    // take up to three times its text's size, and its framing a little more.
    bool file = row->body == body_limit::file;
    size_t limit = file ? ctx.options.max_file_bytes : ctx.options.max_page_bytes;
    let.max_body = row->guard != guard::form_token ? limit : (file ? limit : limit * 3) + (1 << 20);
    let.writes = row->commits;
    std::string length = head.get_header_value("Content-Length");
    if (!length.empty() && (length.size() > 18 || length.find_first_not_of("0123456789") != std::string::npos ||
                            std::stoull(length) > let.max_body)) {
        let.accepted = false;
        send_error(rs, 413, "The text is larger than this wiki takes (" + std::to_string(limit) + " bytes).");
    }
    return let;
}

void refuse(server_context &ctx, int status, const http_request &head, http_response *res)
{
    request_state rs{head, *res, ctx, ctx.site, ctx.access};
    send_error(rs, status, status == 431   ? "The request's header is larger than this server takes."
                           : status == 413 ? "The body is larger than this address takes."
                                           : "This is not a request this server understands.");
}

// One line per request: never the query (it may carry a form's fields) nor
// any header, so no password, token or session id reaches the log. A 5xx
// is an error with its cause.
void serve_one(server_context &ctx, const http_request &req, http_response &res)
{
    auto start = std::chrono::steady_clock::now();
    request_note note;
    std::string cause;
    try {
        dispatch(ctx, req, res, &note);
    } catch (const std::exception &e) {
        res = http_response();
        res.status = 500;
        res.set_content(std::string("Internal error: ") + e.what() + "\n", "text/plain; charset=utf-8");
        cause = e.what();
    }
    if (res.status >= 500 && cause.empty())
        cause = last_error_message();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    metrics_request(ctx.metrics, note.group, res.status, seconds);
    log_level level = res.status >= 500 ? log_level::error : log_level::info;
    if (!log_enabled(level))
        return;
    double ms = seconds * 1000;
    char duration[32];
    snprintf(duration, sizeof duration, "%.3f", ms);
    log_fields fields = {{"client", request_client(ctx.access, req)},
                         {"account", note.account},
                         {"method", req.method},
                         {"path", req.path},
                         {"status", std::to_string(res.status)},
                         {"bytes", std::to_string(res.body.size())},
                         {"ms", duration}};
    if (!cause.empty())
        fields.emplace_back("cause", cause);
    log_record(level, "request", fields);
}

} // namespace

void changed(server_context &ctx, const change_made &change)
{
    for (const auto &hook : ctx.on_change)
        hook(ctx, change);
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

namespace {

// What every page shows and every cookie carries, and who may do what.
bool start_site(server_context &ctx, const std::string &root, const std::string &open_warning, std::string *error)
{
    const serve_options &options = ctx.options;
    size_t slash = root.rfind('/');
    site_info &site = ctx.site;
    site.wiki_name = slash == std::string::npos ? root : root.substr(slash + 1);
    if (site.wiki_name.empty() || site.wiki_name == ".")
        site.wiki_name = "Wiki";
    if (!options.title.empty())
        site.wiki_name = options.title;
    if (!open_warning.empty())
        site.banners.push_back("Warning from the wiki: " + open_warning);
    std::vector<std::string> access_warnings;
    if (!start_access(ctx.access, options.access, options.wiki_dir, options.host, error, &access_warnings))
        return false;
    for (const std::string &warning : access_warnings)
        site.banners.push_back(warning);
    site.sign_in_link = ctx.access.mode != access_mode::open;
    site.cookie_attributes = cookie_attributes(ctx.access);
    if (!options.background.replica_of.empty())
        site.banners.push_back("This wiki is a read-only replica; edits go to " +
                               (options.background.primary_url.empty() ? std::string("the primary wiki")
                                                                        : options.background.primary_url) + ".");
    return true;
}

// The view cache, the mirror and the index, each told of every change by
// a hook of its own, and the limiter of heavy views.
bool start_caches(server_context &ctx, const std::string &root, std::string *error)
{
    const serve_options &options = ctx.options;
    // The index learns of the change before its answer goes out; it is
    // opened further down, and a server without one skips this.
    ctx.on_change.push_back([](server_context &c, const change_made &change) {
        if (page_index *index = ready_index(c))
            index_update_pages(*index, change.wiki, change.pages);
    });
    // Page views read what they need beyond the page's file from here;
    // every change through the server brings it up to date.
    ctx.views = view_cache_start(options.wiki_dir);
    if (!ctx.views) {
        *error = "cannot open the wiki: " + std::string(lorvan_last_error());
        return false;
    }
    ctx.on_change.push_back([](server_context &c, const change_made &) { view_cache_changed(*c.views); });
    // Pushes, pulls and maintenance run in threads of their own; a change
    // only tells them.
    ctx.background = mirror_start(root, options.background, background_log);
    ctx.on_change.push_back([](server_context &c, const change_made &) { mirror_changed(*c.background); });

    ctx.heavy.limit = options.heavy_views > 0 ? options.heavy_views : heavy_default_limit();
    server_context *self = &ctx;
    ctx.heavy.on_calm.push_back([self] {
        if (page_index *index = ready_index(*self))
            index_release_memory(*index);
    });
    heavy_start_sweeper(ctx.heavy);
    // A small wiki's index is ready before the server listens; a large
    // one's is built while it serves, searches reading every page meanwhile.
    ctx.index.log = background_log;
    index_start(ctx);
    index_wait(ctx, std::chrono::milliseconds(options.index_wait_ms));
    return true;
}

// Page views and saves wait for git on pools of their own, so saves
// queued behind the change lock never hold up a page view.
bool start_pools(server_context &ctx, std::string *error)
{
    const serve_options &options = ctx.options;
    size_t threads = options.threads;
    if (threads == 0)
        threads = std::max<size_t>(8, 2 * std::thread::hardware_concurrency());
    ctx.readers = start_pool(options.wiki_dir, threads, error);
    if (!ctx.readers)
        return false;
    ctx.writers = start_pool(options.wiki_dir, write_threads, error);
    return static_cast<bool>(ctx.writers);
}

// What the transport is given: the address, the limits, the headers of
// every response, and the server's steps for each request.
transport_settings transport_for(server_context &ctx)
{
    const serve_options &options = ctx.options;
    server_context *raw = &ctx;
    transport_settings listen_on;
    listen_on.host = options.host;
    listen_on.port = options.port;
    listen_on.limits = options.limits;
    // --timeout is the longest any client may stay silent.
    double silence = options.timeout_seconds;
    listen_on.limits.io_seconds = silence;
    listen_on.limits.header_seconds = std::min(listen_on.limits.header_seconds, silence);
    listen_on.limits.idle_seconds = std::min(listen_on.limits.idle_seconds, silence);
    // Every response says what a browser may do with it.
    listen_on.every_response = {
        {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'; form-action 'self'; base-uri 'none'" +
                                        std::string(options.allow_remote_images ? "; img-src 'self' https:" : "")},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "same-origin"},
    };
    listen_on.admit = [raw](const http_request &head, http_response *refusal) { return admit(*raw, head, refusal); };
    listen_on.refuse = [raw](int status, const http_request &head, http_response *res) {
        refuse(*raw, status, head, res);
    };
    listen_on.handle = [raw](const http_request &req, http_response &res) { serve_one(*raw, req, res); };
    listen_on.offload = [raw](std::function<void()> job, bool writes) {
        run_on(writes ? *raw->writers : *raw->readers, std::move(job));
    };
    return listen_on;
}

} // namespace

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
    ctx->started_at = time(nullptr);
    ctx->access.metrics = &ctx->metrics;
    std::string root = options.wiki_dir;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (!start_site(*ctx, root, open_warning, error))
        return nullptr;

    // What a crash left in the way of changes goes now, where provably
    // nobody holds it; what stays is logged and shown on every page.
    ctx->site.locks = &ctx->locks;
    ctx->site.wiki_root = root;
    recover_locks(ctx->locks, root, background_log);

    if (!start_caches(*ctx, root, error) || !start_pools(*ctx, error))
        return nullptr;
    transport *http = transport_start(transport_for(*ctx), &ctx->port, error);
    if (http == nullptr)
        return nullptr;
    ctx->http = {http, transport_close};
    return ctx;
}

void server_stop(server_context &ctx)
{
    // In flight requests finish on the pools first.
    ctx.http.reset();
    ctx.readers.reset();
    ctx.writers.reset();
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
#ifdef __GLIBC__
    // glibc gives threads that meet at the allocator arenas of their own,
    // up to eight per processor, and keeps each one's memory: with dozens
    // of pool threads the resident size then creeps up for as long as the
    // server is busy. Threads that mostly wait for git need few. An
    // operator's MALLOC_ARENA_MAX still decides.
    if (getenv("MALLOC_ARENA_MAX") == nullptr)
        mallopt(M_ARENA_MAX, 4);
#endif
    // Each connection is a descriptor: take all the system allows.
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    std::string error;
    auto ctx = server_start(options, open_warning, &error);
    if (!ctx) {
        std::cerr << "lorvan: " << error << "\n";
        return 1;
    }
    std::string shown_host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    std::cout << "Serving " << options.wiki_dir << " at http://" << shown_host << ":" << ctx->port << "/ (access: "
              << access_mode_name(ctx->access.mode) << ")" << std::endl;
    log_record(log_level::info, "start",
               {{"wiki", options.wiki_dir}, {"listen", shown_host + ":" + std::to_string(ctx->port)},
                {"access", access_mode_name(ctx->access.mode)}, {"version", lorvan_version()}});
    notify_ready("serving at " + shown_host + ":" + std::to_string(ctx->port));
    // The watchdog is fed while the request workers take jobs: a server
    // whose pool is stuck stops feeding it, and systemd restarts it.
    server_context *raw = ctx.get();
    notify_watchdog_start([raw] { return pool_answers(*raw->readers); });
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    log_record(log_level::info, "stopping", {{"signal", signal_number == SIGINT ? "SIGINT" : "SIGTERM"}});
    notify_stopping();
    server_stop(*ctx);
    log_record(log_level::info, "stop");
    return 0;
}

#include "transport.h"

#include <sys/socket.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using steady = std::chrono::steady_clock;

std::chrono::steady_clock::duration seconds(double s)
{
    return std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(s));
}

struct connection {
    explicit connection(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    std::string address;
    // Between requests, still sending a head or in the middle of a body:
    // may be closed for room. Only a request whose body is in, and its
    // answer, are never cut.
    bool waiting = true;
    steady::time_point waiting_since;  // when it began to wait for its current request
    bool closed = false;
    std::list<std::shared_ptr<connection>>::iterator place;
};

} // namespace

struct transport {
    transport_settings settings;
    asio::io_context loop{1};
    tcp::acceptor acceptor{loop};
    std::thread thread;
    bool stopping = false;             // on the loop thread only, like the rest below
    std::list<std::shared_ptr<connection>> connections;
    std::unordered_map<std::string, size_t> per_client;
    size_t most_since_trim = 0;        // the most connections held since memory was last given back
    size_t large_bodies = 0;           // requests holding a body of large_body_bytes or more
    asio::steady_timer trim_timer{loop};
    asio::executor_work_guard<asio::io_context::executor_type> keep_running{loop.get_executor()};
};

namespace {

void close_connection(connection &c)
{
    if (c.closed)
        return;
    c.closed = true;
    beast::error_code ignored;
    c.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    c.stream.close();
}

// Closes the connection that has waited longest, among those from
// `address` (all when it is empty). false when none waits.
bool close_longest_waiting(transport &t, const std::string &address)
{
    connection *oldest = nullptr;
    for (const auto &c : t.connections)
        if (c->waiting && !c->closed && (address.empty() || c->address == address) &&
            (oldest == nullptr || c->waiting_since < oldest->waiting_since))
            oldest = c.get();
    if (oldest == nullptr)
        return false;
    close_connection(*oldest);
    return true;
}

void forget(transport &t, connection &c)
{
    auto count = t.per_client.find(c.address);
    if (count != t.per_client.end() && --count->second == 0)
        t.per_client.erase(count);
    t.connections.erase(c.place);
}

http_request head_record(const http::request<http::string_body> &req, const std::string &address)
{
    http_request out;
    out.method = std::string(req.method_string());
    out.target = std::string(req.target());
    out.path = out.target.substr(0, out.target.find('?'));
    for (const auto &field : req)
        out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    out.remote_addr = address;
    return out;
}

http::response<http::string_body> wire_response(const transport &t, const http_response &in, unsigned version,
                                                bool keep_alive, bool head_only)
{
    http::response<http::string_body> out;
    out.version(version);
    out.result(static_cast<unsigned>(in.status));
    for (const auto &[name, value] : t.settings.every_response)
        out.insert(name, value);
    for (const auto &[name, value] : in.headers)
        out.insert(name, value);
    if (!in.content_type.empty())
        out.set(http::field::content_type, in.content_type);
    out.body() = in.body;
    out.keep_alive(keep_alive);
    out.prepare_payload();
    // A HEAD is answered with the length the GET would have, and no body.
    if (head_only)
        out.body().clear();
    return out;
}

// Runs the handler on the server's pool and resumes on the loop once it has
// ended. The work guard keeps the loop alive while the job runs.
template <typename Token>
auto run_offloaded(transport &t, std::function<void()> job, bool writes, Token &&token)
{
    return asio::async_initiate<Token, void()>(
        [&t, writes](auto handler, std::function<void()> work) {
            // std::function wants a copyable job; the handler is moved once.
            struct pending {
                decltype(handler) resume;
                asio::executor_work_guard<asio::io_context::executor_type> guard;
            };
            auto waiting = std::make_shared<pending>(pending{std::move(handler), asio::make_work_guard(t.loop)});
            t.settings.offload(
                [work = std::move(work), waiting, &t] {
                    work();
                    asio::post(t.loop, [waiting] { std::move(waiting->resume)(); });
                },
                writes);
        },
        token, std::move(job));
}

bool body_follows(const http::request_parser<http::string_body> &parser)
{
    return parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
}

// Whether a whole head in the buffer continues a field on the next line
// (obs-fold), which is refused rather than unfolded (RFC 9112, 5.2).
bool head_folded(const beast::flat_buffer &buffer)
{
    std::string_view seen(static_cast<const char *>(buffer.data().data()), buffer.size());
    seen = seen.substr(0, seen.find("\r\n\r\n"));
    return seen.find("\n ") != std::string_view::npos || seen.find("\n\t") != std::string_view::npos;
}

// Whether the head frames its body in the one way both ends can agree on
// (RFC 9112, sections 3.2 and 6): at most one Host, and
// either a Content-Length or a Transfer-Encoding that is chunked alone,
// never both, never chunked under another coding. Anything else could be
// read one way here and another by a proxy in front, so it gets 400 and
// the connection closes.
bool framing_sound(const http::request<http::string_body> &wire)
{
    size_t hosts = 0, lengths = 0, codings = 0, chunked = 0;
    for (const auto &field : wire) {
        std::string_view value(field.value().data(), field.value().size());
        if (field.name() == http::field::host) {
            hosts++;
        } else if (field.name() == http::field::content_length) {
            if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
                return false;
            lengths++;
        } else if (field.name() == http::field::transfer_encoding) {
            std::string_view list = value;
            while (!list.empty()) {
                size_t comma = list.find(',');
                std::string_view coding = list.substr(0, comma);
                list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
                while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
                    coding.remove_prefix(1);
                while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
                    coding.remove_suffix(1);
                if (coding.empty())
                    continue; // an empty element of a list counts for nothing
                codings++;
                if (beast::iequals(beast::string_view(coding.data(), coding.size()), "chunked"))
                    chunked++;
            }
        }
    }
    // No Host at all is left to the server, which refuses it with 421.
    if (hosts > 1)
        return false;
    if (codings == 0)
        return lengths <= 1;
    // HTTP/1.0 has no transfer codings.
    return codings == 1 && chunked == 1 && lengths == 0 && wire.version() >= 11;
}

// Whether a head that went over the limit is still in its request line.
bool request_line_unended(const beast::flat_buffer &buffer, size_t header_bytes)
{
    std::string_view seen(static_cast<const char *>(buffer.data().data()), std::min(buffer.size(), header_bytes));
    return seen.find("\r\n") == std::string_view::npos;
}

// Reads until a whole head is in the buffer: 0 then, 414 or 431 for one
// over the limits (counted as it arrives, so a flood of lines is cut
// short), -1 when the client went away or ran out of time.
asio::awaitable<int> read_head(connection &c, beast::flat_buffer &buffer, const transport_limits &limits)
{
    beast::error_code ec;
    size_t scanned = 0, lines = 0;
    for (;;) {
        std::string_view seen(static_cast<const char *>(buffer.data().data()), buffer.size());
        for (; scanned < seen.size(); scanned++) {
            if (seen[scanned] != '\n')
                continue;
            if (scanned >= 3 && seen.substr(scanned - 3, 4) == "\r\n\r\n")
                co_return 0;
            // The request line, then at most header_lines fields.
            if (++lines > limits.header_lines + 1)
                co_return 431;
        }
        if (seen.size() >= limits.header_bytes)
            co_return request_line_unended(buffer, limits.header_bytes) ? 414 : 431;
        size_t room = std::min<size_t>(4096, buffer.max_size() - buffer.size());
        size_t n = co_await c.stream.async_read_some(buffer.prepare(room), asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return -1;
        buffer.commit(n);
    }
}

// After a refusal that leaves a body unread, what the client still sends
// is taken and dropped for a moment before closing: closing on unread
// data resets the connection, which can destroy the answer before the
// client reads it. Bounded in time and bytes: an uploader over the limit
// gets the room of a large body, a head over its limits little more than
// a head, so a flood of either costs the loop next to nothing. Linux drops
// TCP data received with MSG_TRUNC without copying it.
asio::awaitable<void> drain(std::shared_ptr<connection> c, size_t budget)
{
#ifdef __linux__
    constexpr int discard = MSG_TRUNC;
#else
    constexpr int discard = 0;
#endif
    beast::error_code ec;
    auto &socket = c->stream.socket();
    socket.shutdown(tcp::socket::shutdown_send, ec);
    // Waits on the socket itself, which the stream's timer does not cover.
    // The timer's handler may run after this returns: it keeps its own
    // hold on the connection.
    auto deadline = steady::now() + std::chrono::seconds(2);
    asio::steady_timer limit(socket.get_executor(), deadline);
    limit.async_wait([c](beast::error_code late) {
        beast::error_code ignored;
        if (!late && !c->closed)
            c->stream.socket().cancel(ignored);
    });
    // Asked for no more than the sink holds, though Linux writes nothing
    // into it: the sanitizers take recv() at its word. One a loop thread,
    // not one in each draining connection's frame.
    static thread_local char sink[64 * 1024];
    // The timer cancels a wait in progress; a wait that had already ended
    // when it fired meets the deadline here.
    for (size_t taken = 0; !ec && taken < budget && steady::now() < deadline;) {
        co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            break;
        ssize_t n = ::recv(socket.native_handle(), sink, std::min(budget - taken, sizeof sink), discard | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            break;
        if (n > 0)
            taken += static_cast<size_t>(n);
    }
    limit.cancel();
}

// Whether a read or write failed because the client closed, reset or
// went silent: the connection then ends without an answer.
bool client_went_away(const beast::error_code &ec)
{
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
           ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::error::connection_reset;
}

// One request on its way through the steps of serve().
// A body this large is counted while its request lives; when the last
// such has gone, the allocator gives the memory back to the system. A
// burst of uploads would otherwise leave the server at its peak.
constexpr size_t large_body_bytes = 1 << 20;

struct large_body_hold {
    transport *t = nullptr;
    explicit large_body_hold(transport &owner) : t(&owner) { t->large_bodies++; }
    large_body_hold(const large_body_hold &) = delete;
    large_body_hold &operator=(const large_body_hold &) = delete;
    ~large_body_hold()
    {
#ifdef __GLIBC__
        if (--t->large_bodies == 0)
            malloc_trim(0);
#else
        --t->large_bodies;
#endif
    }
};

struct exchange {
    // First, so that it ends last, once the body held below is freed.
    std::optional<large_body_hold> large;
    http::request_parser<http::string_body> parser;
    http_request req;
    http_response res;
    bool keep_alive = false;
    bool body_unread = false;
    // What is taken after a refusal: a body's worth, or after a head over
    // its limits little more than a head.
    size_t drain_budget = 64u << 20;
};

// What follows a step: the handler, the answer already in ex.res, or the
// end of the connection.
enum class next { handle, answer, close };

// The transport's own answer to a request whose rest it does not read.
void refuse_unread(transport &t, exchange &ex, int status)
{
    t.settings.refuse(status, ex.req, &ex.res);
    ex.keep_alive = false;
    ex.body_unread = true;
}

// Kept alive: the next request must begin within the idle time. false
// when none came.
asio::awaitable<bool> await_next_request(connection &c, beast::flat_buffer &buffer, const transport_limits &limits)
{
    beast::error_code ec;
    c.stream.expires_after(seconds(limits.idle_seconds));
    size_t n = co_await c.stream.async_read_some(buffer.prepare(512), asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return false;
    buffer.commit(n);
    co_return true;
}

// Step 1: the head, within its sizes and time.
asio::awaitable<next> read_request_head(transport &t, connection &c, beast::flat_buffer &buffer, exchange &ex)
{
    const transport_limits &limits = t.settings.limits;
    beast::error_code ec;
    c.stream.expires_after(seconds(limits.header_seconds));
    ex.parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    // The route's limit is set once admit() has seen the head. (Beast
    // 1.74 takes an empty limit as a zero one, so it is the largest.)
    ex.parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    int head = co_await read_head(c, buffer, limits);
    if (head < 0)
        co_return next::close;
    bool folded = head == 0 && head_folded(buffer);
    if (head == 0)
        co_await http::async_read_header(c.stream, buffer, ex.parser, asio::redirect_error(asio::use_awaitable, ec));
    else
        ec = http::error::header_limit;
    c.waiting = false;
    const size_t head_drain = 4 * limits.header_bytes;
    const auto &wire = ex.parser.get();
    ex.req = head_record(wire, c.address);
    if ((head == 414) || (!ec && wire.target().size() > limits.target_bytes)) {
        refuse_unread(t, ex, 414);
        ex.drain_budget = head_drain;
        co_return next::answer;
    }
    if (head == 431 || ec == http::error::header_limit ||
        (!ec && static_cast<size_t>(std::distance(wire.begin(), wire.end())) > limits.header_lines)) {
        refuse_unread(t, ex, 431);
        ex.drain_budget = head_drain;
        co_return next::answer;
    }
    if (client_went_away(ec))
        co_return next::close;
    if (ec) {
        t.settings.refuse(400, ex.req, &ex.res);
        co_return next::answer;
    }
    if (folded || !framing_sound(wire)) {
        // Where the body ends is not known: nothing more is read.
        refuse_unread(t, ex, 400);
        ex.drain_budget = head_drain;
        co_return next::answer;
    }
    co_return next::handle;
}

// Step 2: admit() judges the head alone. false: ex.res holds its answer,
// and a body that follows is never read.
bool admit_head(transport &t, exchange &ex, admission *let)
{
    *let = t.settings.admit(ex.req, &ex.res);
    ex.keep_alive = ex.parser.get().keep_alive() && !t.stopping;
    if (let->accepted)
        return true;
    // The body is never read: the connection cannot go on.
    ex.body_unread = body_follows(ex.parser);
    ex.keep_alive = ex.keep_alive && !ex.body_unread;
    return false;
}

// Step 3: the body, within the route's limit.
asio::awaitable<next> read_body(transport &t, connection &c, beast::flat_buffer &buffer, exchange &ex,
                                const admission &let)
{
    if (!body_follows(ex.parser))
        co_return next::handle;
    const transport_limits &limits = t.settings.limits;
    const auto &wire = ex.parser.get();
    beast::error_code ec;
    auto use = asio::redirect_error(asio::use_awaitable, ec);
    size_t length = ex.parser.content_length().value_or(0);
    if (length > let.max_body) {
        refuse_unread(t, ex, 413);
        co_return next::answer;
    }
    if (beast::iequals(wire[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, wire.version()};
        c.stream.expires_after(seconds(limits.io_seconds));
        co_await http::async_write(c.stream, go_on, use);
        if (ec)
            co_return next::close;
    }
    ex.parser.body_limit(let.max_body);
    if (length >= large_body_bytes || ex.parser.chunked())
        ex.large.emplace(t);
    // The body arrives in pieces, each within the io time of the one
    // before: a client that stops sending is closed then, whatever length
    // it declared. Meanwhile the connection may be closed to make room,
    // like one still sending its head.
    c.waiting = true;
    while (!ec && !ex.parser.is_done()) {
        c.stream.expires_after(seconds(limits.io_seconds));
        co_await http::async_read_some(c.stream, buffer, ex.parser, use);
    }
    c.waiting = false;
    if (c.closed)
        co_return next::close;
    if (ec == http::error::body_limit) {
        refuse_unread(t, ex, 413);
        co_return next::answer;
    }
    if (client_went_away(ec))
        co_return next::close;
    if (ec) {
        t.settings.refuse(400, ex.req, &ex.res);
        ex.keep_alive = false;
        co_return next::answer;
    }
    co_return next::handle;
}

// Step 4: the answer goes out, and after a refusal what the client still
// sends is drained. false: the connection ends here.
asio::awaitable<bool> respond(transport &t, std::shared_ptr<connection> c, exchange &ex)
{
    const auto &wire = ex.parser.get();
    ex.keep_alive = ex.keep_alive && !t.stopping;
    auto out = wire_response(t, ex.res, wire.version() == 10 ? 10 : 11, ex.keep_alive,
                             wire.method() == http::verb::head);
    beast::error_code ec;
    // A piece at a time, each within the io time: a slow reader gets a
    // large answer whole, one that stops reading is closed.
    http::response_serializer<http::string_body> pieces(out);
    while (!ec && !pieces.is_done()) {
        c->stream.expires_after(seconds(t.settings.limits.io_seconds));
        co_await http::async_write_some(c->stream, pieces, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!ec && ex.body_unread)
        co_await drain(c, ex.drain_budget);
    co_return !ec && ex.keep_alive;
}

asio::awaitable<void> serve(transport &t, std::shared_ptr<connection> c)
{
    const transport_limits &limits = t.settings.limits;
    // Room for the largest head and a little of what follows it.
    beast::flat_buffer buffer(limits.header_bytes + 16 * 1024);
    for (bool first = true; !t.stopping && !c->closed; first = false) {
        c->waiting = true;
        c->waiting_since = steady::now();
        if (!first && buffer.size() == 0) {
            bool came = co_await await_next_request(*c, buffer, limits);
            if (!came)
                break;
        }
        exchange ex;
        next step = co_await read_request_head(t, *c, buffer, ex);
        admission let;
        if (step == next::handle && !admit_head(t, ex, &let))
            step = next::answer;
        if (step == next::handle)
            step = co_await read_body(t, *c, buffer, ex, let);
        if (step == next::close)
            break;
        if (step == next::handle) {
            ex.req.body = std::move(ex.parser.get().body());
            co_await run_offloaded(
                t, [&t, &ex] { t.settings.handle(ex.req, ex.res); }, let.writes, asio::use_awaitable);
        }
        bool goes_on = co_await respond(t, c, ex);
        if (!goes_on)
            break;
    }
    close_connection(*c);
    forget(t, *c);
}

// Hundreds of connections that came and went leave their buffers free in
// the allocator, which keeps them: give them back to the system once the
// count has fallen well below its high-water mark.
asio::awaitable<void> give_back_memory(transport &t)
{
    beast::error_code ec;
    while (!t.stopping) {
        t.trim_timer.expires_after(std::chrono::seconds(2));
        co_await t.trim_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (t.stopping)
            break;
        if (t.most_since_trim >= t.connections.size() + 128) {
#ifdef __GLIBC__
            malloc_trim(0);
#endif
            t.most_since_trim = t.connections.size();
        }
    }
}

asio::awaitable<void> accept_all(transport &t)
{
    const transport_limits &limits = t.settings.limits;
    beast::error_code ec;
    for (;;) {
        tcp::socket socket = co_await t.acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (t.stopping)
            co_return;
        if (ec) {
            // Out of descriptors, say: wait a little rather than spin.
            asio::steady_timer pause(t.loop, std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        beast::error_code ignored;
        tcp::endpoint peer = socket.remote_endpoint(ignored);
        std::string address = peer.address().to_string(ignored);
        if (t.per_client[address] >= limits.max_per_client && !close_longest_waiting(t, address))
            continue;  // the socket closes as it goes out of scope
        if (t.connections.size() >= limits.max_connections && !close_longest_waiting(t, ""))
            continue;
        socket.set_option(tcp::no_delay(true), ignored);
        auto c = std::make_shared<connection>(std::move(socket));
        c->address = address;
        c->waiting_since = steady::now();
        t.per_client[address]++;
        t.connections.push_front(c);
        c->place = t.connections.begin();
        t.most_since_trim = std::max(t.most_since_trim, t.connections.size());
        asio::co_spawn(t.loop, serve(t, c), asio::detached);
    }
}

} // namespace

transport *transport_start(const transport_settings &settings, int *port, std::string *error)
{
    auto t = std::make_unique<transport>();
    t->settings = settings;
#ifdef __GLIBC__
    // A block as large as a big body is mapped on its own and goes back to
    // the system when freed. glibc would otherwise raise this bound after
    // the first such block and serve the next ones from its heap, which a
    // burst of uploads leaves fragmented at its peak size.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(large_body_bytes));
#endif
    std::string shown = settings.host.find(':') != std::string::npos ? "[" + settings.host + "]" : settings.host;
    std::string where = shown + ":" + std::to_string(settings.port);
    beast::error_code ec;
    tcp::resolver resolver(t->loop);
    auto found = resolver.resolve(settings.host, std::to_string(settings.port),
                                  tcp::resolver::numeric_service | tcp::resolver::passive, ec);
    if (ec || found.empty()) {
        *error = "cannot listen on " + where + ": " + (ec ? ec.message() : "no such address");
        return nullptr;
    }
    tcp::endpoint endpoint = found.begin()->endpoint();
    // SO_REUSEADDR only, so a restart need not wait for old connections;
    // never SO_REUSEPORT, which would let another process share the port.
    if (t->acceptor.open(endpoint.protocol(), ec) ||
        t->acceptor.set_option(asio::socket_base::reuse_address(true), ec) || t->acceptor.bind(endpoint, ec) ||
        t->acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
        *error = "cannot listen on " + where + ": " + ec.message();
        return nullptr;
    }
    *port = t->acceptor.local_endpoint().port();
    transport *raw = t.get();
    asio::co_spawn(raw->loop, accept_all(*raw), asio::detached);
    asio::co_spawn(raw->loop, give_back_memory(*raw), asio::detached);
    raw->thread = std::thread([raw] { raw->loop.run(); });
    return t.release();
}

void transport_close(transport *t)
{
    if (t == nullptr)
        return;
    asio::post(t->loop, [t] {
        t->stopping = true;
        beast::error_code ignored;
        t->acceptor.close(ignored);
        t->trim_timer.cancel();
        for (const auto &c : t->connections)
            if (c->waiting)
                close_connection(*c);
    });
    // Requests in flight hold work of their own until answered.
    t->keep_running.reset();
    if (t->thread.joinable())
        t->thread.join();
    delete t;
}

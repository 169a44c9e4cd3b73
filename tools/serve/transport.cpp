#include "transport.h"

#include "connections.h"

#include <httplib.h>

#include <memory>
#include <strings.h>
#include <thread>

struct transport {
    httplib::Server http;
    std::thread listener;  // runs http.listen_after_bind()
    int port = 0;
};

namespace {

http_request to_record(const httplib::Request &req)
{
    http_request out;
    out.method = req.method;
    out.target = req.target;
    out.path = req.target.substr(0, req.target.find('?'));
    for (const auto &[name, value] : req.headers)
        out.headers.emplace_back(name, value);
    out.body = req.body;
    out.remote_addr = req.remote_addr;
    // httplib has already split a multipart body; it is put back together
    // so that the server reads every form the same way.
    if (req.is_multipart_form_data()) {
        std::string boundary = "lorvan-form-boundary";
        std::string body;
        for (const auto &[name, part] : req.files) {
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
            if (!part.filename.empty())
                body += "; filename=\"" + part.filename + "\"";
            body += "\r\n";
            if (!part.content_type.empty())
                body += "Content-Type: " + part.content_type + "\r\n";
            body += "\r\n" + part.content + "\r\n";
        }
        body += "--" + boundary + "--\r\n";
        out.body = std::move(body);
        for (auto &[name, value] : out.headers)
            if (strcasecmp(name.c_str(), "Content-Type") == 0)
                value = "multipart/form-data; boundary=" + boundary;
    }
    return out;
}

void from_record(const http_response &in, httplib::Response &res)
{
    res.status = in.status;
    for (const auto &[name, value] : in.headers)
        res.set_header(name, value);
    if (!in.content_type.empty())
        res.set_content(in.body, in.content_type);
}

} // namespace

transport *transport_start(const transport_settings &settings, request_handler handler, int *port,
                           std::string *error)
{
    auto t = std::make_unique<transport>();
    httplib::Server &http = t->http;
    size_t threads = settings.threads;
    // Slow and idle clients are cut after these, so they cannot keep
    // the workers from others (connections.h).
    connection_limits limits;
    limits.idle = std::min<std::chrono::milliseconds>(std::chrono::seconds(2), std::chrono::seconds(settings.timeout_seconds));
    limits.request = std::chrono::seconds(3 * settings.timeout_seconds);
    transport *raw = t.get();
    http.new_task_queue = [threads, limits, raw] { return new_guarded_pool(threads, raw->port, limits); };
    // httplib's default also sets SO_REUSEPORT, which would let another
    // process of this user bind the same port and take half the requests.
    auto listening = std::make_shared<socket_t>(INVALID_SOCKET);
    http.set_socket_options([listening](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        *listening = sock;
    });
    httplib::Headers every_response;
    for (const auto &[name, value] : settings.every_response)
        every_response.emplace(name, value);
    http.set_default_headers(every_response);
    // Without it every response waits for the client's delayed ACK (about
    // 40 ms), as httplib writes the head and the body separately.
    http.set_tcp_nodelay(true);
    http.set_read_timeout(settings.timeout_seconds, 0);
    http.set_write_timeout(settings.timeout_seconds, 0);
    http.set_keep_alive_timeout(5);
    http.set_keep_alive_max_count(1000);
    http.set_payload_max_length(settings.max_body);
    auto serve = [handler](const httplib::Request &req, httplib::Response &res) {
        http_response out;
        {
            // From here to the response, the connection is never cut as idle.
            handler_running busy;
            handler(to_record(req), out);
        }
        from_record(out, res);
        // A busy keep-alive client gives its worker back when others wait.
        if (others_waiting())
            res.set_header("Connection", "close");
    };
    // Every path, including one whose decoded form holds a line break
    // (which ".*" would not match): the handler judges it.
    const char *every_path = "[\\s\\S]*";
    http.Get(every_path, serve);
    http.Post(every_path, serve);
    http.Put(every_path, serve);
    http.Delete(every_path, serve);

    if (settings.port == 0) {
        t->port = http.bind_to_any_port(settings.host);
        if (t->port < 0) {
            *error = "cannot listen on " + settings.host;
            return nullptr;
        }
    } else {
        if (!http.bind_to_port(settings.host, settings.port)) {
            *error = "cannot listen on " + settings.host + ":" + std::to_string(settings.port);
            return nullptr;
        }
        t->port = settings.port;
    }
    // httplib listens with a backlog of 5: clients that connect faster than
    // the listener accepts (64 of them, say, each reconnecting when told
    // Connection: close) lose their SYN and retry only after a second.
    // Listening again on the socket only raises the backlog.
    if (*listening != INVALID_SOCKET)
        listen(*listening, SOMAXCONN);
    t->listener = std::thread([raw] { raw->http.listen_after_bind(); });
    *port = t->port;
    return t.release();
}

void transport_close(transport *t)
{
    if (t == nullptr)
        return;
    t->http.stop();
    if (t->listener.joinable())
        t->listener.join();
    delete t;
}

// The floor of the web benchmarks: the same HTTP server as `lorvan serve`
// (cpp-httplib on the same guarded pool, headers and time-outs) answering
// every GET with a fixed text read once from a file, so that the ratio of
// the two shows what rendering and the library cost.
//
//   lorvan_web_static FILE [THREADS]   prints "Serving FILE at http://127.0.0.1:PORT/"
#include "connections.h"

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: lorvan_web_static FILE [THREADS]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();

    httplib::Server http;
    size_t threads = argc == 3 ? strtoul(argv[2], nullptr, 10)
                               : std::max<size_t>(64, 2 * std::thread::hardware_concurrency());
    int port = -1;
    connection_limits limits;
    limits.idle = std::chrono::seconds(2);
    limits.request = std::chrono::seconds(30);
    http.new_task_queue = [threads, limits, &port] { return new_guarded_pool(threads, port, limits); };
    socket_t listening = INVALID_SOCKET;
    http.set_socket_options([&listening](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listening = sock;
    });
    http.set_default_headers({
        {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'; form-action 'self'; base-uri 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "same-origin"},
    });
    http.set_tcp_nodelay(true);
    http.set_read_timeout(10, 0);
    http.set_write_timeout(10, 0);
    http.set_keep_alive_timeout(5);
    http.set_keep_alive_max_count(1000);
    http.Get(".*", [&text](const httplib::Request &, httplib::Response &res) {
        handler_running busy;
        res.set_content(text, "text/html; charset=utf-8");
    });
    port = http.bind_to_any_port("127.0.0.1");
    if (port < 0) {
        fprintf(stderr, "lorvan_web_static: cannot listen on 127.0.0.1\n");
        return 1;
    }
    // The server's own backlog (see server.cpp).
    if (listening != INVALID_SOCKET)
        listen(listening, SOMAXCONN);
    printf("Serving %s at http://127.0.0.1:%d/\n", argv[1], port);
    fflush(stdout);
    return http.listen_after_bind() ? 0 : 1;
}

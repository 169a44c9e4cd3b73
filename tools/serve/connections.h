// Keeps slow and idle clients from holding the web host's workers.
//
// cpp-httplib gives each connection one worker thread from accept to close,
// and its time limits apply to each read alone: a client that sends nothing
// holds a worker for the keep-alive time, and one that sends a byte every few
// seconds holds it for ever. This task queue runs httplib's connection tasks
// on its own workers and watches each connection's socket:
//   - a worker takes the oldest connection that has something to read, so
//     connections that send nothing wait without a worker;
//   - a connection that neither sent nor received anything for `idle`, while
//     no handler runs for it and nothing it sent waits to be read, is shut
//     down;
//   - so is one whose current request (from the moment a worker took it, or
//     from the end of its previous handler) has taken longer than `request`
//     without reaching a handler. Time spent waiting in the queue for a
//     worker does not count: that delay is the server's, not the client's.
// A shut-down socket reads as closed, so httplib's task ends at once and its
// worker is free. A running handler (a save, say) is never cut.
#ifndef LORVAN_SERVE_CONNECTIONS_H
#define LORVAN_SERVE_CONNECTIONS_H

#include <httplib.h>

#include <chrono>
#include <cstddef>

struct connection_limits {
    std::chrono::milliseconds idle{2000};
    std::chrono::milliseconds request{30000};
};

// A task queue for httplib::Server::new_task_queue. `port` is the port the
// server listens on (its connections are told from other sockets by it).
httplib::TaskQueue *new_guarded_pool(size_t threads, int port, connection_limits limits);

// Held by the request's handler on the worker's thread: while it lives, the
// connection is never cut, and when it ends the next request's time starts.
struct handler_running {
    handler_running();
    ~handler_running();
    handler_running(const handler_running &) = delete;
    handler_running &operator=(const handler_running &) = delete;
};

// Whether connections wait in the queue for a worker while this worker's
// handler runs. The response then closes its connection, so that a client
// that keeps its connection busy does not keep its worker from the others.
bool others_waiting();

#endif

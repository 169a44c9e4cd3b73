// The one part of the web host that knows the HTTP library (Boost.Beast on
// Boost.Asio). Connections live on one event loop thread: reading a
// request, waiting for the next one and writing a response cost memory and
// a socket, never a thread. Only the handler, which waits for git, runs
// elsewhere: the server hands it to a pool of its own (offload).
//
// Each request goes through three steps:
//   1. its head is read, within header_bytes, header_lines and
//      header_seconds (431 beyond the sizes; silence closes); a head whose
//      body could be framed two ways (a Transfer-Encoding other than
//      chunked alone, one beside a Content-Length, lengths that are not
//      one number, two Hosts, a folded field) gets 400 and the connection
//      closes;
//   2. admit() judges the head alone and says how large a body it takes,
//      or answers at once (then the body is never read);
//   3. the body is read, the handler runs through offload(), and its
//      response is written back.
// Connections are counted per client address and in all; at either limit
// the connection that has waited longest for its request (idle, still
// sending its head, or still sending its body) is closed to make room. One
// whose request is in, being handled or answered, is never cut for that.
// A body and an answer go in pieces, each within io_seconds of the last.
#ifndef LORVAN_HTTP_TRANSPORT_H
#define LORVAN_HTTP_TRANSPORT_H

#include "message.h"

#include <cstddef>
#include <functional>
#include <string>

struct transport_limits {
    size_t header_bytes = 16 * 1024;    // the request line and headers together
    size_t target_bytes = 8 * 1024;     // the path and query (414 beyond)
    size_t header_lines = 100;          // header fields
    double header_seconds = 10;         // from the first byte of a request to the end of its head
    double idle_seconds = 5;            // a kept-alive connection waits this long for its next request
    double io_seconds = 10;             // a body or a response that makes no progress for this long is dropped
    size_t max_connections = 4096;      // in all
    size_t max_per_client = 256;        // from one client address
};

// What admit() decides from a request's head.
struct admission {
    bool accepted = true;     // false: send `refusal` and read no body
    size_t max_body = 0;      // the largest body taken; a larger one gets too_large
    bool writes = false;      // the handler changes the wiki (offload's second argument)
};

struct transport_settings {
    std::string host;             // the address to listen on
    int port = 0;                 // 0: the system picks a free port
    transport_limits limits;
    header_fields every_response; // headers on every response, the transport's own errors too
    // Judges a head (http_request without its body). On refusal it fills
    // the response.
    std::function<admission(const http_request &head, http_response *refusal)> admit;
    // The transport's own answers: 400 (not HTTP), 413 (a chunked body over
    // the limit), 414 (a target over its limit), 431 (a head over its
    // limits).
    std::function<void(int status, const http_request &head, http_response *res)> refuse;
    // Runs the request's handler.
    std::function<void(const http_request &req, http_response &res)> handle;
    // Runs a job on another thread; the transport gives it the handler's
    // run, and continues the connection once the job has ended.
    std::function<void(std::function<void()> job, bool writes)> offload;
};

struct transport;

// Binds the address and starts the event loop in a thread of its own.
// nullptr with *error ("cannot listen on HOST:PORT: why") when the address
// cannot be bound; else *port is the port bound.
transport *transport_start(const transport_settings &settings, int *port, std::string *error);

// Stops taking connections and closes the waiting ones, lets requests in
// flight finish, waits for the loop and frees the transport.
void transport_close(transport *t);

#endif

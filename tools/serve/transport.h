// The one part of the web host that knows the HTTP library: it listens,
// reads each request into an http_request (request.h), hands it to the
// server's handler, and sends back its http_response.
#ifndef LORVAN_SERVE_TRANSPORT_H
#define LORVAN_SERVE_TRANSPORT_H

#include "request.h"

#include <cstddef>
#include <functional>
#include <string>

struct transport_settings {
    std::string host;            // the address to listen on
    int port = 0;                // 0: the system picks a free port
    size_t threads = 64;         // workers that run the handler
    int timeout_seconds = 10;    // a client that sends or reads nothing for this long is dropped
    size_t max_body = 1 << 20;   // the largest body read at all
    header_fields every_response; // headers on every response, the transport's own errors too
};

using request_handler = std::function<void(const http_request &, http_response &)>;

struct transport;

// Binds the address and starts serving in threads of its own. nullptr with
// *error ("cannot listen on HOST:PORT: why") when the address cannot be
// bound; else *port is the port bound.
transport *transport_start(const transport_settings &settings, request_handler handler, int *port,
                           std::string *error);

// Stops taking connections, lets requests in flight finish, waits for the
// threads and frees the transport.
void transport_close(transport *t);

#endif

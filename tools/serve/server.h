// `lorvan serve`: the wiki in a web browser.
//
// The pieces, and where to extend them:
//   - routes.cpp holds the route table, read top to bottom: method, path,
//     whether the rest of the path is a title, the handler, the right it
//     needs and how a writing request proves it came from this server.
//   - dispatch() (server.cpp) is the one place that decodes the title and
//     the query, checks the right (check_right), the session token or the
//     origin, and the size limits, before any handler runs. Handlers only do
//     their work.
//   - server_context holds what lives as long as the server; after every
//     successful change a handler calls changed(), which runs each on_change
//     hook.
#ifndef LORVAN_SERVE_SERVER_H
#define LORVAN_SERVE_SERVER_H

#include "access.h"
#include "decode.h"
#include "mirror.h"

#include <lorvan.h>

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct serve_options {
    std::string wiki_dir;                  // the wiki's root as the person gave it
    std::string host = "127.0.0.1";
    int port = 8080;                       // 0: the system picks a free port
    size_t max_page_bytes = 4 << 20;       // a page text over this gets 413
    size_t threads = 0;                    // worker threads; 0: two per processor, at least 64
    int timeout_seconds = 10;              // a client that sends or reads nothing for this long is dropped
    access_settings access;                // who may read and change (access.h)
    mirror_options background;             // push mirror, replica, maintenance (mirror.h)
};

// What a route needs of the person asking: nothing (the sign-in page and
// the stylesheet), the right to read, or the right to change the wiki. Who
// has which right depends on the access mode (access.h).
enum class right { anyone, read, write };

// How a writing route checks that the request came from this server's own
// pages: a form carries the session token; the API refuses other origins.
enum class guard { none, form_token, same_origin };

struct server_context;

// Everything a handler is given for one request.
struct request_state {
    const httplib::Request &req;
    httplib::Response &res;
    server_context &server;
    lorvan_handle *wiki;       // this worker thread's own handle
    std::string title;         // the decoded title, for routes that take one
    form_fields query;         // the decoded query string
    form_fields form;          // the decoded fields of a form (urlencoded or multipart)
    std::string token;         // the session's token (from its cookie, or fresh)
    bool new_token = false;    // the token is fresh: set its cookie on the response
    std::string author;        // who makes the change: the signed-in account, else as the request names them
    std::optional<account> person;  // the signed-in account, set by check_right()

    // The first value of a query or form field, or "" when absent.
    std::string query_value(std::string_view name) const;
    std::string form_value(std::string_view name) const;
    bool has_form_value(std::string_view name) const;
};

using route_handler = void (*)(request_state &);

struct route {
    const char *method;        // "GET", "POST", "PUT", "DELETE"
    const char *path;          // exact path, or the prefix before a title when takes_title
    bool takes_title;
    route_handler handler;
    enum right needs;
    enum guard guard;
};

// The table, in routes.cpp.
extern const route routes[];
extern const size_t route_count;

struct server_context {
    serve_options options;
    std::string wiki_name;                 // shown in every page's header
    std::vector<std::string> banners;      // shown on every page; the open warning goes here
    std::mutex change_lock;                // held from the check of a base to the end of its save
    std::vector<std::function<void(server_context &)>> on_change; // run after every successful change
    uint64_t id = 0;                       // tells this server's per-thread handles from another's
    httplib::Server http;
    int port = 0;                          // the port actually bound
    std::thread listener;                  // runs http.listen_after_bind()
    access_state access;                   // the mode, the accounts, the sessions, the sign-in throttles
    std::unique_ptr<mirror, void (*)(mirror *)> background{nullptr, nullptr};  // mirror_start()
};

// Called by a handler after each successful change (save, delete, rollback),
// with the change lock released.
void changed(server_context &ctx);

// Whether the person may use a route that needs `needs` (access.cpp): 0
// when allowed, else the status of the response it has already sent (401,
// 403, 429, or 303 to the sign-in page). Sets rs.person for a signed-in
// person.
int check_right(request_state &rs, right needs);

// The sign-in page and form, and sign-out (access.cpp).
void login_page(request_state &rs);
void login_form(request_state &rs);
void logout_form(request_state &rs);

// The value of one cookie of the request, or "".
std::string cookie_value(const httplib::Request &req, std::string_view name);

// Sets the response to an HTML error page with the message, escaped.
void send_error(request_state &rs, int status, const std::string &message);
// Sets the response to a whole HTML page in the frame every page shares.
void send_page(request_state &rs, int status, const std::string &heading, const std::string &body,
               const std::string &page_title = {}, const std::string &notice = {});
// 303 to a path this server built (already escaped).
void send_redirect(request_state &rs, const std::string &location);

// Starts a server in a thread of its own. Returns nullptr with *error set
// when the wiki cannot be opened or the address cannot be bound. The
// open_warning, if any, is shown as a banner.
std::unique_ptr<server_context> server_start(const serve_options &options, const std::string &open_warning,
                                             std::string *error);
// Stops taking connections, lets requests in flight finish, and waits.
void server_stop(server_context &ctx);

// Splits "HOST:PORT" ("[::1]:PORT" for IPv6); false when it is not one.
bool parse_listen(std::string_view listen, std::string *host, int *port);

// The whole `serve` command: starts, prints "Serving DIR at http://HOST:PORT/"
// (flushed), serves until SIGINT or SIGTERM, and returns the exit status.
int serve_run(const serve_options &options, const std::string &open_warning);

#endif

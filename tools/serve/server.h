// `lorvan serve`: the wiki in a web browser.
//
// The pieces, and where to extend them:
//   - routes.cpp holds the route table, read top to bottom: method, path,
//     whether the rest of the path is a title, the handler, the right it
//     needs, how a writing request proves it came from this server, and
//     whether it commits.
//   - dispatch() (server.cpp) is the one place that decodes the title and
//     the query, checks the right (check_right), the session token or the
//     origin, and the size limits, before any handler runs; for a route that
//     commits it holds the change lock and afterwards runs each on_change
//     hook. Handlers only do their work.
//   - handlers see request.h's state and tools/http's records only;
//     transport.cpp is the one file that knows the HTTP library.
//   - server_context holds what lives as long as the server.
#ifndef LORVAN_SERVE_SERVER_H
#define LORVAN_SERVE_SERVER_H

#include "access.h"
#include "decode.h"
#include "heavy.h"
#include "index.h"
#include "metrics.h"
#include "progress.h"
#include "mirror.h"
#include "recovery.h"
#include "request.h"
#include "transport.h"
#include "viewcache.h"

#include <lorvan.h>

#include <atomic>
#include <condition_variable>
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
    size_t max_file_bytes = 10 << 20;      // a file over this gets 413 (routes with body_limit::file)
    size_t threads = 0;                    // threads for page views; 0: two per processor, at least 8
    size_t heavy_views = 0;                // histories, diffs and searches computed at once; 0: one per processor
    int timeout_seconds = 10;              // a body or a response that makes no progress this long is dropped
    int index_wait_ms = 2000;              // how long the start waits for the search index before it listens anyway
    transport_limits limits;               // header sizes and times, connections (transport.h)
    std::vector<std::string> host_names;   // --host: more names the Host header may give
    access_settings access;                // who may read and change (access.h)
    mirror_options background;             // push mirror, replica, maintenance (mirror.h)
    bool allow_remote_images = false;      // img-src also takes https: (remote images tell other sites who reads)
    std::string title;                     // --title: the wiki's name in the header; "": the directory's name
    long replica_stale_after = 600;        // seconds of failing pulls before a replica's /healthz answers 503
};

// How a writing route checks that the request came from this server's own
// pages: a form carries the session token; the API refuses other origins.
enum class guard { none, form_token, same_origin };

// The largest body a route takes: a page's text (--max-page-bytes, with
// room for a form's escapes and framing) or a file (--max-file-bytes).
// Only POST and PUT take a body at all.
enum class body_limit { page, file };

using route_handler = void (*)(request_state &);

struct route {
    const char *method;        // "GET", "POST", "PUT", "DELETE"
    const char *path;          // exact path, or the prefix before a title when takes_title
    bool takes_title;
    route_handler handler;
    enum right needs;
    enum guard guard;
    // The route changes the wiki: its handler runs holding the change lock,
    // and after it succeeds (a status below 400, unless it set
    // rs.unchanged) the mirror and the background maintenance are told.
    // Its handler takes no lock and calls no hook itself.
    bool commits = false;
    enum body_limit body = body_limit::page;
};

// The table, in routes.cpp.
extern const route routes[];
extern const size_t route_count;
// What every route that needs the right to write answers instead on a
// read-only replica, in routes.cpp beside the table.
extern const route_handler replica_guard;

struct worker_pool;
struct server_context;

// What a change that succeeded touched, for the hooks that follow it.
struct change_made {
    lorvan_handle *wiki;                    // the handle the change went through
    const std::vector<std::string> &pages;  // the titles it changed
};
using change_hook = std::function<void(server_context &, const change_made &)>;

// The search index, opened (or built) in a thread of its own so that the
// server listens at once. Invariant: `ready` is set once the index is open
// and owns it from then on; `problem` and `opening` change under `lock`;
// the destructor waits for the opener and closes the index.
struct index_keeper {
    std::atomic<page_index *> ready{nullptr};
    index_progress progress;               // of the build under way
    std::mutex lock;
    std::string problem;                   // why the last opening failed, "" when none did
    bool opening = false;
    std::condition_variable opened;        // when an opening ends
    std::thread opener;
    std::function<void(const std::string &)> log;

    index_keeper() = default;
    ~index_keeper();
    index_keeper(const index_keeper &) = delete;
    index_keeper &operator=(const index_keeper &) = delete;
};

struct server_context {
    serve_options options;
    site_info site;                        // the wiki's name, the banners, the cookies' attributes
    lock_watch locks;                      // git locks a crash left, and what stays of them (recovery.h)
    std::mutex change_lock;                // held by a route that commits, for the whole of its handler
    std::vector<change_hook> on_change;    // run after every successful change, in order
    uint64_t id = 0;                       // tells this server's per-thread handles from another's
    int port = 0;                          // the port actually bound
    access_state access;                   // the mode, the accounts, the sessions, the sign-in throttles
    std::unique_ptr<view_cache, void (*)(view_cache *)> views{nullptr, nullptr}; // what page views keep (viewcache.h)
    std::unique_ptr<mirror, void (*)(mirror *)> background{nullptr, nullptr};  // mirror_start()
    std::unique_ptr<worker_pool, void (*)(worker_pool *)> readers{nullptr, nullptr};  // run page views
    std::unique_ptr<worker_pool, void (*)(worker_pool *)> writers{nullptr, nullptr};  // run routes that commit
    std::unique_ptr<transport, void (*)(transport *)> http{nullptr, nullptr};  // transport.h
    index_keeper index;                    // search and backlinks (find.h: ready_index)
    server_metrics metrics;                // what /metrics counts (metrics.h)
    time_t started_at = 0;
    heavy_limiter heavy;                   // bounds and shares histories, diffs and searches (heavy.h)
};

// Who a change is credited to: a name, or "Name <mail>", without control
// characters. Empty means the wiki's default identity.
bool acceptable_author(std::string_view author);

// Runs each on_change hook; dispatch() calls it after a route that
// commits has succeeded, with the change lock released.
void changed(server_context &ctx, const change_made &change);

// Starts a server in a thread of its own. Returns nullptr with *error set
// when the wiki cannot be opened or the address cannot be bound. The
// open_warning, if any, is shown as a banner.
std::unique_ptr<server_context> server_start(const serve_options &options, const std::string &open_warning,
                                             std::string *error);
// Stops taking connections, lets requests in flight finish, and waits.
void server_stop(server_context &ctx);

// Splits "HOST:PORT" ("[::1]:PORT" for IPv6); false when it is not one.
bool parse_listen(std::string_view listen, std::string *host, int *port);

// The whole `serve` command: starts, prints "Serving DIR at
// http://HOST:PORT/ (access: MODE)" (flushed), serves until SIGINT or
// SIGTERM, and returns the exit status.
int serve_run(const serve_options &options, const std::string &open_warning);

#endif

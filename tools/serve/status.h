// The server's /status page (the push mirror, the replica, maintenance),
// what monitoring reads (/api/status, /healthz, /metrics), and the answer a
// read-only replica gives every writing route.
#ifndef LORVAN_SERVE_STATUS_H
#define LORVAN_SERVE_STATUS_H

#include "mirror.h"
#include "server.h"

// GET /status, and the same as JSON at GET /api/status (for monitoring).
void status_page(request_state &rs);
void api_status(request_state &rs);

// GET /healthz: 200 "ok" when the server can serve and save; 503 with a
// short reason when saves are refused (held locks, a read-only disk, a
// broken git index) and on a replica whose pulls have failed for longer
// than --replica-stale-after.
void healthz(request_state &rs);
// GET /metrics in Prometheus's text format (metrics.h).
void metrics_page(request_state &rs);

// Why saves would be refused now, "" when they would not.
std::string health_problem(const server_context &ctx);

// 405, with a page (or, under /api/, a line) saying where edits go.
void refuse_on_replica(request_state &rs);

// The status as HTML, every value escaped. `head` is the wiki's own commit.
std::string view_status(const mirror_status &s, const std::string &head, bool replica);

#endif

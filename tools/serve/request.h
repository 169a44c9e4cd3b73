// What every handler shares: the state of one request and the ways to
// answer it.
//
// This module sits beneath server.cpp (the route table and dispatch) and
// access.cpp (who may do what), so neither needs the other's header to
// answer a request.
#ifndef LORVAN_SERVE_REQUEST_H
#define LORVAN_SERVE_REQUEST_H

#include "accounts.h"
#include "decode.h"
#include "message.h"
#include "multipart.h"

#include <lorvan.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct server_context;
struct access_state;
struct lock_watch;

// What every page of this server shows and every cookie carries, fixed
// when it starts.
struct site_info {
    std::string wiki_name;                 // shown in every page's header
    std::vector<std::string> banners;      // shown on every page; the open warning goes here
    bool sign_in_link = false;             // access is not open: pages link to /login
    std::string cookie_attributes;         // "; Path=/; HttpOnly; ..." (access.h)
    const lock_watch *locks = nullptr;     // its account of leftover git locks shows as a banner
    std::string wiki_root;                 // whose file system a failure is checked against (a full disk)
};

// Everything a handler is given for one request.
struct request_state {
    const http_request &req;
    http_response &res;
    server_context &server;
    const site_info &site;
    access_state &access;
    lorvan_handle *wiki = nullptr;  // a handle of the worker that runs the handler
    std::string title{};         // the decoded title, for routes that take one
    form_fields query{};         // the decoded query string
    form_fields form{};          // the decoded fields of a form (urlencoded or multipart)
    std::vector<multipart_part> files{}; // a multipart form's file parts, as sent
    std::string token{};         // the session's form token (from its cookie, or fresh)
    bool new_token = false;    // the token is fresh: set its cookie on the response
    std::string author{};        // who makes the change: the signed-in account, else as the request names them
    std::optional<account> person{};  // the signed-in account, set by check_right()
    bool unchanged = false;    // a writing route that succeeded without a commit says so here
    std::vector<std::string> touched{};  // pages a committing route changed besides `title` (a rename's new title)

    // The first value of a query or form field, or "" when absent.
    std::string query_value(std::string_view name) const;
    std::string form_value(std::string_view name) const;
    bool has_form_value(std::string_view name) const;
};

// The value of one cookie of the request, or "".
std::string cookie_value(const http_request &req, std::string_view name);

// Sets the response to an HTML error page with the message, escaped (plain
// text on /api/).
void send_error(request_state &rs, int status, const std::string &message);
// The message of the last 5xx send_error() made on this thread, once (for
// the request's log line); "" when none.
std::string last_error_message();
// Answers 500 for a failure of the wiki itself: the visitor is told `what`
// failed, in the wiki's terms ("The wiki's disk is full; nothing was
// saved." when it is), never the library's or git's words in `detail`,
// which name the server's paths; those go to the log, with the request's
// method and path.
void send_failure(request_state &rs, const char *what, const std::string &detail);
// Sets the response to a whole HTML page in the frame every page shares.
void send_page(request_state &rs, int status, const std::string &heading, const std::string &body,
               const std::string &page_title = {}, const std::string &notice = {});
// The same with a frame the handler has begun (its heading, page title,
// notice, feed); the site's own parts are filled in here.
struct frame;
void send_view(request_state &rs, int status, frame f, const std::string &body);
// 303 (or `status`: 308 for an address that moved) to a path this server
// built (already escaped).
void send_redirect(request_state &rs, const std::string &location, int status = 303);
// The same, telling the page it lands on what just happened: a flash, a
// short-lived cookie that the next HTML page shows once and clears. It is
// the client's to change, so it is checked again when read, and is only
// ever shown escaped.
struct flash_note;
void send_redirect(request_state &rs, const std::string &location, const flash_note &told);

// The remembered author travels as hex, so no ';' or '%' in it can split
// or change the cookie on its way; "" for a value that is not whole hex.
std::string to_cookie_hex(const std::string &text);
std::string from_cookie_hex(const std::string &hex);

// The name of the form token's cookie.
extern const char token_cookie[];

#endif

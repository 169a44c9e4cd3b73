// Who may do what on `lorvan serve`: the access mode, sign-in and sign-out,
// and the check of a route's right, made once at dispatch.
//
//   open           anyone may read and change; only on loopback unless
//                  --allow-open-network.
//   login-to-edit  anyone may read; changing needs an account. The default
//                  once any account exists.
//   private        everything but the sign-in page and the stylesheet needs
//                  an account.
//
// A person is signed in by, in this order: the header a trusted proxy sets
// (--auth-header, from a --trusted-proxy address only), the session cookie,
// an API token (Authorization: Bearer, on any route), or, on /api/ only,
// HTTP Basic credentials of an account (the slow way: an Argon2id check per
// request). A signed-in person's changes carry the account's name and
// address as their author, whatever the request says. A read-only token
// gets 403 on every route that changes the wiki, in every mode.
#ifndef LORVAN_SERVE_ACCESS_H
#define LORVAN_SERVE_ACCESS_H

#include "accounts.h"
#include "proxy.h"
#include "sessions.h"
#include "throttle.h"
#include "tokens.h"

#include "request.h"

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

enum class access_mode { open, login_to_edit, private_wiki };

// What the command line says.
struct access_settings {
    std::string mode;               // "open", "login-to-edit", "private"; "" for the default
    bool allow_open_network = false;
    bool secure_cookies = false;    // add Secure to the cookies, for use behind TLS
    std::string users_file;         // "" for <root>/meta/users
    int session_hours = 12;
    std::string auth_header;        // --auth-header: the signed-in person's name, set by a trusted proxy
    std::string auth_email_header;  // --auth-email-header: their address (optional)
    std::vector<std::string> trusted_proxies;  // --trusted-proxy: addresses and CIDR ranges
    std::string metrics_token;      // --metrics-token: what /healthz and /metrics need, "" for none
};

struct server_metrics;

struct access_state {
    access_mode mode = access_mode::open;
    bool secure_cookies = false;
    account_book accounts;
    token_book tokens;
    session_store sessions;
    // Failed sign-ins are slowed per client and account together, so a
    // stranger's failures never hold up the right password from another
    // client; per account alone and per client alone with much larger
    // allowances, against guessing from many addresses or many names.
    throttle by_client_and_account;
    throttle by_account;
    throttle by_client;
    unsigned char token_key[32] = {};  // keys the form tokens of sessions (session_form_token)
    std::vector<address_range> trusted_proxies;
    std::string auth_header, auth_email_header;
    // Addresses already warned about for sending the proxy's header
    // themselves: one warning each, a bounded number in all.
    std::mutex warned_guard;
    std::set<std::string> warned;
    std::string metrics_token;
    server_metrics *metrics = nullptr;  // counts sign-ins, when set
};

// The client's address: the peer's, or behind a trusted proxy the one it
// names in X-Forwarded-For. Every log line, throttle and limit that is
// about a client uses this.
std::string request_client(const access_state &access, const http_request &req);

// The form token of a signed-in session: a keyed digest of its id, so it
// changes with every sign-in and nobody without the id can make it.
std::string session_form_token(const access_state &state, std::string_view session_id);

// Parses a mode's name; false for anything else.
bool parse_access_mode(std::string_view name, access_mode *mode);
const char *access_mode_name(access_mode mode);

// Whether a listening address reaches only this machine.
bool is_loopback(std::string_view host);

// Decides the mode and reads the accounts before the server listens. false
// with *error when the settings cannot be served as asked (open access on
// the network without --allow-open-network, an unreadable users file).
// Things worth saying but not refusing go to *warnings.
bool start_access(access_state &state, const access_settings &settings, const std::string &wiki_dir,
                  const std::string &host, std::string *error, std::vector<std::string> *warnings);

// The cookie attributes every cookie of this server carries.
std::string cookie_attributes(const access_state &state);

// What a route needs of the person asking: nothing (the sign-in page and
// the stylesheet), the right to read, or the right to change the wiki. Who
// has which right depends on the access mode.
// `monitor` is for /healthz and /metrics: anyone, unless --metrics-token
// is given, and then only a request that sends it as a Bearer token.
enum class right { anyone, read, write, monitor };

// Whether the person may use a route that needs `needs`: 0 when allowed,
// else the status of the response it has already sent (401, 403, 429, or
// 303 to the sign-in page). Sets rs.person for a signed-in person.
int check_right(request_state &rs, right needs);

// The sign-in page and form, and sign-out.
void login_page(request_state &rs);
void login_form(request_state &rs);
void logout_form(request_state &rs);

#endif

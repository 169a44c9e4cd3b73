#include "access.h"

#include "decode.h"
#include "html.h"
#include "log.h"
#include "process.h"
#include "metrics.h"
#include "request.h"

#include <sodium.h>

#include <arpa/inet.h>
#include <cstring>
#include <sys/stat.h>

namespace {

const char session_cookie[] = "lorvan_session";

// Where a sign-in may send the person afterwards: a path of this server,
// as a browser sends it (printable ASCII), never another site ("//host")
// and nothing that could break the Location header.
bool acceptable_next(std::string_view next)
{
    // A browser reads "//host/x" as another host, so the second slash matters: "/a" passes and
    // "//a" does not.
    if (next.empty() || next.size() > 2000 || next.front() != '/' || next.starts_with("//"))
        return false;
    // The range refuses space, CR, LF and the other control characters as well as bytes from 0x7f
    // up. Browsers treat a backslash like a slash, so "/\host" would otherwise act as "//host".
    for (unsigned char c : next)
        if (c <= 0x20 || c >= 0x7f || c == '\\')
            return false;
    return true;
}

bool is_api(const request_state &rs)
{
    return rs.req.path.starts_with("/api/");
}

// Also used to remove the cookie: an empty id with max_age 0 makes the browser drop it. The
// attributes must be the same in both cases, since a browser replaces a cookie only when name and
// path match.
void set_session_cookie(request_state &rs, const std::string &id, long long max_age)
{
    rs.res.set_header("Set-Cookie", std::string(session_cookie) + "=" + id + cookie_attributes(rs.access) +
                                        "; Max-Age=" + std::to_string(max_age));
}

// The account of a session that is known, not expired, and whose account
// still exists with the password it had at sign-in.
std::optional<account> session_account(access_state &access, std::string_view id)
{
    std::optional<session> found = find_session(access.sessions, id);
    if (!found)
        return std::nullopt;
    std::optional<account> person = find_account(access.accounts, found->account);
    if (!person || account_stamp(person->hash) != found->account_stamp) {
        end_session(access.sessions, id);
        return std::nullopt;
    }
    return person;
}

// throttled means the password was not looked at and *wait holds the seconds to go; refused means
// that the name or the password did not pass.
enum class attempt { signed_in, refused, throttled };

// One password check, slowed per client and account, per account, and per
// client. Logged either way, never with the password.
attempt try_password(request_state &rs, const std::string &name, const std::string &password,
                     std::optional<account> *person, std::chrono::seconds *wait)
{
    access_state &access = rs.access;
    std::string client = request_client(rs.access, rs.req);
    // Names have at most 64 bytes; a longer text is kept short as a key.
    std::string_view short_name = std::string_view(name).substr(0, 65);
    std::string pair = client + "\n" + std::string(short_name);
    throttle *limits[] = {&access.by_client_and_account, &access.by_account, &access.by_client};
    std::string_view keys[] = {pair, short_name, client};
    for (size_t i = 0; i < 3; i++) {
        *wait = begin_attempt(*limits[i], keys[i]);
        if (wait->count() > 0) {
            // Attempts already counted by the earlier throttles are given
            // back: a refusal unchecked is not a failure.
            for (size_t j = 0; j < i; j++)
                attempt_succeeded(*limits[j], keys[j], false);
            if (access.metrics)
                access.metrics->sign_ins_throttled++;
            log_record(log_level::warning, "sign-in-throttled",
                       {{"client", client}, {"account", std::string(short_name)}, {"wait", std::to_string(wait->count())}});
            return attempt::throttled;
        }
    }
    // A name that cannot exist is refused without the slow check; that
    // tells nothing about which names do exist.
    if (account_name_problem(name).empty() && password_problem(password).empty())
        *person = check_account_password(access.accounts, name, password);
    if (!*person) {
        if (access.metrics)
            access.metrics->sign_in_failures++;
        log_record(log_level::warning, "sign-in-failed", {{"client", client}, {"account", std::string(short_name)}});
        return attempt::refused;
    }
    if (access.metrics)
        access.metrics->sign_ins++;
    attempt_succeeded(access.by_client_and_account, pair, true);
    attempt_succeeded(access.by_account, short_name, false);
    attempt_succeeded(access.by_client, client, false);
    return attempt::signed_in;
}

// The person a trusted proxy names in --auth-header. From any other
// address the header is only the client's claim: ignored, and logged once
// per address.
std::optional<account> proxy_person(request_state &rs)
{
    access_state &access = rs.access;
    if (access.auth_header.empty() || !rs.req.has_header(access.auth_header))
        return std::nullopt;
    const std::string &peer = rs.req.remote_addr;
    if (!in_ranges(access.trusted_proxies, peer)) {
        std::lock_guard hold(access.warned_guard);
        if (access.warned.size() < 1000 && access.warned.insert(peer).second)
            log_record(log_level::warning, "untrusted-auth-header",
                       {{"client", peer}, {"header", access.auth_header}});
        return std::nullopt;
    }
    // A proxy sets the header once; two mean one came from the client.
    if (rs.req.get_header_value_count(access.auth_header) != 1 ||
        (!access.auth_email_header.empty() && rs.req.get_header_value_count(access.auth_email_header) > 1)) {
        log_record(log_level::warning, "bad-auth-header",
                   {{"client", request_client(rs.access, rs.req)}, {"reason", "the header came more than once"}});
        return std::nullopt;
    }
    account person{rs.req.get_header_value(access.auth_header), "", ""};
    if (!access.auth_email_header.empty())
        person.email = rs.req.get_header_value(access.auth_email_header);
    if (!account_name_problem(person.name).empty()) {
        log_record(log_level::warning, "bad-auth-header",
                   {{"client", request_client(rs.access, rs.req)}, {"reason", account_name_problem(person.name)}});
        return std::nullopt;
    }
    // An address the commit would not take is left out, not the person.
    if (!account_email_problem(person.email).empty())
        person.email.clear();
    return person;
}

void send_too_many(request_state &rs, std::chrono::seconds wait, const std::string &message)
{
    // Retry-After takes whole seconds. The wait is above zero here, as try_password reports
    // throttled only then.
    rs.res.set_header("Retry-After", std::to_string(wait.count()));
    send_error(rs, 429, message + " Try again in " + std::to_string(wait.count()) + " seconds.");
}

// How a request proved who it is.
enum class proof { none, proxy, session, token, read_only_token, password };

// Who the request comes from (see access.h for the order). false when the
// response is already sent (wrong or throttled credentials).
bool identify(request_state &rs, proof *how)
{
    access_state &access = rs.access;
    *how = proof::none;
    if ((rs.person = proxy_person(rs))) {
        *how = proof::proxy;
        return true;
    }
    std::string id = cookie_value(rs.req, session_cookie);
    if (!id.empty())
        rs.person = session_account(access, id);
    // A signed-in person's form token is bound to the session: whoever can
    // set the token's cookie cannot make a form the server takes.
    if (rs.person) {
        rs.token = session_form_token(access, id);
        rs.new_token = false;
        *how = proof::session;
        return true;
    }
    if (!rs.req.has_header("Authorization"))
        return true;
    std::string header = rs.req.get_header_value("Authorization");
    if (std::optional<std::string_view> bearer = parse_bearer_authorization(header)) {
        std::optional<api_token> token = find_token(access.tokens, *bearer);
        if (token)
            rs.person = find_account(access.accounts, token->account);
        if (!rs.person) {
            log_record(log_level::warning, "token-refused", {{"client", request_client(rs.access, rs.req)}});
            rs.res.set_header("WWW-Authenticate", "Bearer realm=\"lorvan\"");
            send_error(rs, 401, "The token is unknown, expired or removed.");
            return false;
        }
        *how = token->read_only ? proof::read_only_token : proof::token;
        return true;
    }
    if (!is_api(rs))
        return true;
    std::optional<basic_credentials> credentials = parse_basic_authorization(header);
    std::chrono::seconds wait{0};
    attempt result = attempt::refused;
    if (credentials)
        result = try_password(rs, credentials->name, credentials->password, &rs.person, &wait);
    if (result == attempt::signed_in) {
        *how = proof::password;
        return true;
    }
    if (result == attempt::throttled) {
        send_too_many(rs, wait, "Too many failed sign-ins.");
        return false;
    }
    rs.res.set_header("WWW-Authenticate", "Basic realm=\"lorvan\", charset=\"UTF-8\"");
    send_error(rs, 401, "The name or the password is wrong.");
    return false;
}

// The form field wins over the query, and only the chosen value is tested: a form value of
// "//host" gives the fallback even if the query holds a good path.
std::string next_of(const request_state &rs, std::string_view fallback)
{
    std::string next = rs.form_value("next");
    if (next.empty())
        next = rs.query_value("next");
    return acceptable_next(next) ? next : std::string(fallback);
}

// Fills the name in again after a failed try but takes no password, so none is sent back in the
// page.
void show_login(request_state &rs, int status, const std::string &message, const std::string &name)
{
    send_page(rs, status, "Sign in", view_login(rs.token, next_of(rs, "/"), name, message));
}

} // namespace

std::string request_client(const access_state &access, const http_request &req)
{
    std::vector<std::string> forwarded;
    if (!access.trusted_proxies.empty())
        for (size_t i = 0; i < req.get_header_value_count("X-Forwarded-For"); i++)
            forwarded.push_back(req.get_header_value("X-Forwarded-For", i));
    return client_address(access.trusted_proxies, req.remote_addr, forwarded);
}

std::string session_form_token(const access_state &state, std::string_view session_id)
{
    // The 32-byte digest becomes 64 hex digits plus the ending zero, so hex holds 65 bytes. The
    // same id and key give the same token each time, which is why identify can compute it afresh
    // instead of storing it.
    unsigned char digest[32];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char *>(session_id.data()),
                       session_id.size(), state.token_key, sizeof state.token_key);
    char hex[sizeof digest * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

bool parse_access_mode(std::string_view name, access_mode *mode)
{
    // Compares with the names access_mode_name gives, so the two functions cannot disagree on
    // spelling. A new mode has to be added to this list and to that switch. *mode is left as it
    // was when nothing matches.
    for (access_mode m : {access_mode::open, access_mode::login_to_edit, access_mode::private_wiki})
        if (name == access_mode_name(m)) {
            *mode = m;
            return true;
        }
    return false;
}

const char *access_mode_name(access_mode mode)
{
    switch (mode) {
    case access_mode::open:
        return "open";
    case access_mode::login_to_edit:
        return "login-to-edit";
    case access_mode::private_wiki:
        return "private";
    }
    return "open";
}

bool is_loopback(std::string_view host)
{
    // inet_pton needs a zero-terminated string, which a string_view does not promise. It resolves
    // no names, so a host name other than "localhost" ends as false.
    std::string name(host);
    if (name == "localhost")
        return true;
    unsigned char address[16];
    if (inet_pton(AF_INET, name.c_str(), address) == 1)
        return address[0] == 127;
    if (inet_pton(AF_INET6, name.c_str(), address) != 1)
        return false;
    static const unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped4[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(address, loopback6, 16) == 0 || (memcmp(address, mapped4, 12) == 0 && address[12] == 127);
}

bool start_access(access_state &state, const access_settings &settings, const std::string &wiki_dir,
                  const std::string &host, std::string *error, std::vector<std::string> *warnings)
{
    std::string path = settings.users_file.empty() ? default_users_path(wiki_dir) : settings.users_file;
    if (!keep_out_of_git(wiki_dir, path, error) || !open_account_book(state.accounts, path, error) ||
        !open_token_book(state.tokens, default_tokens_path(path), error))
        return false;
    // A bad line at the start costs its own account only; the server starts
    // with the others and says which line, here and on /status.
    for (const std::string &problem : state.accounts.start_problems) {
        log_record(log_level::error, "accounts-file", {{"problem", problem}, {"effect", "line skipped"}});
        warnings->push_back("The accounts file has a line the server skipped: " + problem);
    }
    state.accounts.report = [](const std::string &problem) {
        log_record(log_level::error, "accounts-file", {{"problem", problem}, {"effect", "kept the accounts last read"}});
    };
    for (const std::string &proxy : settings.trusted_proxies) {
        std::optional<address_range> range = parse_address_range(proxy);
        if (!range) {
            *error = "--trusted-proxy takes an address or an address range such as 10.0.0.0/8, not " + proxy;
            return false;
        }
        state.trusted_proxies.push_back(*range);
    }
    if (!settings.auth_header.empty() && settings.trusted_proxies.empty()) {
        *error = "--auth-header needs --trusted-proxy: from any other address the header proves nothing";
        return false;
    }
    if (settings.auth_header.empty() && !settings.auth_email_header.empty()) {
        *error = "--auth-email-header goes with --auth-header";
        return false;
    }
    state.metrics_token = settings.metrics_token;
    state.auth_header = settings.auth_header;
    state.auth_email_header = settings.auth_email_header;
    // Sessions live in the repository's directory, never in the tree, so a
    // restart keeps people signed in. A wiki whose .git is a file (a
    // worktree) keeps them in memory.
    struct stat git_dir;
    if (stat((wiki_dir + "/.git").c_str(), &git_dir) == 0 && S_ISDIR(git_dir.st_mode) &&
        !open_session_file(state.sessions, wiki_dir + "/.git/" + session_file_name, error))
        return false;
    bool any_account = !account_book_empty(state.accounts) || !state.auth_header.empty();
    // A wiki restored from a bundle alone comes back with its history and
    // without its accounts; a new wiki has a commit or so and none yet.
    if (!any_account && first_line(run_git_in(wiki_dir, {"rev-list", "--count", "--max-count=3", "HEAD"}).output) == "3")
        log_record(log_level::warning, "no-accounts",
                   {{"file", path}, {"hint", "no account can sign in; a restored wiki needs its accounts file (meta/) "
                                             "restored too, or add one with lorvan user add NAME"}});
    if (settings.mode.empty())
        state.mode = any_account ? access_mode::login_to_edit : access_mode::open;
    else if (!parse_access_mode(settings.mode, &state.mode)) {
        *error = "--access takes open, login-to-edit or private, not " + settings.mode;
        return false;
    }
    if (state.mode == access_mode::open && !is_loopback(host) && !settings.allow_open_network) {
        *error = "open access lets anyone who reaches " + host +
                 " change the wiki; add an account with `lorvan user add NAME` (login-to-edit is then the default), "
                 "choose --access login-to-edit or private, or give --allow-open-network";
        return false;
    }
    if (state.mode == access_mode::private_wiki && !any_account) {
        *error = "access is private but the wiki has no account, so nobody could sign in; add one with "
                 "`lorvan user add NAME`";
        return false;
    }
    if (state.mode != access_mode::open && !any_account)
        warnings->push_back(std::string("access is ") + access_mode_name(state.mode) +
                            " but there is no account yet: add one with `lorvan user add NAME`");
    if (settings.session_hours <= 0) {
        *error = "--session-hours must be at least 1";
        return false;
    }
    state.secure_cookies = settings.secure_cookies;
    randombytes_buf(state.token_key, sizeof state.token_key);
    state.sessions.lifetime = std::chrono::hours(settings.session_hours);
    // A client guessing one account waits up to 15 minutes, and its
    // failures fade one every 5 minutes, so a few mistakes an hour never
    // add up. An account or a client is slowed on its own only after many
    // failures (guessing from many addresses, or many names from one), and
    // for at most 5 minutes: a stranger can never lock a person out long.
    using std::chrono::seconds;
    state.by_client_and_account.rule = throttle_rule{5, seconds(1), seconds(900), seconds(3600), seconds(300)};
    state.by_account.rule = throttle_rule{50, seconds(1), seconds(300), seconds(3600), seconds(60)};
    state.by_client.rule = throttle_rule{50, seconds(1), seconds(300), seconds(3600), seconds(60)};
    return true;
}

std::string cookie_attributes(const access_state &state)
{
    return std::string("; Path=/; HttpOnly; SameSite=Strict") + (state.secure_cookies ? "; Secure" : "");
}

int check_right(request_state &rs, right needs)
{
    access_state &access = rs.access;
    if (needs == right::monitor) {
        // A monitor's request proves nothing else, and needs no account.
        std::string header = rs.req.get_header_value("Authorization");
        std::optional<std::string_view> sent = parse_bearer_authorization(header);
        if (access.metrics_token.empty() ||
            (sent && sent->size() == access.metrics_token.size() &&
             sodium_memcmp(sent->data(), access.metrics_token.data(), sent->size()) == 0))
            return 0;
        rs.res.set_header("WWW-Authenticate", "Bearer realm=\"lorvan metrics\"");
        send_error(rs, 401, "This needs the metrics token.");
        return 401;
    }
    proof how = proof::none;
    if (!identify(rs, &how))
        return rs.res.status;
    if (how == proof::read_only_token && needs == right::write) {
        send_error(rs, 403, "This token may only read.");
        return 403;
    }
    bool allowed = needs == right::anyone || access.mode == access_mode::open || rs.person ||
                   (needs == right::read && access.mode == access_mode::login_to_edit);
    if (allowed)
        return 0;
    if (is_api(rs)) {
        rs.res.set_header("WWW-Authenticate", "Basic realm=\"lorvan\", charset=\"UTF-8\"");
        send_error(rs, 401, "This needs an account: sign in, or send Basic credentials.");
        return 401;
    }
    if (rs.req.method == "GET" || rs.req.method == "HEAD") {
        std::string next = acceptable_next(rs.req.target) ? rs.req.target : "/";
        send_redirect(rs, "/login?next=" + percent_encode(next));
        return 303;
    }
    send_error(rs, 403, "Sign in to change this wiki.");
    return 403;
}

void login_page(request_state &rs)
{
    // rs.person was set by check_right, so a person who is already signed in goes straight on to
    // next.
    if (rs.person) {
        send_redirect(rs, next_of(rs, "/"));
        return;
    }
    show_login(rs, 200, "", "");
}

void login_form(request_state &rs)
{
    std::string name = rs.form_value("name");
    std::string password = rs.form_value("password");
    std::optional<account> person;
    std::chrono::seconds wait{0};
    attempt result = try_password(rs, name, password, &person, &wait);
    sodium_memzero(password.data(), password.size());
    if (result == attempt::throttled) {
        rs.res.set_header("Retry-After", std::to_string(wait.count()));
        show_login(rs, 429, "Too many failed sign-ins. Try again in " + std::to_string(wait.count()) + " seconds.",
                   name);
        return;
    }
    if (result == attempt::refused) {
        show_login(rs, 403, "The name or the password is wrong.", name);
        return;
    }
    // A fresh session id and a fresh form token at every sign-in, so an id
    // or token planted before it is worth nothing after.
    std::string old = cookie_value(rs.req, session_cookie);
    if (!old.empty())
        end_session(rs.access.sessions, old);
    std::string id = start_session(rs.access.sessions, person->name, person->hash);
    if (id.empty()) {
        send_error(rs, 500, "No session could be started.");
        return;
    }
    log_record(log_level::info, "sign-in", {{"client", request_client(rs.access, rs.req)}, {"account", person->name}});
    set_session_cookie(rs, id, rs.access.sessions.lifetime.count());
    rs.token = random_hex_id();
    rs.new_token = true;
    send_redirect(rs, next_of(rs, "/"));
}

void logout_form(request_state &rs)
{
    std::string id = cookie_value(rs.req, session_cookie);
    // The session is ended on the server as well, so the id stops working even if the browser
    // keeps the cookie.
    if (!id.empty())
        end_session(rs.access.sessions, id);
    set_session_cookie(rs, "", 0);
    // With the session gone there is no id to derive a token from, so a random one takes its
    // place.
    rs.token = random_hex_id();
    rs.new_token = true;
    send_redirect(rs, "/");
}

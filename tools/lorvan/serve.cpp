// `lorvan [--wiki DIR] serve [--listen HOST:PORT]`: the command's side of
// the web host; the server itself is in tools/serve/.
#include "serve.h"

#include "config.h"
#include "decode.h"
#include "log.h"
#include "server.h"

#include <iostream>
#include <sys/stat.h>

namespace {

std::string listen = "127.0.0.1:8080";
size_t max_page_bytes = 4 << 20;
size_t max_file_bytes = 10 << 20;
size_t threads = 0;
size_t heavy_views = 0;
int timeout_seconds = 10;
transport_limits limits;
std::vector<std::string> host_names;
access_settings access;
mirror_options background;
bool allow_remote_images = false;
std::string log_level_name_given = "info";
long replica_stale_after = 600;
std::string log_format_given = "text";
std::string config_file;
std::string wiki_title;
CLI::App *serve_app = nullptr;

void declare(CLI::App &sub)
{
    serve_app = &sub;
    sub.add_option("--title", wiki_title, "The wiki's name in every page's header and title (default: its directory's name)")
        ->check([](const std::string &value) {
            return value.size() <= 200 && valid_utf8(value) && value.find_first_of("\r\n\t") == std::string::npos
                       ? std::string()
                       : std::string("a name of one line, at most 200 bytes of UTF-8");
        });
    sub.add_option("--config", config_file,
                   "A TOML file of settings named as these flags without their dashes; flags given here win");
    sub.add_option("--listen", listen, "Address and port to listen on (port 0 picks a free one)")
        ->capture_default_str();
    sub.add_option("--max-page-bytes", max_page_bytes, "Largest page text taken, in bytes")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    sub.add_option("--max-file-bytes", max_file_bytes, "Largest file (picture, attachment) taken, in bytes")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    sub.add_option("--host", host_names,
                   "A name the server is reached by, besides its address and localhost (repeatable; behind a "
                   "proxy, the public name)");
    sub.add_option("--threads", threads, "Threads for page views (0: two per processor, at least 8)")
        ->capture_default_str();
    sub.add_option("--heavy-views", heavy_views,
                   "Histories, diffs and searches computed at once; more wait their turn (0: one per processor)")
        ->capture_default_str();
    sub.add_option("--timeout", timeout_seconds,
                   "Seconds a body or a response may make no progress before the client is dropped")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600));
    sub.add_option("--header-timeout", limits.header_seconds, "Seconds a client is given to send a request's header")
        ->capture_default_str()
        ->check(CLI::Range(0.1, 3600.0));
    sub.add_option("--idle-timeout", limits.idle_seconds,
                   "Seconds a kept-alive connection may wait for its next request")
        ->capture_default_str()
        ->check(CLI::Range(0.1, 3600.0));
    sub.add_option("--max-connections", limits.max_connections,
                   "Connections in all; beyond, the one that waited longest is closed")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000000));
    sub.add_option("--max-connections-per-client", limits.max_per_client,
                   "Connections from one client address (behind a proxy, all come from the proxy)")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000000));
    sub.add_option("--access", access.mode,
                   "open, login-to-edit or private (default: login-to-edit once an account exists, else open)");
    sub.add_flag("--allow-open-network", access.allow_open_network,
                 "Allow open access on an address other than loopback");
    sub.add_flag("--secure-cookies", access.secure_cookies, "Mark the cookies Secure (behind a TLS proxy)");
    sub.add_flag("--allow-remote-images", allow_remote_images,
                 "Show images from other https sites (by default only the wiki's own, as remote ones tell those sites who reads)");
    sub.add_option("--users", access.users_file, "The accounts file (default: WIKI/meta/users)");
    sub.add_option("--session-hours", access.session_hours, "Hours a sign-in lasts")
        ->capture_default_str()
        ->check(CLI::Range(1, 24 * 365));
    sub.add_option("--auth-header", access.auth_header,
                   "A header that names the signed-in person, set by a --trusted-proxy (e.g. X-Forwarded-User)");
    sub.add_option("--auth-email-header", access.auth_email_header,
                   "A header with that person's address, set by the same proxy (e.g. X-Forwarded-Email)");
    sub.add_option("--trusted-proxy", access.trusted_proxies,
                   "An address or CIDR range of a proxy whose --auth-header and X-Forwarded-For are believed "
                   "(repeatable)");
    sub.add_option("--metrics-token", access.metrics_token,
                   "A secret that /healthz and /metrics then need as a Bearer token (default: readable by anyone "
                   "who reaches the listen address)");
    sub.add_option("--replica-stale-after", replica_stale_after,
                   "Seconds of failing pulls after which a replica's /healthz answers 503")
        ->capture_default_str()
        ->check(CLI::Range(1L, 86400L * 365));
    sub.add_option("--log-level", log_level_name_given, "Least level logged: debug, info, warning or error")
        ->capture_default_str()
        ->check(CLI::IsMember({"debug", "info", "warning", "error"}));
    sub.add_option("--log-format", log_format_given, "text, or json for one JSON object per line")
        ->capture_default_str()
        ->check(CLI::IsMember({"text", "json"}));
    sub.add_option("--push", background.push_remote,
                   "After each change, push to this git remote (a path, ssh or https) in the background");
    sub.add_option("--replica-of", background.replica_of,
                   "Serve read-only, following this git remote (fetch and fast-forward)");
    sub.add_option("--pull-interval", background.pull_interval, "Seconds between a replica's fetches")
        ->capture_default_str()
        ->check(CLI::Range(0.05, 86400.0));
    sub.add_option("--primary-url", background.primary_url,
                   "A replica's pointer to where edits go: the primary's web address");
    sub.add_option("--maintain-every", background.maintain_every,
                   "Run maintenance after this many new commits (0: never in the background)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    sub.add_option("--maintain-idle", background.idle_seconds,
                   "Also run maintenance once the wiki has had no change for this many seconds")
        ->capture_default_str()
        ->check(CLI::Range(1.0, 864000.0));
}

// A remote is handed to git as one argument: one that starts with '-'
// would read as an option.
const char *background_problem(const mirror_options &o)
{
    if (!o.push_remote.empty() && !o.replica_of.empty())
        return "--push and --replica-of do not go together: a replica takes no changes to push";
    if (o.push_remote.starts_with("-") || o.replica_of.starts_with("-"))
        return "a remote does not start with '-'";
    if (!o.primary_url.empty() && o.replica_of.empty())
        return "--primary-url is for a replica (--replica-of)";
    if (!o.primary_url.empty() &&
        ((!o.primary_url.starts_with("http://") && !o.primary_url.starts_with("https://")) ||
         o.primary_url.find_first_of(" \t\r\n\"<>") != std::string::npos))
        return "--primary-url takes an http:// or https:// address";
    return nullptr;
}

int run(command_context &ctx)
{
    if (!config_file.empty()) {
        std::string error;
        if (!apply_config_file(*serve_app, config_file, &error)) {
            std::cerr << "lorvan: " << error << "\n";
            return EXIT_USAGE;
        }
    }
    serve_options options;
    if (!parse_listen(listen, &options.host, &options.port)) {
        std::cerr << "lorvan: --listen takes HOST:PORT, e.g. 127.0.0.1:8080\n";
        return EXIT_USAGE;
    }
    if (const char *problem = background_problem(background)) {
        std::cerr << "lorvan: " << problem << "\n";
        return EXIT_USAGE;
    }
    // A replica holds the primary's pages but not its accounts: guessing a
    // mode could show a private wiki to anyone.
    if (!background.replica_of.empty() && access.mode.empty()) {
        std::cerr << "lorvan: a replica needs --access (the primary's mode: open, login-to-edit or private), and "
                     "--users for the accounts file it reads\n";
        return EXIT_USAGE;
    }
    log_level level = log_level::info;
    bool json = false;
    parse_log_level(log_level_name_given, &level);
    parse_log_json(log_format_given, &json);
    log_configure(level, json);
    // The server opens the wiki itself (each worker keeps a handle), and
    // keeps serving when the open leaves a warning, so that every page can
    // show it: a person in a browser sees it where a log would be missed.
    struct stat st;
    if (stat((ctx.wiki_dir + "/.git").c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail("not a wiki: " + ctx.wiki_dir + " (create one with 'lorvan --wiki " + ctx.wiki_dir + " init')");
    // A wiki that git refuses (another user owns it) would be served as
    // empty: open_wiki() refuses it, with git's reason and the setting that
    // would let git in, and prints any other warning.
    wiki_ptr wiki;
    if (int status = open_wiki(ctx.wiki_dir, &wiki))
        return status;
    std::string warning = trim_end(lorvan_last_error());
    wiki.reset();
    options.wiki_dir = ctx.wiki_dir;
    options.max_page_bytes = max_page_bytes;
    options.max_file_bytes = max_file_bytes;
    options.limits = limits;
    options.host_names = host_names;
    options.threads = threads;
    options.heavy_views = heavy_views;
    options.timeout_seconds = timeout_seconds;
    options.access = access;
    options.background = background;
    options.allow_remote_images = allow_remote_images;
    options.title = wiki_title;
    options.replica_stale_after = replica_stale_after;
    return serve_run(options, warning);
}

} // namespace

const command serve_command = {"serve", "Serve the wiki to web browsers", false, declare, run};

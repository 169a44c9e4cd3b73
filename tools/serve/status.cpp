#include "status.h"

#include "html.h"
#include "metrics.h"
#include "process.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

std::string row(const char *id, const char *label, const std::string &value)
{
    return std::string("<tr><th scope=\"row\">") + label + "</th><td id=\"" + id + "\">" +
           html_escape(value.empty() ? "-" : value) + "</td></tr>\n";
}

// Where a replica says edits go: the primary's address when the operator
// named it, else the remote it follows.
std::string where_edits_go(const server_context &ctx, std::string_view path)
{
    const mirror_options &o = ctx.options.background;
    if (o.primary_url.empty())
        return "<p id=\"edits-go\">This wiki is a read-only replica: it follows " +
               html_escape(remote_for_display(o.replica_of)) +
               ". Edits are made on the primary wiki, which pushes to it.</p>\n";
    std::string base = o.primary_url;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    std::string here = base + "/";
    for (const char *prefix : {"/edit/", "/delete/", "/rollback/", "/api/page/"})
        if (path.starts_with(prefix) && path.size() > std::string_view(prefix).size())
            here = base + "/wiki/" + std::string(path.substr(std::string_view(prefix).size()));
    return "<p id=\"edits-go\">This wiki is a read-only replica. Edits are made on the primary wiki at <a href=\"" +
           html_escape(here) + "\">" + html_escape(base) + "</a>.</p>\n";
}

} // namespace

std::string view_status(const mirror_status &s, const std::string &head, bool replica)
{
    std::string out = "<table class=\"status\" id=\"status\">\n";
    out += row("role", "Role", replica ? "read-only replica" : s.push_remote.empty() ? "primary" : "primary, mirrored");
    out += row("head", "This wiki's commit", head);
    if (!s.push_remote.empty()) {
        out += row("push-remote", "Pushes to", s.push_remote);
        out += row("last-pushed", "Last pushed commit", s.last_pushed);
        out += row("last-push-at", "Pushed at", s.last_push_at);
        out += row("push-pending", "Changes waiting to be pushed", s.push_pending ? "yes" : "no");
        out += row("push-error", "Last push error", s.push_error.empty() ? "" :
                   s.push_error + " (" + std::to_string(s.push_failures) + " failure(s) in a row)");
    }
    if (replica) {
        out += row("replica-of", "Follows", s.replica_of);
        out += row("last-fetched", "Its last fetched commit", s.last_fetched);
        out += row("last-fetch-ok-at", "Last fetch that succeeded", s.last_fetch_ok_at);
        out += row("last-pull-at", "Last attempt", s.last_pull_at);
        out += row("behind", "Behind the primary",
                   s.history_rewritten ? "its history was rewritten; not followed"
                   : s.last_fetch_ok_at.empty() ? ""
                   : s.behind_commits == 0 ? "in step"
                                           : std::to_string(s.behind_commits) + " commit(s), " +
                                                 std::to_string(s.behind_seconds) + " s");
        out += row("pull-error", "Cannot follow", s.pull_error);
    }
    out += row("maintenance", "Background maintenance",
               !s.maintenance_enabled ? "off"
               : s.maintenance_running ? "running"
                                       : std::to_string(s.commits_since_maintenance) + " commit(s) since the last run");
    out += row("last-maintenance", "Last maintenance", s.last_maintenance);
    return out + "</table>\n";
}

namespace {

struct status_now {
    mirror_status mirror;
    bool replica = false;
    std::string head;
};

// Seconds since an ISO 8601 UTC time ("2027-01-04T14:40:00Z"); -1 when
// the text is not one.
long seconds_since(const std::string &when)
{
    struct tm tm = {};
    if (when.empty() || strptime(when.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) == nullptr)
        return -1;
    return static_cast<long>(time(nullptr) - timegm(&tm));
}

nlohmann::json locks_json(const lock_watch &watch)
{
    nlohmann::json list = nlohmann::json::array();
    for (const held_lock &lock : held_locks(watch))
        list.push_back({{"path", lock.path}, {"holder", lock.holder}});
    return list;
}

status_now current_status(const server_context &ctx)
{
    status_now now;
    if (ctx.background) {
        now.mirror = mirror_snapshot(*ctx.background);
        now.replica = mirror_is_replica(*ctx.background);
    }
    now.head = first_line(run_git_in(ctx.options.wiki_dir, {"rev-parse", "--verify", "-q", "HEAD"}).output);
    return now;
}

} // namespace

void api_status(request_state &rs)
{
    status_now now = current_status(rs.server);
    const mirror_status &s = now.mirror;
    nlohmann::json out = {
        {"role", now.replica ? "replica" : "primary"},
        {"head", now.head},
        {"push", {{"remote", s.push_remote},
                  {"last_pushed", s.last_pushed},
                  {"last_push_at", s.last_push_at},
                  {"pending", s.push_pending},
                  {"error", s.push_error},
                  {"failures", s.push_failures}}},
        {"replica", {{"of", s.replica_of},
                     {"last_fetched", s.last_fetched},
                     {"last_pull_at", s.last_pull_at},
                     {"last_fetch_ok_at", s.last_fetch_ok_at},
                     {"behind_commits", s.behind_commits},
                     {"behind_seconds", s.behind_seconds},
                     {"history_rewritten", s.history_rewritten},
                     {"error", s.pull_error}}},
        {"locks", locks_json(rs.server.locks)},
        {"locks_notice", leftover_locks(rs.server.locks)},
        {"healthy", health_problem(rs.server).empty()},
        {"health_problem", health_problem(rs.server)},
        {"accounts_problems", rs.server.access.accounts.start_problems},
        {"maintenance", {{"enabled", s.maintenance_enabled},
                         {"running", s.maintenance_running},
                         {"commits_since", s.commits_since_maintenance},
                         {"last", s.last_maintenance}}},
    };
    // git's messages may carry bytes that are not UTF-8: replaced, not thrown.
    rs.res.set_content(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                       "application/json");
}

void status_page(request_state &rs)
{
    status_now now = current_status(rs.server);
    const mirror_status &s = now.mirror;
    bool replica = now.replica;
    std::string head = now.head;
    std::string body = view_status(s, head, replica);
    if (std::string leftover = leftover_locks(rs.server.locks); !leftover.empty())
        body = "<p id=\"locks\">" + html_escape(leftover) + "</p>\n" + body;
    if (replica)
        body = where_edits_go(rs.server, "/") + body;
    send_page(rs, 200, "Status", body);
}

std::string health_problem(const server_context &ctx)
{
    if (!held_locks(ctx.locks).empty())
        return "locks: " + leftover_locks(ctx.locks);
    std::string git_dir = ctx.options.wiki_dir + "/.git";
    struct statvfs disk;
    if ((statvfs(git_dir.c_str(), &disk) == 0 && (disk.f_flag & ST_RDONLY)) ||
        access((git_dir + "/objects").c_str(), W_OK) != 0)
        return "disk: the wiki's repository cannot be written";
    // git's index begins with "DIRC"; anything else makes every save fail.
    if (FILE *index = fopen((git_dir + "/index").c_str(), "rb")) {
        char magic[4] = {};
        size_t got = fread(magic, 1, sizeof magic, index);
        fclose(index);
        if (got != sizeof magic || std::string_view(magic, 4) != "DIRC")
            return "index: git's index (.git/index) is broken; run lorvan doctor";
    }
    if (ctx.background && mirror_is_replica(*ctx.background)) {
        mirror_status s = mirror_snapshot(*ctx.background);
        long since_ok = seconds_since(s.last_fetch_ok_at);
        long since_start = static_cast<long>(time(nullptr) - ctx.started_at);
        long failing_for = since_ok >= 0 ? since_ok : since_start;
        if (!s.pull_error.empty() && failing_for > ctx.options.replica_stale_after)
            return "replica: no pull has succeeded for " + std::to_string(failing_for) + " s: " + s.pull_error;
    }
    return "";
}

void healthz(request_state &rs)
{
    std::string problem = health_problem(rs.server);
    rs.res.status = problem.empty() ? 200 : 503;
    rs.res.set_content(problem.empty() ? "ok\n" : problem + "\n", "text/plain; charset=utf-8");
}

void metrics_page(request_state &rs)
{
    server_context &ctx = rs.server;
    std::string out = metrics_counters_text(ctx.metrics);
    out += metrics_gauge("lorvan_held_locks", "git lock files that keep saves from being made.",
                         static_cast<double>(held_locks(ctx.locks).size()));
    out += metrics_gauge("lorvan_healthy", "1 when /healthz answers 200.", health_problem(ctx).empty() ? 1 : 0);
    out += metrics_gauge("lorvan_search_index_up", "1 when the search index is open, 0 when searches read every page.",
                         ctx.index.ready.load() != nullptr ? 1 : 0);
    if (ctx.background) {
        mirror_status s = mirror_snapshot(*ctx.background);
        if (!s.push_remote.empty()) {
            out += metrics_gauge("lorvan_push_failures", "Pushes that failed in a row.", s.push_failures);
            out += metrics_gauge("lorvan_push_pending", "1 when changes wait to be pushed.", s.push_pending ? 1 : 0);
        }
        if (mirror_is_replica(*ctx.background)) {
            out += metrics_gauge("lorvan_replica_pull_failing", "1 when the replica's last pull failed.",
                                 s.pull_error.empty() ? 0 : 1);
            out += metrics_gauge("lorvan_replica_behind_commits", "Commits of the primary not served yet.",
                                 s.behind_commits);
            out += metrics_gauge("lorvan_replica_lag_seconds", "How much older the served commit is than the primary's.",
                                 static_cast<double>(s.behind_seconds));
        }
    }
    out += metrics_gauge("process_resident_memory_bytes", "Resident memory size in bytes.", resident_memory_bytes());
    rs.res.set_content(out, "text/plain; version=0.0.4; charset=utf-8");
}

void refuse_on_replica(request_state &rs)
{
    rs.res.set_header("Allow", "GET, HEAD");
    std::string path = rs.req.target.substr(0, rs.req.target.find('?'));
    if (path.starts_with("/api/")) {
        rs.res.status = 405;
        std::string where = rs.server.options.background.primary_url;
        rs.res.set_content("This wiki is a read-only replica; edits go to the primary wiki" +
                               (where.empty() ? std::string(".") : " at " + where + ".") + "\n",
                           "text/plain; charset=utf-8");
        return;
    }
    send_page(rs, 405, "Read-only replica",
              view_error(405, "This wiki is a read-only replica and takes no changes.") +
                  where_edits_go(rs.server, path));
}

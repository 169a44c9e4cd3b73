// The server's background git work: a push mirror, a read replica and
// maintenance. Each runs in a thread of its own and never holds up a
// request; the change hook only marks work to do.
//
//   push:     after each change, push the wiki's branch to the remote.
//             Changes that come while a push runs are coalesced into the
//             next one; a failed push is retried with a doubling delay. At
//             start the branch is pushed once, so a restart catches up.
//   replica:  every pull_interval seconds, fetch the remote's branch and
//             bring the working tree to it without a reader ever seeing a
//             torn or missing page (replica.h). A history that does not
//             descend from the served commit (local commits, a rewritten
//             primary) is reported and never followed. At start, and after
//             a failed update, the tree is made equal to its head again.
//   maintain: after every maintain_every new commits, and when the wiki
//             has gone idle_seconds without a change, run maintenance
//             (one run at a time; see tools/ops/maintain.h). At start it
//             runs at once when the commit-graph is missing or lacks
//             maintain_every or more of HEAD's commits.
#ifndef LORVAN_OPS_MIRROR_H
#define LORVAN_OPS_MIRROR_H

#include <functional>
#include <memory>
#include <string>

struct mirror_options {
    std::string push_remote;       // --push REMOTE: any git remote (path, ssh, https); "" for none
    std::string replica_of;        // --replica-of REMOTE; "" for none
    std::string primary_url;       // a replica's --primary-url: the web address where edits go
    double pull_interval = 10;     // seconds between fetches of a replica
    int maintain_every = 100;      // new commits between maintenance runs; 0 turns maintenance off
    double idle_seconds = 300;     // maintenance also runs after this long without a change
    double first_retry = 1;        // seconds before the first retry of a failed push; doubles each time
    double max_retry = 300;        // the longest wait between retries
};

// A snapshot of the state, for the /status page.
struct mirror_status {
    std::string push_remote;
    std::string last_pushed;       // the commit the remote last accepted ("" before the first push)
    std::string last_push_at;      // when (UTC, ISO 8601)
    std::string push_error;        // the last failure, "" once a push succeeded again
    int push_failures = 0;         // failures in a row
    bool push_pending = false;     // changes not pushed yet

    std::string replica_of;
    std::string last_fetched;      // the remote's commit at the last fetch that succeeded
    std::string last_pull_at;      // the last attempt (UTC, ISO 8601), whether it succeeded or not
    std::string last_fetch_ok_at;  // the last fetch that succeeded
    std::string pull_error;        // what could not be fetched, followed or restored
    int behind_commits = 0;        // commits of the primary's last push seen here and not served yet
    long behind_seconds = 0;       // how much older the served commit is than that push's
    bool history_rewritten = false;  // the primary's history no longer holds the commit served here

    bool maintenance_enabled = false;
    bool maintenance_running = false;
    int commits_since_maintenance = 0;
    std::string last_maintenance;  // one-line summary of the last run, with its time
};

struct mirror;

// Starts the threads the options ask for (none when they ask for nothing).
// `log` receives one line per event (a push, a failure, a maintenance run);
// it is called from the background threads.
std::unique_ptr<mirror, void (*)(mirror *)> mirror_start(const std::string &root, const mirror_options &options,
                                                         std::function<void(const std::string &)> log);

// The change hook: a change was committed. Returns at once.
void mirror_changed(mirror &m);

mirror_status mirror_snapshot(mirror &m);

// Whether the server is a read-only replica.
bool mirror_is_replica(const mirror &m);

// A remote as it may be shown on a page or written to the log: an URL's
// user name and password ("https://name:token@host/...") left out.
std::string remote_for_display(const std::string &remote);

// Stops the threads; a push still pending is tried once more first.
// Called by the deleter of mirror_start's pointer as well.
void mirror_stop(mirror &m);

#endif

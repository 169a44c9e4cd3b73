// What a crash leaves in the way of the server's changes: git's lock files.
// At start, and whenever a change fails, the server removes those that
// provably no process holds (tools/ops/locks.h) and keeps a plain account
// of any that stay, for its log, /status, /healthz and a banner on every
// page. The account clears itself: a successful change looks again, and
// while it shows anything it is looked at again every few seconds (without
// removing anything), so a lock that went away stops being reported.
#ifndef LORVAN_SERVE_RECOVERY_H
#define LORVAN_SERVE_RECOVERY_H

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct held_lock {
    std::string path;    // ".git/index.lock"
    std::string holder;  // the processes that hold it, or why it cannot be proven free
};

struct lock_watch {
    mutable std::mutex lock;
    std::string root;  // the wiki, set by the first recover_locks()
    // The cache of what stays, refreshed by leftover_locks() when old.
    mutable std::string leftover;  // in the wiki's terms (no server path); "" when nothing
    mutable std::vector<held_lock> held;
    mutable std::chrono::steady_clock::time_point checked;
};

// How often a lock notice that shows is looked at again.
inline constexpr std::chrono::seconds lock_recheck_every{3};

// Removes the locks a crash left and records those that stay; each
// removal and each lock kept is told to `log`. Returns how many it removed.
int recover_locks(lock_watch &watch, const std::string &root, const std::function<void(const std::string &)> &log);

// Looks at the locks again now, removing none (after a successful change).
void recheck_locks(const lock_watch &watch);

// The account of the locks that stay, "" when none; and the locks as a list.
std::string leftover_locks(const lock_watch &watch);
std::vector<held_lock> held_locks(const lock_watch &watch);

#endif

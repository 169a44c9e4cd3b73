// What a crash leaves in the way of the server's changes: git's lock files.
// At start, and whenever a change fails, the server removes those that
// provably no process holds (tools/ops/locks.h) and keeps a plain account
// of any that stay, for its log, /status and a banner on every page.
#ifndef LORVAN_SERVE_RECOVERY_H
#define LORVAN_SERVE_RECOVERY_H

#include <functional>
#include <mutex>
#include <string>

struct lock_watch {
    mutable std::mutex lock;
    std::string leftover;  // what stays, in the wiki's terms (no server path); "" when nothing
};

// Removes the locks a crash left and records those that stay; each
// removal and each lock kept is told to `log`. Returns how many it removed.
int recover_locks(lock_watch &watch, const std::string &root, const std::function<void(const std::string &)> &log);

// The account of the locks that stay, "" when none.
std::string leftover_locks(const lock_watch &watch);

#endif

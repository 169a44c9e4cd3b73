/*
 * Removes git lock files that an interrupted command left in a wiki, and keeps the sentence that
 * explains why saving is blocked. recover_locks() sweeps, logs what became of each lock and stores
 * the sentence in the lock_watch, where leftover_locks() reads it under the same mutex.
 */
#include "recovery.h"

#include "locks.h"

#include <unistd.h>

int recover_locks(lock_watch &watch, const std::string &root, const std::function<void(const std::string &)> &log)
{
    lock_sweep_options sweep;
    sweep.remove = true;
    int removed = 0;
    std::string kept;
    for (const git_lock &lock : sweep_git_locks(root, sweep)) {
        std::string shown = ".git/" + lock.relative;
        switch (lock.state) {
        case lock_state::removed:
            removed++;
            log("recovered: removed " + shown + ", left by an interrupted git " + age_text(lock.age_seconds) +
                " ago (no process holds it)");
            break;
        case lock_state::in_use:
            // The holder's details go to the log alone; the stored sentence names just the lock.
            log(shown + " is held by " + lock.detail + "; changes wait until it is released");
            kept += (kept.empty() ? "" : "; ") + shown + " is held by a git command at work on the wiki";
            break;
        case lock_state::unproven:
        case lock_state::left_over:
            log(shown + " is kept: " + (lock.error.empty() ? lock.detail : lock.error) +
                "; run lorvan doctor on the wiki");
            kept += (kept.empty() ? "" : "; ") + shown + " may be left over from a crash, and cannot be proven free";
            break;
        }
    }
    // The mutex is taken after the sweep and the logging, so readers do not wait for them.
    // Assigning the whole text means a sweep that keeps no lock clears an earlier message.
    std::lock_guard<std::mutex> guard(watch.lock);
    watch.leftover = kept.empty() ? "" : "Changes cannot be saved for now: " + kept +
                                             ". They are taken again once it is gone (lorvan doctor tells more).";
    return removed;
}

std::string leftover_locks(const lock_watch &watch)
{
    std::lock_guard<std::mutex> guard(watch.lock);
    // The returned copy is made before the guard releases the mutex.
    return watch.leftover;
}

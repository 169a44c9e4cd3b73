#include "recovery.h"

#include "locks.h"

namespace {

// The account and list of what a sweep found staying. Called with
// watch.lock held.
void record(const lock_watch &watch, const std::vector<git_lock> &found)
{
    std::string kept;
    watch.held.clear();
    for (const git_lock &lock : found) {
        std::string shown = ".git/" + lock.relative;
        if (lock.state == lock_state::removed)
            continue;
        if (lock.state == lock_state::in_use)
            kept += (kept.empty() ? "" : "; ") + shown + " is held by a git command at work on the wiki";
        else
            kept += (kept.empty() ? "" : "; ") + shown + " may be left over from a crash, and cannot be proven free";
        watch.held.push_back({shown, lock.error.empty() ? lock.detail : lock.error});
    }
    watch.leftover = kept.empty() ? "" : "Changes cannot be saved for now: " + kept +
                                             ". They are taken again once it is gone (lorvan doctor tells more).";
    watch.checked = std::chrono::steady_clock::now();
}

// Called with watch.lock held.
void look_again(const lock_watch &watch)
{
    if (watch.root.empty())
        return;
    record(watch, sweep_git_locks(watch.root, lock_sweep_options{}));
}

void refresh_if_old(const lock_watch &watch)
{
    if (!watch.leftover.empty() && std::chrono::steady_clock::now() - watch.checked >= lock_recheck_every)
        look_again(watch);
}

} // namespace

int recover_locks(lock_watch &watch, const std::string &root, const std::function<void(const std::string &)> &log)
{
    lock_sweep_options sweep;
    sweep.remove = true;
    int removed = 0;
    std::vector<git_lock> found = sweep_git_locks(root, sweep);
    for (const git_lock &lock : found) {
        std::string shown = ".git/" + lock.relative;
        switch (lock.state) {
        case lock_state::removed:
            removed++;
            log("recovered: removed " + shown + ", left by an interrupted git " + age_text(lock.age_seconds) +
                " ago (no process holds it)");
            break;
        case lock_state::in_use:
            log(shown + " is held by " + lock.detail + "; changes wait until it is released");
            break;
        case lock_state::unproven:
        case lock_state::left_over:
            log(shown + " is kept: " + (lock.error.empty() ? lock.detail : lock.error) +
                "; run lorvan doctor on the wiki");
            break;
        }
    }
    std::lock_guard<std::mutex> guard(watch.lock);
    watch.root = root;
    record(watch, found);
    return removed;
}

void recheck_locks(const lock_watch &watch)
{
    std::lock_guard<std::mutex> guard(watch.lock);
    if (!watch.leftover.empty())
        look_again(watch);
}

std::string leftover_locks(const lock_watch &watch)
{
    std::lock_guard<std::mutex> guard(watch.lock);
    refresh_if_old(watch);
    return watch.leftover;
}

std::vector<held_lock> held_locks(const lock_watch &watch)
{
    std::lock_guard<std::mutex> guard(watch.lock);
    refresh_if_old(watch);
    return watch.held;
}

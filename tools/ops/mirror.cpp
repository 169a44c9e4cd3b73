#include "mirror.h"

#include "maintain.h"
#include "process.h"
#include "replica.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

std::chrono::steady_clock::duration seconds(double s)
{
    // Goes through a double count of seconds so that fractions survive: 0.5 becomes half a second
    // in clock ticks rather than 0.
    return std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(s));
}

std::string utc_now()
{
    char text[32];
    time_t now = time(nullptr);
    struct tm tm;
    // The _r form writes into the caller's struct; plain gmtime may share one static buffer
    // between the threads that stamp times here.
    gmtime_r(&now, &tm);
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Flattens git's message for a status field or log line: "fatal: a\nhint: b\n" becomes "fatal: a;
// hint: b". What git wrote to its error output is preferred, then the runner's own error, and the
// exit status when neither has text.
std::string one_line(const process_result &run)
{
    std::string text = !run.errors.empty() ? run.errors : run.error;
    std::string line;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            // A run of line ends, such as "\r\n" or a blank line, gives one separator: after the
            // first, the text already ends in a space.
            if (!line.empty() && line.back() != ' ')
                line += "; ";
            continue;
        }
        line += c;
    }
    // The final newline has left a "; " at the end, which is taken off again here.
    while (!line.empty() && (line.back() == ' ' || line.back() == ';'))
        line.pop_back();
    return line.empty() ? "git exited with " + std::to_string(run.status) : line;
}

// No prompt for a password may ever wait on a terminal nobody watches.
const process_options quiet_git = {"", {"GIT_TERMINAL_PROMPT=0"}};

} // namespace

// The state shared by the threads and the callers. root, options and log are set in mirror_start
// before a thread runs and stay unchanged, so they are read without the lock; status, stopping,
// push_dirty, next_push and last_change are guarded by it. Release the lock before running git, or
// a slow remote would block mirror_changed and mirror_snapshot too.
struct mirror {
    std::string root;
    mirror_options options;
    // Called with `lock` held, so it must not call back into mirror_changed, mirror_snapshot or
    // mirror_stop: the mutex is not recursive and the thread would wait for itself.
    std::function<void(const std::string &)> log;

    std::mutex lock;
    // One condition for all the threads, hence notify_all everywhere: notify_one might wake a
    // thread that has no use for the change.
    std::condition_variable wake;
    bool stopping = false;
    mirror_status status;
    // Set when there is something to push, cleared as an attempt begins, and set again by a
    // failure or by a change that arrives during the attempt.
    bool push_dirty = false;
    clock_type::time_point next_push;
    double retry_delay = 1;
    clock_type::time_point last_change = clock_type::now();

    std::thread pusher, puller, maintainer;
    bool needs_restore = true;     // the puller's own: at start, and after a failed move

    // Empty while the branch has no commit; callers test for that before they use it.
    std::string head() const { return first_line(run_git_in(root, {"rev-parse", "--verify", "-q", "HEAD"}).output); }
    std::string branch() const
    {
        // symbolic-ref names the branch even before its first commit, but prints nothing for a
        // detached HEAD, which then falls back to master.
        std::string name = first_line(run_git_in(root, {"symbolic-ref", "-q", "HEAD"}).output);
        return name.empty() ? "refs/heads/master" : name;
    }
    // git's own message with the remotes as they may be shown.
    std::string shown(std::string text) const
    {
        for (const std::string *remote : {&options.push_remote, &options.replica_of}) {
            std::string display = remote_for_display(*remote);
            if (remote->empty() || display == *remote)
                continue;
            // The search goes on behind the inserted text, so a replacement is not scanned again.
            for (size_t at = text.find(*remote); at != std::string::npos; at = text.find(*remote, at + display.size()))
                text.replace(at, remote->size(), display);
        }
        return text;
    }
    void say(const std::string &line)
    {
        if (log)
            log(line);
    }
};

namespace {

void push_loop(mirror &m)
{
    std::unique_lock<std::mutex> guard(m.lock);
    for (;;) {
        m.wake.wait_until(guard, m.push_dirty ? m.next_push : clock_type::now() + std::chrono::hours(24),
                          [&] { return m.stopping || (m.push_dirty && clock_type::now() >= m.next_push); });
        if (!m.push_dirty) {
            if (m.stopping)
                return;  // nothing left to push
            continue;    // a day without changes: the wait ran out
        }
        bool last_try = m.stopping;
        m.push_dirty = false;
        guard.unlock();

        // The commit is named, so the status says exactly what the remote has.
        std::string commit = m.head();
        process_result pushed;
        if (!commit.empty())
            pushed = run_git_in(m.root, {"push", "--quiet", m.options.push_remote, commit + ":" + m.branch()},
                                quiet_git);
        guard.lock();
        if (commit.empty()) {
            m.status.push_pending = false;  // nothing committed yet
        } else if (pushed.ok()) {
            m.status.last_pushed = commit;
            m.status.last_push_at = utc_now();
            if (m.status.push_failures > 0)
                m.say("push: " + m.status.push_remote + " reachable again after " +
                      std::to_string(m.status.push_failures) + " failed attempt(s)");
            m.status.push_error.clear();
            m.status.push_failures = 0;
            m.status.push_pending = m.push_dirty;
            m.retry_delay = m.options.first_retry;
            m.say("push: " + commit.substr(0, 12) + " to " + m.status.push_remote);
        } else {
            m.status.push_error = m.shown(one_line(pushed));
            m.status.push_failures++;
            m.status.push_pending = true;
            m.push_dirty = true;
            m.next_push = clock_type::now() + seconds(m.retry_delay);
            char delay[32];
            snprintf(delay, sizeof delay, "%g", m.retry_delay);
            m.say("push: to " + m.status.push_remote + " failed (" + m.status.push_error + "); retry in " + delay +
                  " s");
            m.retry_delay = std::min(m.retry_delay * 2, m.options.max_retry);
        }
        if (last_try)
            return;
    }
}

// The wiki's own lock, held while a replica moves its tree: the doctor and
// the library's writers take it too.
struct wiki_lock {
    int fd = -1;
    explicit wiki_lock(const std::string &root)
    {
        // Close-on-exec keeps the descriptor out of the git processes started under the lock; a
        // child that inherited it could hold the flock on after this process lets go.
        fd = open((root + "/.git/lorvan.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // Waits for as long as another holder works, and a signal that interrupts the wait starts
        // it again.
        while (fd >= 0 && flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~wiki_lock()
    {
        if (fd >= 0)
            close(fd);
    }
    // A copy would close the same descriptor a second time, by then perhaps another file's.
    wiki_lock(const wiki_lock &) = delete;
    wiki_lock &operator=(const wiki_lock &) = delete;
};

// Committer time in seconds since the epoch; 0 for an empty name, and through atol for output that
// holds no number.
long commit_time(const std::string &root, const std::string &commit)
{
    if (commit.empty())
        return 0;
    return atol(first_line(run_git_in(root, {"show", "-s", "--format=%ct", commit}).output).c_str());
}

// One fetch and fast-forward; returns the number of new commits.
int pull_once(mirror &m)
{
    // Everything up to the lock near the end works on local variables, so status readers see the
    // previous pull's result until this one is complete.
    std::string branch = m.branch();
    process_result fetched = run_git_in(m.root, {"fetch", "--quiet", m.options.replica_of, branch}, quiet_git);
    // The primary may have no branch of this name; what its HEAD points to is followed then, still
    // onto the local branch.
    if (!fetched.ok() && fetched.errors.find("couldn't find remote ref") != std::string::npos)
        fetched = run_git_in(m.root, {"fetch", "--quiet", m.options.replica_of, "HEAD"}, quiet_git);
    std::string error;
    std::string remote_commit;
    std::string local = m.head();
    int new_commits = 0;
    int behind = 0;
    long behind_seconds = 0;
    bool rewritten = false;
    if (!fetched.ok()) {
        error = "fetch from " + m.status.replica_of + " failed: " + m.shown(one_line(fetched));
    } else {
        remote_commit = first_line(run_git_in(m.root, {"rev-parse", "--verify", "-q", "FETCH_HEAD"}).output);
        // A primary behind the commit served here brings nothing in.
        bool brings_nothing = remote_commit == local ||
                              (!local.empty() &&
                               run_git_in(m.root, {"merge-base", "--is-ancestor", remote_commit, local}).ok());
        if (!brings_nothing) {
            // Counts what the primary has and this copy lacks; without a local commit that is the
            // primary's whole history.
            std::string range = local.empty() ? remote_commit : local + ".." + remote_commit;
            behind = atoi(run_git_in(m.root, {"rev-list", "--count", range}).output.c_str());
            behind_seconds = std::max(0L, commit_time(m.root, remote_commit) - commit_time(m.root, local));
            // Only a descendant is followed: a replica's own commits, or a
            // primary whose history was rewritten, stop it, and are reported.
            if (!local.empty() && !run_git_in(m.root, {"merge-base", "--is-ancestor", local, remote_commit}).ok()) {
                rewritten = true;
                error = "cannot fast-forward to " + remote_commit.substr(0, 12) + ": the commit served here, " +
                        local.substr(0, 12) + ", is not in its history (the primary's history was rewritten, or "
                        "this copy has commits of its own); not followed";
            } else {
                replica_step step;
                {
                    // Taken after the fetch and only for the move itself, so writers do not wait
                    // on the network.
                    wiki_lock lock(m.root);
                    step = advance_replica(m.root, branch, local, remote_commit);
                }
                if (step.ok) {
                    // The move covers the whole range, so the number behind becomes the number
                    // gained and nothing is left to report as behind.
                    new_commits = behind;
                    behind = 0;
                    behind_seconds = 0;
                } else {
                    error = "cannot fast-forward to " + remote_commit.substr(0, 12) + ": " + step.error;
                    // The tree may be half moved; pull_loop restores it before it tries another
                    // pull.
                    m.needs_restore = true;
                }
            }
        }
    }
    std::lock_guard<std::mutex> guard(m.lock);
    bool was_failing = !m.status.pull_error.empty();
    // A failed fetch leaves remote_commit empty, and these fields keep what the last good fetch
    // found, while last_pull_at below moves on with each attempt.
    if (!remote_commit.empty()) {
        m.status.last_fetched = remote_commit;
        m.status.last_fetch_ok_at = utc_now();
        m.status.behind_commits = behind;
        m.status.behind_seconds = behind_seconds;
        m.status.history_rewritten = rewritten;
    }
    m.status.last_pull_at = utc_now();
    // Logged when the error changes, not on each interval, so a primary that stays down does not
    // fill the log.
    if (error != m.status.pull_error)
        m.say(error.empty() ? (was_failing ? "replica: in step with " + m.status.replica_of + " again" : "")
                            : "replica: " + error);
    m.status.pull_error = error;
    if (new_commits > 0) {
        m.say("replica: fast-forwarded " + std::to_string(new_commits) + " commit(s) to " +
              remote_commit.substr(0, 12));
        m.status.commits_since_maintenance += new_commits;
        m.last_change = clock_type::now();
        // Lets the maintainer work out its idle deadline anew from last_change.
        m.wake.notify_all();
    }
    return new_commits;
}

// A replica killed while it moved its tree, or one whose move failed, is
// made equal to its head again before the next pull.
void restore_if_needed(mirror &m)
{
    if (!m.needs_restore)
        return;
    std::string problem;
    {
        // The block ends the wiki lock before m.lock is taken below, so the two are not held
        // together.
        wiki_lock lock(m.root);
        problem = restore_replica(m.root, getpid());
    }
    if (problem.empty()) {
        // pull_error is left alone here: the pull that follows directly sets it, to empty if all
        // is well.
        m.needs_restore = false;
        return;
    }
    std::lock_guard<std::mutex> guard(m.lock);
    std::string error = "cannot restore the working tree: " + problem;
    if (error != m.status.pull_error)
        m.say("replica: " + error);
    m.status.pull_error = error;
}

// The puller's thread. While the restore keeps failing no pull is made, and the restore is tried
// again after each interval. stopping is checked between rounds, so a pull under way runs to its
// end first.
void pull_loop(mirror &m)
{
    for (;;) {
        restore_if_needed(m);
        if (!m.needs_restore)
            pull_once(m);
        std::unique_lock<std::mutex> guard(m.lock);
        // With the predicate, a notify meant for another thread does not cut the interval short.
        if (m.wake.wait_for(guard, seconds(m.options.pull_interval), [&] { return m.stopping; }))
            return;
    }
}

// The maintainer's thread. It runs maintenance once enough commits have gathered, or earlier when
// a few have come and the wiki has then been quiet.
void maintain_loop(mirror &m)
{
    // A wiki that gets no changes (imported, read mostly) would never be
    // maintained: at start, a graph that is missing or far behind is due now.
    bool overdue = maintenance_overdue(m.root, m.options.maintain_every);
    std::unique_lock<std::mutex> guard(m.lock);
    // Raising the count to the threshold makes the ordinary test below true at once. max keeps a
    // higher count that changes may have reached meanwhile.
    if (overdue)
        m.status.commits_since_maintenance = std::max(m.status.commits_since_maintenance, m.options.maintain_every);
    for (;;) {
        // With maintain_every 100 and idle_seconds 60, the 100th commit starts a run at once,
        // while 3 commits start one after 60 seconds without another. With no commits, quiet alone
        // starts nothing.
        auto due = [&] {
            int since = m.status.commits_since_maintenance;
            return since >= m.options.maintain_every ||
                   (since > 0 && clock_type::now() - m.last_change >= seconds(m.options.idle_seconds));
        };
        if (m.stopping)
            return;
        if (!due()) {
            // Woken by each change, so the idle deadline moves with them.
            auto idle_at = m.status.commits_since_maintenance > 0
                               ? m.last_change + seconds(m.options.idle_seconds)
                               : clock_type::now() + std::chrono::hours(24);
            // Has no predicate: a change, a stop, a timeout and a spurious wake all go back to the
            // top, where stopping and the deadline are looked at afresh.
            m.wake.wait_until(guard, idle_at);
            continue;
        }
        // Reset before the run, not after it, so commits that arrive during the run count towards
        // the next one.
        m.status.commits_since_maintenance = 0;
        m.status.maintenance_running = true;
        guard.unlock();
        auto start = clock_type::now();
        maintain_report report = maintain_wiki(m.root, false);
        double took = std::chrono::duration<double>(clock_type::now() - start).count();
        std::string summary;
        if (report.busy) {
            summary = "skipped: another maintenance was running";
        } else {
            for (const auto &step : report.steps)
                summary += (summary.empty() ? "" : "; ") + step.name + ": " + step.detail;
        }
        char took_text[32];
        snprintf(took_text, sizeof took_text, " (%.2f s)", took);
        guard.lock();
        m.status.maintenance_running = false;
        m.status.last_maintenance = utc_now() + " " + (report.ok() ? "" : "FAILED ") + summary + took_text;
        m.say("maintain: " + m.status.last_maintenance);
    }
}

} // namespace

// Builds the mirror and starts a thread for each task the options ask for; an empty remote or a
// maintain_every of 0 leaves that one out. Dropping the returned pointer stops and joins the
// threads before the memory they use is freed.
std::unique_ptr<mirror, void (*)(mirror *)> mirror_start(const std::string &root, const mirror_options &options,
                                                         std::function<void(const std::string &)> log)
{
    auto deleter = [](mirror *m) {
        mirror_stop(*m);
        delete m;
    };
    std::unique_ptr<mirror, void (*)(mirror *)> m(new mirror, deleter);
    m->root = root;
    m->options = options;
    m->log = std::move(log);
    m->retry_delay = options.first_retry;
    // Log lines and snapshots take the remotes from these display forms; the full ones stay in
    // options for git's use.
    m->status.push_remote = remote_for_display(options.push_remote);
    m->status.replica_of = remote_for_display(options.replica_of);
    m->status.maintenance_enabled = options.maintain_every > 0;
    if (!options.push_remote.empty()) {
        // Starts dirty, so commits made while no mirror was running go out without waiting for a
        // change.
        m->push_dirty = true;
        m->status.push_pending = true;
        m->next_push = clock_type::now();
        m->pusher = std::thread(push_loop, std::ref(*m));
    }
    if (!options.replica_of.empty())
        m->puller = std::thread(pull_loop, std::ref(*m));
    if (options.maintain_every > 0)
        m->maintainer = std::thread(maintain_loop, std::ref(*m));
    return m;
}

// To be called once per commit, after it is made: the pusher reads the head itself, and the count
// decides when maintenance is due. It does no git work and returns without waiting for the push.
void mirror_changed(mirror &m)
{
    std::lock_guard<std::mutex> guard(m.lock);
    m.status.commits_since_maintenance++;
    m.last_change = clock_type::now();
    if (!m.options.push_remote.empty()) {
        // A change during a back-off waits for the retry; one made while
        // the remote is fine goes out at once.
        if (!m.push_dirty)
            m.next_push = clock_type::now();
        m.push_dirty = true;
        m.status.push_pending = true;
    }
    m.wake.notify_all();
}

mirror_status mirror_snapshot(mirror &m)
{
    std::lock_guard<std::mutex> guard(m.lock);
    // The copy is made before the guard is released, so its fields belong together.
    return m.status;
}

// Needs no lock, since the options do not change after mirror_start.
bool mirror_is_replica(const mirror &m) { return !m.options.replica_of.empty(); }

std::string remote_for_display(const std::string &remote)
{
    size_t scheme = remote.find("://");
    if (scheme == std::string::npos)
        return remote;  // a path, or scp-like "user@host:path" (no password there)
    size_t host = scheme + 3;
    size_t end = remote.find('/', host);
    // Searches backwards from the first slash after the host, so an "@" in the path is not taken
    // for the end of the user part, and of several before it the last one counts.
    size_t at = remote.rfind('@', end == std::string::npos ? remote.size() : end);
    if (at == std::string::npos || at < host)
        return remote;
    return remote.substr(0, host) + remote.substr(at + 1);
}

// Blocks until the work under way is done, a last push included. A second call finds nothing to
// join, so stopping by hand before the owner's deleter runs does no harm. It must not be called
// from one of the mirror's own threads, which would join itself.
void mirror_stop(mirror &m)
{
    {
        std::lock_guard<std::mutex> guard(m.lock);
        m.stopping = true;
        // The last push goes now rather than after its back-off.
        m.next_push = clock_type::now();
    }
    m.wake.notify_all();
    // Joined with the lock released: the threads need it to record their results and leave.
    for (std::thread *t : {&m.pusher, &m.puller, &m.maintainer})
        if (t->joinable())
            t->join();
}

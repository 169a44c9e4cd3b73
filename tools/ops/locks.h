// git's lock files in a wiki, and the proof that one is left over from a
// crash rather than held by a live git.
//
// A lock's age proves nothing: a transaction may sit prepared for as long as
// its caller likes, and a fresh lock may belong to a git that was killed a
// moment ago. A lock is left over when all of these hold:
//   1. the wiki's own lock (.git/lorvan.lock) is free, so no lorvan writer
//      is at work: every one of them holds it for the whole of a change;
//   2. this process sees every process of the machine: it is in the first
//      process namespace, /proc is there, and every process of the lock's
//      owner can be inspected (git makes a lock with O_EXCL, so its holder
//      runs as the file's owner);
//   3. no such process works on the repository: none has the lock open,
//      and no git stands in the wiki's root or its .git, names either on its
//      command line, or has a file under .git open.
// Where 2 cannot be shown the lock is reported and kept; --force takes the
// operator's word for it.
#ifndef LORVAN_OPS_LOCKS_H
#define LORVAN_OPS_LOCKS_H

#include <string>
#include <sys/types.h>
#include <vector>

enum class lock_state {
    in_use,    // a process that may hold it is running (named in `detail`)
    unproven,  // no holder was seen, but not every process could be (why in `detail`)
    left_over, // provably held by no process
    removed,   // left over, and removed
};

struct git_lock {
    std::string relative;  // below .git, e.g. "index.lock", "refs/heads/master.lock"
    long age_seconds = 0;
    lock_state state = lock_state::left_over;
    std::string detail;    // the holders ("PID (command line)", ...), or why none can be ruled out
    std::string error;     // why a removal failed
};

struct lock_sweep_options {
    bool remove = false;   // remove the locks that are provably left over
    bool force = false;    // also remove those that cannot be proven (never one in use)
    pid_t self = 0;        // a process that does not count as a holder (the server asking), 0 for none
    bool holds_wiki_lock = false;  // the caller holds the wiki's own lock already (a second flock would fail)
};

// Every git lock file of the wiki at `root`, each with its state. With
// remove set, the wiki's own lock is held while the proven ones go.
std::vector<git_lock> sweep_git_locks(const std::string &root, const lock_sweep_options &options);

// "2 min", "3 h": how long ago, for messages.
std::string age_text(long seconds);

#endif

// A read replica's working tree, brought from one commit to the next so
// that no reader ever sees a page half written or missing.
//
// git's own checkout unlinks each changed file and writes it again in place,
// so a reader between the two finds no page, or part of one. Here every
// changed file is written beside its place, flushed, and renamed over it;
// only then does the branch move (compare-and-swap), and the index is
// brought in line last. A replica killed anywhere in between is mended by
// restore_replica: nothing in its working tree is anyone's work, so it can
// always be made equal to its head again.
#ifndef LORVAN_OPS_REPLICA_H
#define LORVAN_OPS_REPLICA_H

#include <string>
#include <sys/types.h>

struct replica_step {
    bool ok = false;
    std::string error;    // why the tree or the branch could not be moved
    int written = 0;      // files written (added or changed)
    int removed = 0;      // files removed
};

// Moves the wiki at `root` from commit `from` ("" for none yet) to `to`,
// which must descend from it: the changed files, then `branch` (a full
// ref name), then the index.
replica_step advance_replica(const std::string &root, const std::string &branch, const std::string &from,
                             const std::string &to);

// Makes the index and the working tree equal to HEAD again after a crash:
// the git locks that provably no process holds go (`self`, the replica's
// own process, does not count), files that differ from HEAD are written
// again the same way, and files under pages/ and files/ that HEAD does not
// have are removed. "" when it is in step, else what stood in the way.
// The caller holds the wiki's own lock.
std::string restore_replica(const std::string &root, pid_t self);

#endif

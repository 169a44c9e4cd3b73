// `lorvan maintain`: keeps a large wiki's repository fast. It writes the
// commit-graph with changed-path Bloom filters (a full one the first time,
// an incremental layer after that), packs the loose objects by a geometric
// repack (objects only: no ref is locked, so saves go on meanwhile), and
// applies the repository settings that were measured to help on large wikis.
#ifndef LORVAN_OPS_MAINTAIN_H
#define LORVAN_OPS_MAINTAIN_H

#include <cstdio>
#include <string>
#include <vector>

// One step of a run: its name, what it did (or, in a dry run, would do),
// how long it took, and whether it failed.
struct maintain_step {
    std::string name;
    std::string detail;
    double seconds = 0;
    bool failed = false;
};

struct maintain_report {
    std::vector<maintain_step> steps;
    bool busy = false;  // another maintenance of this wiki was running: nothing was done
    bool ok() const;
};

// Runs the maintenance of the wiki at `root` (a directory with a .git
// directory), or with `dry_run` only says what it would do. Two runs on one
// wiki never overlap: the second finds the first's lock and does nothing.
maintain_report maintain_wiki(const std::string &root, bool dry_run);

// Whether maintenance is overdue at start: HEAD has commits and the
// commit-graph is missing, or lacks `behind` or more of HEAD's commits.
bool maintenance_overdue(const std::string &root, long behind);

// One line per step: "name  detail  (0.123 s)".
void print_maintain_report(const maintain_report &report, FILE *out);

#endif

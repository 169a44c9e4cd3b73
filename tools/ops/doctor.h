// `lorvan doctor [--fix]`: finds what a crash, a hand edit or a move leaves
// in a wiki, and says what to do about each. With --fix it repairs only what
// is provably safe: leftover temporary page files (removed under the wiki's
// change lock, which every writer of such a file holds) and git lock files
// that provably no process holds (locks.h).
// It runs git itself, never through the library: opening the wiki would
// write the very settings it checks.
#ifndef LORVAN_OPS_DOCTOR_H
#define LORVAN_OPS_DOCTOR_H

#include <cstdio>
#include <string>
#include <vector>

struct doctor_finding {
    std::string problem;  // what is wrong, naming the file or the pages
    std::string advice;   // what to do about it (or what --fix did)
    bool fixed = false;
};

struct doctor_report {
    std::vector<doctor_finding> findings;
    std::vector<std::string> notes;  // what was seen and is not a problem (a lock in use)
    // 0 when nothing is wrong or everything found was fixed, 1 otherwise.
    int exit_status() const;
};

struct doctor_options {
    bool fix = false;
    // Also remove the git locks whose holders cannot all be seen (a process
    // namespace that hides them): the operator vouches that no git runs.
    bool force = false;
    // How long to wait for a change in progress before reading the index.
    int change_lock_wait_ms = 10000;
};

doctor_report examine_wiki(const std::string &root, const doctor_options &options);

void print_doctor_report(const doctor_report &report, FILE *out);

#endif

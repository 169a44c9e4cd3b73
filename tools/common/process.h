// Child processes for the hosts: a program run with an argument vector (never
// a shell), its output captured, every child waited for before returning.
#ifndef LORVAN_TOOLS_PROCESS_H
#define LORVAN_TOOLS_PROCESS_H

#include <string>
#include <string_view>
#include <vector>

// What a finished child left. `status` is its exit status, 128 + the signal
// when a signal ended it, or -1 when it could not be started (`error` says
// why). `output` and `errors` are its standard output and standard error.
struct process_result {
    int status = -1;
    std::string output;
    std::string errors;
    std::string error;
    bool ok() const { return status == 0; }
};

struct process_options {
    std::string input;                 // written to standard input; empty: /dev/null
    std::vector<std::string> environ;  // NAME=VALUE entries set (or replaced) for the child
};

// Runs argv[0] found on PATH with the given arguments and the caller's
// environment plus `options.environ`.
process_result run_process(const std::vector<std::string> &argv, const process_options &options = {});

// Runs `git -C root ARGS...` with the variables that would point git at
// another repository (GIT_DIR, GIT_INDEX_FILE, GIT_CONFIG_PARAMETERS, ...)
// removed from its environment, and its messages in English so that a host
// can read them.
process_result run_git_in(const std::string &root, const std::vector<std::string> &args,
                       const process_options &options = {});

// The first line of a text, without its newline.
std::string first_line(std::string_view text);

#endif

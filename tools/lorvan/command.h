// The record every subcommand of the `lorvan` command is described by, and
// the few services main.cpp offers the subcommands.
//
// A subcommand module defines its rows (`extern const command NAME_command;`
// in its own header) and main.cpp lists every row in its one table, which is
// the only place the subcommands are named. For each run, main:
//   1. calls each row's declare() to build the command line (values go to
//      the module's own storage, so declare() must not depend on order);
//   2. parses the command line; a usage error is reported by main;
//   3. for a row with needs_wiki, refuses a root without a .git directory,
//      then opens it with open_wiki();
//   4. calls run() and exits with what it returns. An exception escaping
//      run() is reported as `lorvan: WHAT` with exit status 1.
#ifndef LORVAN_TOOLS_COMMAND_H
#define LORVAN_TOOLS_COMMAND_H

#include <lorvan.h>

#include <CLI/CLI.hpp>

#include <memory>
#include <string>

enum { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

struct command_context {
    std::string wiki_dir; // the wiki's root as the person gave it (--wiki, LORVAN_WIKI, or "wiki")
    lorvan_handle *wiki;  // opened by main before run() when the row needs a wiki, else nullptr
};

struct command {
    const char *name;                  // "serve"
    const char *summary;               // one line for `lorvan` / `lorvan help`
    bool needs_wiki;                   // main refuses a root without a .git directory, opens it, prints the warning
    void (*declare)(CLI::App &sub);    // adds the subcommand's options; values kept in the module's own storage
    int (*run)(command_context &ctx);  // returns the exit status: 0 ok, 1 failed, 2 usage
};

// Prints `lorvan: MESSAGE` on standard error; returns EXIT_FAILED.
int fail(const std::string &message);
// fail() with the library's last-error text (or a generic text when empty).
int fail_with_last_error();
// Prints `lorvan: warning: MESSAGE` on standard error.
void warn(const std::string &message);
// text without the line ends and blanks it ends with.
std::string trim_end(std::string text);
// text with its line ends and tabs made blanks, so a table row stays one line.
std::string one_line(std::string text);
// nullptr for "" (the library's default), else the text.
const char *optional(const std::string &text);
// Refuses, before anything changes, an author git would refuse at the
// commit (tools/common/author.h): EXIT_FAILED with the reason printed.
int check_author(const std::string &author);
// Whether a FILE argument means standard input: none, or "-".
bool is_stdin(const std::string &file);
// Reads all of FILE, or of standard input when is_stdin(file). Returns
// EXIT_OK, or EXIT_FAILED with "cannot read SOURCE: REASON" printed.
int read_input(const std::string &file, std::string *content);

// The commit HEAD names in the wiki at root, "" before the first.
std::string head_commit(const std::string &root);
// After a change: prints the new commit as git does ("[3a4f1c2] Update
// Home"), or `unchanged` when HEAD is still head_before. Returns EXIT_OK.
int say_committed(const std::string &root, const std::string &head_before, const std::string &unchanged);

struct wiki_closer {
    void operator()(lorvan_handle *handle) const { lorvan_close(handle); }
};
using wiki_ptr = std::unique_ptr<lorvan_handle, wiki_closer>;

// Opens the wiki at wiki_dir, refusing a root that is not a wiki's
// (wiki_root.h). Prints the library's message left beside a valid handle as
// a warning. Returns EXIT_OK with *wiki set, or EXIT_FAILED with the reason
// printed: not a wiki, the open failed, or git refuses the repository
// because another user owns it.
int open_wiki(const std::string &wiki_dir, wiki_ptr *wiki);
// open_wiki() for init: makes what is missing of a wiki at wiki_dir, in a
// new folder or an existing git repository.
int make_wiki(const std::string &wiki_dir, wiki_ptr *wiki);

// Whether standard output was a terminal when the command started (still
// true once it goes to the pager).
bool output_is_terminal();
// The terminal's width in columns, or 0 when standard output is no terminal.
unsigned terminal_width();
// From here on, standard output goes through the pager when it is a
// terminal and paging was not turned off. For diff, log and show.
void start_pager();

#endif

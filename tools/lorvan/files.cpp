// `lorvan file add|show|rm|ls`: each action a function, in one table like
// main's. A file is bytes: it is read and written unchanged, NULs included.
#include "files.h"

#include "table.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct file_args {
    std::string name, file, message, author, prefix;
    bool as_json = false, force = false;
};
// Static, because CLI11 keeps references to these members and writes to them after the declare
// functions have returned.
file_args args;

// The bytes to keep: FILE, or standard input for none or "-". An empty
// standard input is refused, as for a page, and so is a terminal: a file's
// bytes are not typed.
int read_bytes(std::string *data)
{
    // Tested before reading, which would otherwise sit waiting for someone to type.
    if (is_stdin(args.file) && isatty(STDIN_FILENO) == 1)
        return fail("give the file to add as FILE, or through a pipe");
    if (int status = read_input(args.file, data); status != EXIT_OK)
        return status;
    // Only standard input is refused when empty; a named FILE of 0 bytes passes.
    if (is_stdin(args.file) && data->empty())
        return fail("standard input is empty; to keep an empty file, give an empty FILE");
    return EXIT_OK;
}

int run_add(command_context &ctx)
{
    if (int status = check_author(args.author); status != EXIT_OK)
        return status;
    std::string data;
    if (int status = read_bytes(&data); status != EXIT_OK)
        return status;
    const std::string head = head_commit(ctx.wiki_dir);
    if (lorvan_save_file(ctx.wiki, args.name.c_str(), data.data(), data.size(), optional(args.author),
                         optional(args.message)) != 0)
        return fail_with_last_error();
    return say_committed(ctx.wiki_dir, head, "nothing to save: " + args.name + " is unchanged");
}

int run_show(command_context &ctx)
{
    size_t size = 0;
    const void *data = lorvan_get_file(ctx.wiki, args.name.c_str(), &size);
    if (data == nullptr)
        return fail_with_last_error();
    // git's test for binary bytes: a NUL among the first 8,000. Written to a
    // terminal, they could leave it in a state of their choosing.
    const std::string_view bytes(static_cast<const char *>(data), size);
    if (!args.force && isatty(STDOUT_FILENO) == 1 && bytes.substr(0, 8000).find('\0') != std::string_view::npos)
        return fail(args.name + " is binary: not written to the terminal (redirect it, or give --force)");
    std::cout.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
    std::cout.flush();
    return std::cout ? EXIT_OK : fail("cannot write the file to standard output");
}

int run_rm(command_context &ctx)
{
    if (int status = check_author(args.author); status != EXIT_OK)
        return status;
    const std::string head = head_commit(ctx.wiki_dir);
    if (lorvan_delete_file(ctx.wiki, args.name.c_str(), optional(args.author), optional(args.message)) != 0)
        return fail_with_last_error();
    return say_committed(ctx.wiki_dir, head, "nothing to delete: " + args.name + " was not committed");
}

int run_ls(command_context &ctx)
{
    const char *listing = lorvan_get_files_json(ctx.wiki, optional(args.prefix));
    if (lorvan_last_error()[0] != '\0')
        return fail_with_last_error();
    if (args.as_json) {
        std::cout << listing << "\n";
        return EXIT_OK;
    }
    nlohmann::json files = nlohmann::json::parse(listing, nullptr, false);
    // Covers malformed JSON too: with exceptions off, parse() returns a discarded value, which is
    // not an array.
    if (!files.is_array())
        return fail("the library returned a listing that is not a JSON array");
    if (files.empty())
        return EXIT_OK;
    // The name last, as `ls -l` has it: a long name pushes nothing aside.
    std::vector<std::vector<std::string>> rows = {{"SIZE", "NAME"}};
    for (const auto &file : files)
        rows.push_back({std::to_string(file.value("size", 0L)), one_line(file.value("name", ""))});
    std::cout << format_table(rows);
    return EXIT_OK;
}

// One action. parsed_by is null until declare_file sets it, and run_file reads it without a test.
struct file_action {
    const char *name;
    const char *summary;
    void (*declare)(CLI::App &app);
    int (*run)(command_context &ctx);
    CLI::App *parsed_by = nullptr;
};

// Serves as the whole declare function of show, and as the first step of those of add and rm, so
// NAME is the first positional in each.
void add_name(CLI::App &app)
{
    app.add_option("NAME", args.name, "The file's name in the wiki (slashes make folders)")->required();
}

// default_message only appears in the help. An omitted message reaches the library as nullptr.
void add_change_options(CLI::App &app, const char *default_message)
{
    app.add_option("-m,--message", args.message, std::string("The commit message (default: ") + default_message + ")");
    app.add_option("--author", args.author, "The author: \"Name <mail>\" or a bare name");
}

void declare_add(CLI::App &app)
{
    add_name(app);
    app.add_option("FILE", args.file, "Read the bytes from this file ('-' or none: standard input)");
    add_change_options(app, "Upload NAME");
}

void declare_show(CLI::App &app)
{
    add_name(app);
    app.add_flag("-f,--force", args.force, "Write binary bytes to a terminal too");
}

void declare_rm(CLI::App &app)
{
    add_name(app);
    add_change_options(app, "Delete NAME");
}

void declare_ls(CLI::App &app)
{
    app.add_option("PREFIX", args.prefix, "Only names that begin with this");
    app.add_flag("--json", args.as_json, "Print the library's JSON unchanged");
}

file_action actions[] = {
    {"add", "Keep FILE (or standard input) as the file NAME, as one commit", declare_add, run_add},
    {"show", "Write the file's bytes, unchanged, to standard output", declare_show, run_show},
    {"rm", "Delete the file, as one commit", declare_rm, run_rm},
    {"ls", "List the files (size and name), optionally those whose name begins with PREFIX", declare_ls, run_ls},
};

void declare_file(CLI::App &sub)
{
    sub.require_subcommand(1);
    // Lets an option unknown here go up to the parent, as in `lorvan file ls --wiki DIR`. It is
    // set before the loop because a CLI11 subcommand takes this setting from its parent when it is
    // created.
    sub.fallthrough();
    for (file_action &action : actions) {
        action.parsed_by = sub.add_subcommand(action.name, action.summary);
        action.declare(*action.parsed_by);
    }
}

int run_file(command_context &ctx)
{
    // At most one row matches, as exactly one action is required.
    for (file_action &action : actions)
        if (action.parsed_by->parsed())
            return action.run(ctx);
    return EXIT_USAGE;
}

} // namespace

// The true is needs_wiki: main opens the wiki first, so the run functions use ctx.wiki without a
// null test.
const command file_command = {"file", "Keep files (pictures, attachments) in the wiki: add, show, rm, ls", true,
                              declare_file, run_file};

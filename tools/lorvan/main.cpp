// lorvan: the command-line host of liblorvan.
//
//   lorvan [--wiki DIR] [--no-pager] COMMAND [ARGS...]
//
// Exit status: 0 on success, 1 when the operation failed (the reason goes to
// standard error as `lorvan: MESSAGE`), 2 for a usage error.
#include "command.h"
#include "commands.h"
#include "pages.h"
#include "users.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

extern const command help_command;

// Every subcommand, in the order `lorvan help` lists them. Adding a
// subcommand is one row here; nothing else names them.
const command *const commands[] = {
    &init_command,
    &save_command,
    &show_command,
    &rm_command,
    &rollback_command,
    &log_command,
    &diff_command,
    &ls_command,
    &recent_command,
    &grep_command,
    &user_command,
    &maintain_command,
    &doctor_command,
    &version_command,
    &help_command,
};

// Settings of the whole run, taken before or after the subcommand's name.
struct run_settings {
    std::string wiki_dir;
    bool wiki_given = false;
    bool no_pager = false;
    bool stdout_terminal = false;
    unsigned width = 0;
    pid_t pager = -1;
};
run_settings settings;

CLI::App *root_app = nullptr;

struct wiki_closer {
    void operator()(lorvan_handle *handle) const { lorvan_close(handle); }
};
using wiki_ptr = std::unique_ptr<lorvan_handle, wiki_closer>;

std::string usage_line(const CLI::App &sub)
{
    CLI::Formatter formatter;
    std::string name = "lorvan";
    if (&sub != root_app)
        name += " " + sub.get_name();
    return formatter.make_usage(&sub, name);
}

// `lorvan help [COMMAND]`: the command list, or what COMMAND --help prints.
std::string help_topic;

void declare_help(CLI::App &sub)
{
    sub.add_option("command", help_topic, "The command to describe");
}

int run_help(command_context &)
{
    if (help_topic.empty()) {
        std::cout << root_app->get_formatter()->make_help(root_app, "lorvan", CLI::AppFormatMode::Normal);
        return EXIT_OK;
    }
    for (CLI::App *sub : root_app->get_subcommands({}))
        if (sub->get_name() == help_topic) {
            std::cout << sub->help("lorvan");
            return EXIT_OK;
        }
    std::cerr << "lorvan: no such command: " << help_topic << "\n" << usage_line(*root_app);
    return EXIT_USAGE;
}

const command help_command = {"help", "Show the command list, or what a command does", false, declare_help, run_help};

void wait_for_pager()
{
    if (settings.pager < 0)
        return;
    std::cout.flush();
    fflush(stdout);
    close(STDOUT_FILENO);
    int status = 0;
    while (waitpid(settings.pager, &status, 0) < 0 && errno == EINTR) {
    }
    settings.pager = -1;
}

int dispatch(const command &row, CLI::App &sub)
{
    command_context ctx{settings.wiki_dir, nullptr};
    wiki_ptr wiki;
    (void)sub;
    if (row.needs_wiki) {
        wiki.reset(lorvan_open(ctx.wiki_dir.c_str()));
        if (!wiki)
            return fail_with_last_error();
        ctx.wiki = wiki.get();
    }
    return row.run(ctx);
}

} // namespace

int fail(const std::string &message)
{
    std::cerr << "lorvan: " << message << "\n";
    return EXIT_FAILED;
}

int fail_with_last_error()
{
    const char *message = lorvan_last_error();
    return fail(message[0] != '\0' ? message : "operation failed");
}

void warn(const std::string &message)
{
    std::cerr << "lorvan: warning: " << message << "\n";
}

bool output_is_terminal()
{
    return settings.stdout_terminal;
}

unsigned terminal_width()
{
    return settings.width;
}

void start_pager()
{
    if (!settings.stdout_terminal || settings.no_pager || settings.pager >= 0)
        return;
    std::string pager = "less -FRX";
    for (const char *name : {"LORVAN_PAGER", "PAGER"}) {
        const char *value = getenv(name);
        if (value != nullptr) {
            pager = value;
            break;
        }
    }
    if (pager.empty() || pager == "cat")
        return;
    int fds[2];
    if (pipe(fds) != 0)
        return;
    std::cout.flush();
    fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    if (child == 0) {
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
        close(fds[1]);
        // The person's own setting, so it may carry options, as with git.
        execl("/bin/sh", "sh", "-c", pager.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    settings.pager = child;
}

int main(int argc, char **argv)
{
    settings.stdout_terminal = isatty(STDOUT_FILENO) == 1;
    struct winsize size;
    if (settings.stdout_terminal && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0)
        settings.width = size.ws_col;

    CLI::App app{"lorvan: the pages of a wiki, kept in git.", "lorvan"};
    root_app = &app;
    app.require_subcommand(1);
    app.fallthrough();
    app.set_version_flag("--version", std::string("lorvan version ") + lorvan_version());
    const char *from_env = getenv("LORVAN_WIKI");
    settings.wiki_dir = from_env != nullptr && from_env[0] != '\0' ? from_env : "wiki";
    app.add_option("--wiki", settings.wiki_dir, "The wiki's root directory (default: $LORVAN_WIKI, else ./wiki)");
    app.add_flag("--no-pager", settings.no_pager, "Do not send the output of diff, log and show through a pager");

    std::vector<std::pair<const command *, CLI::App *>> subs;
    for (const command *row : commands) {
        CLI::App *sub = app.add_subcommand(row->name, row->summary);
        row->declare(*sub);
        subs.emplace_back(row, sub);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int code = app.exit(e);
        return code == 0 ? EXIT_OK : EXIT_USAGE;
    }

    int status = EXIT_FAILED;
    try {
        for (auto &[row, sub] : subs)
            if (sub->parsed()) {
                status = dispatch(*row, *sub);
                break;
            }
    } catch (const std::exception &e) {
        status = fail(e.what());
    }
    wait_for_pager();
    return status;
}

// lorvan: the command-line host of liblorvan.
//
//   lorvan [--wiki DIR] [--no-pager] COMMAND [ARGS...]
//
// Exit status: 0 on success, 1 when the operation failed (the reason goes to
// standard error as `lorvan: MESSAGE`), 2 for a usage error.
#include "command.h"
#include "ops.h"
#include "files.h"
#include "pages.h"
#include "users.h"
#include "../common/author.h"
#include "serve.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

CLI::App *root_app = nullptr;

std::string usage_line(const CLI::App &sub)
{
    // "lorvan file add": the names from lorvan down to the command.
    std::string name;
    for (const CLI::App *app = &sub; app != nullptr && app != root_app; app = app->get_parent())
        name = " " + app->get_name() + name;
    CLI::Formatter formatter;
    return formatter.make_usage(&sub, "lorvan" + name);
}

std::string command_list()
{
    return root_app->get_formatter()->make_help(root_app, "lorvan", CLI::AppFormatMode::Normal);
}

// `lorvan help [COMMAND]`: the command list, or what `COMMAND --help` prints.
std::string help_topic;

void declare_help(CLI::App &sub)
{
    sub.add_option("COMMAND", help_topic, "The command to describe");
}

int run_help(command_context &)
{
    if (help_topic.empty()) {
        std::cout << command_list();
        return EXIT_OK;
    }
    for (const CLI::App *sub : root_app->get_subcommands({}))
        if (sub->get_name() == help_topic) {
            std::cout << sub->help("lorvan");
            return EXIT_OK;
        }
    std::cerr << "lorvan: no such command: " << help_topic << "\n" << usage_line(*root_app);
    return EXIT_USAGE;
}

const command help_command = {"help", "Show the command list, or what a command does", false, declare_help, run_help};

// Every subcommand, in the order `lorvan help` lists them. A subcommand is
// one row here; nothing else names them (the completion script asks
// `lorvan help`).
const command *const commands[] = {
    &init_command,
    &save_command,
    &show_command,
    &rm_command,
    &mv_command,
    &rollback_command,
    &log_command,
    &diff_command,
    &ls_command,
    &recent_command,
    &grep_command,
    &file_command,
    &user_command,
    &maintain_command,
    &doctor_command,
    &serve_command,
    &version_command,
    &help_command,
};

// Settings of the whole run; --wiki and --no-pager go before or after the
// subcommand's name.
struct run_settings {
    std::string wiki_dir;
    bool no_pager = false;
    bool stdout_terminal = false;
    unsigned width = 0;
    pid_t pager = -1;
};
run_settings settings;

// Dying while the pager still shows the output would hand the terminal back
// to the shell under it: on a fatal signal, wait for the pager first.
volatile pid_t pager_on_signal = -1;

void wait_for_pager_then_die(int signal_number)
{
    close(STDOUT_FILENO);
    if (pager_on_signal > 0)
        waitpid(pager_on_signal, nullptr, 0);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

bool has_git_entry(const std::string &wiki_dir)
{
    struct stat st;
    return lstat((wiki_dir + "/.git").c_str(), &st) == 0;
}

// git refuses a repository whose working tree or .git directory belongs to
// someone else, unless safe.directory names it. This is git's own test: root
// may use what root owns, and under sudo what the invoking user owns.
bool owned_by_someone_else(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return false;
    uid_t me = geteuid();
    if (me == 0) {
        if (st.st_uid == 0)
            return false;
        const char *sudo_uid = getenv("SUDO_UID");
        if (sudo_uid != nullptr && sudo_uid[0] != '\0') {
            char *end = nullptr;
            errno = 0;
            unsigned long id = strtoul(sudo_uid, &end, 10);
            if (errno == 0 && *end == '\0' && id <= UINT_MAX)
                me = static_cast<uid_t>(id);
        }
    }
    return st.st_uid != me;
}

std::string absolute(const std::string &path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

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
    pager_on_signal = -1;
}

int dispatch(const command &row)
{
    command_context ctx{settings.wiki_dir, nullptr};
    wiki_ptr wiki;
    if (row.needs_wiki) {
        // Only init creates a wiki; lorvan_open would make one anywhere. A
        // .git file names a repository kept elsewhere; the library decides
        // the rest (it refuses a link).
        if (!has_git_entry(ctx.wiki_dir))
            return fail("not a wiki: " + ctx.wiki_dir + " (create one with 'lorvan --wiki " + ctx.wiki_dir +
                        " init')");
        int status = open_wiki(ctx.wiki_dir, &wiki);
        if (status != EXIT_OK)
            return status;
        ctx.wiki = wiki.get();
    }
    return row.run(ctx);
}

// CLI11 names an option by its long name ("--max-count: ..."); a person who
// typed -n is told about -n.
std::string option_as_typed(const std::string &reason, const CLI::App &failed, int argc, char **argv)
{
    size_t colon = reason.find(": ");
    if (colon == std::string::npos || reason.rfind("-", 0) != 0)
        return reason;
    const CLI::Option *option = failed.get_option_no_throw(reason.substr(0, colon));
    if (option == nullptr)
        return reason;
    for (int i = argc - 1; i > 0; i--) {
        std::string_view arg = argv[i];
        for (const std::string &name : option->get_lnames())
            if (arg == "--" + name || arg.starts_with("--" + name + "="))
                return "--" + name + reason.substr(colon);
        for (const std::string &name : option->get_snames())
            if (!arg.starts_with("--") && arg.starts_with("-" + name))
                return "-" + name + reason.substr(colon);
    }
    return reason;
}

// Usage errors: the reason with the prefix, then the usage line of the
// subcommand being parsed (or of lorvan itself).
int usage_error(const CLI::ParseError &e, int argc, char **argv)
{
    // The deepest command being parsed ("file add" rather than "file").
    const CLI::App *failed = root_app;
    for (bool deeper = true; deeper;) {
        deeper = false;
        for (const CLI::App *sub : failed->get_subcommands({}))
            if (sub->parsed()) {
                failed = sub;
                deeper = true;
                break;
            }
    }
    std::string reason = e.what();
    if (reason.rfind("lorvan: ", 0) == 0)
        reason.erase(0, 8);
    reason = option_as_typed(reason, *failed, argc, argv);
    // A word left over before any subcommand is a command that does not exist.
    if (failed == root_app && dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr)
        for (int i = 1; i < argc; i++) {
            std::string_view arg = argv[i];
            if (arg == "--wiki")
                i++;
            else if (!arg.empty() && arg[0] != '-') {
                reason = "no such command: " + std::string(arg);
                break;
            }
        }
    std::cerr << "lorvan: " << reason << "\n" << usage_line(*failed);
    return EXIT_USAGE;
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
    return fail(message[0] != '\0' ? trim_end(message) : "operation failed");
}

void warn(const std::string &message)
{
    std::cerr << "lorvan: warning: " << message << "\n";
}

std::string trim_end(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::string one_line(std::string text)
{
    for (char &c : text)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    return text;
}

const char *optional(const std::string &text)
{
    return text.empty() ? nullptr : text.c_str();
}

int check_author(const std::string &author)
{
    std::string problem = author_problem(author);
    return problem.empty() ? EXIT_OK : fail(problem);
}

namespace {

// Reads all of a descriptor; false with errno set when a read failed.
bool read_all(int fd, std::string *text)
{
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        text->append(chunk, static_cast<size_t>(n));
    }
}

} // namespace

bool is_stdin(const std::string &file)
{
    return file.empty() || file == "-";
}

int read_input(const std::string &file, std::string *content)
{
    const std::string source = is_stdin(file) ? "standard input" : file;
    int fd = is_stdin(file) ? STDIN_FILENO : open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail("cannot read " + source + ": " + strerror(errno));
    bool read_ok = read_all(fd, content);
    int read_errno = errno;
    if (!is_stdin(file))
        close(fd);
    if (!read_ok)
        return fail("cannot read " + source + ": " + strerror(read_errno));
    return EXIT_OK;
}

int open_wiki(const std::string &wiki_dir, wiki_ptr *wiki)
{
    wiki->reset(lorvan_open(wiki_dir.c_str()));
    if (!*wiki)
        return fail_with_last_error();
    if (lorvan_last_error()[0] == '\0')
        return EXIT_OK;
    warn(trim_end(lorvan_last_error()));
    // git's message for such a repository ("not in a git directory") does
    // not say why; the owners do.
    if (owned_by_someone_else(wiki_dir) || owned_by_someone_else(wiki_dir + "/.git")) {
        wiki->reset();
        return fail("git refuses the wiki " + wiki_dir +
                    " because another user owns it; if you trust it: git config --global --add safe.directory " +
                    absolute(wiki_dir));
    }
    return EXIT_OK;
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
        // The person's own setting, which may carry options, as with git.
        execl("/bin/sh", "sh", "-c", pager.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    settings.pager = child;
    pager_on_signal = child;
    for (int signal_number : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE})
        signal(signal_number, wait_for_pager_then_die);
}

int main(int argc, char **argv)
{
    settings.stdout_terminal = isatty(STDOUT_FILENO) == 1;
    struct winsize size;
    if (settings.stdout_terminal && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0)
        settings.width = size.ws_col;
    const char *from_env = getenv("LORVAN_WIKI");
    settings.wiki_dir = from_env != nullptr && from_env[0] != '\0' ? from_env : "wiki";

    int status = EXIT_FAILED;
    try {
        CLI::App app{"lorvan: the pages of a wiki, kept in git.", "lorvan"};
        root_app = &app;
        app.require_subcommand(0, 1);
        app.fallthrough(); // --wiki and --no-pager also after the subcommand
        app.set_version_flag("--version", std::string("lorvan version ") + lorvan_version());
        app.add_option("--wiki", settings.wiki_dir, "The wiki's root directory (default: $LORVAN_WIKI, else ./wiki)");
        app.add_flag("--no-pager", settings.no_pager, "Do not send the output of diff, log and show through a pager");
        for (const command *row : commands)
            row->declare(*app.add_subcommand(row->name, row->summary));

        try {
            app.parse(argc, argv);
        } catch (const CLI::Success &e) {
            return app.exit(e);
        } catch (const CLI::ParseError &e) {
            return usage_error(e, argc, argv);
        }

        const command *chosen = nullptr;
        for (const command *row : commands)
            if (app.get_subcommand(row->name)->parsed())
                chosen = row;
        if (chosen == nullptr) {
            // `lorvan` alone: what there is to run.
            std::cout << command_list();
            return EXIT_USAGE;
        }
        status = dispatch(*chosen);
    } catch (const std::exception &e) {
        status = fail(e.what());
    } catch (...) {
        status = fail("unexpected failure");
    }
    wait_for_pager();
    return status;
}

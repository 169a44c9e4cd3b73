// lorvan: the command-line host of liblorvan.
//
//   lorvan [--wiki DIR] [--no-pager] COMMAND [ARGS...]
//
// Exit status: 0 on success, 1 when the operation failed (the reason goes to
// standard error as `lorvan: MESSAGE`), 2 for a usage error.
#include "command.h"
#include "edit.h"
#include "ops.h"
#include "files.h"
#include "import.h"
#include "pages.h"
#include "search_command.h"
#include "users.h"
#include "../common/author.h"
#include "../common/process.h"
#include "serve.h"
#include "wiki_root.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <pwd.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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
    &edit_command,
    &show_command,
    &rm_command,
    &mv_command,
    &rollback_command,
    &log_command,
    &diff_command,
    &ls_command,
    &recent_command,
    &search_command,
    &grep_command,
    &file_command,
    &import_command,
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
    bool wiki_given = false; // by --wiki or $LORVAN_WIKI, else looked for
    std::string looked_from; // the folder the search began in, when it found nothing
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

// As git looks for .git: the current folder, then its parents, up to the
// first wiki's root; only then ./wiki.
void find_wiki()
{
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return;
    for (std::string folder = cwd;;) {
        if (root_kind_of(folder) == root_kind::wiki) {
            settings.wiki_dir = folder;
            return;
        }
        size_t slash = folder.rfind('/');
        if (slash == std::string::npos || folder == "/")
            break;
        folder = slash == 0 ? "/" : folder.substr(0, slash);
    }
    settings.looked_from = cwd;
}

// Why wiki_dir is no wiki, with the command that would make it one.
std::string not_a_wiki(const std::string &wiki_dir)
{
    const std::string init = "'lorvan --wiki " + wiki_dir + " init'";
    if (root_kind_of(wiki_dir) == root_kind::git_repository)
        return "not a wiki: " + wiki_dir + " (it is a git repository; " + init + " makes it one)";
    if (!settings.looked_from.empty())
        return "no wiki in " + settings.looked_from + " or a folder above it, nor in " + wiki_dir +
               " (create one with " + init + ")";
    return "not a wiki: " + wiki_dir + " (create one with " + init + ")";
}

// git refuses a repository whose working tree or .git directory belongs to
// someone else, unless safe.directory names it. This is git's own test: root
// may use what root owns, and under sudo what the invoking user owns. The
// owner's name when git would refuse path, else "".
std::string other_owner(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "";
    uid_t me = geteuid();
    if (me == 0) {
        if (st.st_uid == 0)
            return "";
        const char *sudo_uid = getenv("SUDO_UID");
        if (sudo_uid != nullptr && sudo_uid[0] != '\0') {
            char *end = nullptr;
            errno = 0;
            unsigned long id = strtoul(sudo_uid, &end, 10);
            if (errno == 0 && *end == '\0' && id <= UINT_MAX)
                me = static_cast<uid_t>(id);
        }
    }
    if (st.st_uid == me)
        return "";
    const struct passwd *owner = getpwuid(st.st_uid);
    return owner != nullptr ? owner->pw_name : "uid " + std::to_string(st.st_uid);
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
    // git's phrases for what CLI11 words its own way.
    if (dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr) {
        std::string extras = reason.substr(reason.find(": ") + 2);
        reason = extras.starts_with("-") ? "unknown option " + extras.substr(0, extras.find(' '))
                                         : "too many arguments";
    } else if (reason == "A subcommand is required") {
        reason = "a subcommand is required";
    } else if (reason.find(": 1 required ") != std::string::npos && reason.ends_with(" missing")) {
        reason = reason.substr(0, reason.find(':')) + " needs a value";
    }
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

// git's `log -3` for `log -n 3`: the words of the command line, with each
// "-N" after the subcommand log (and before "--") made "-n" "N".
std::vector<std::string> with_counts_spelled_out(int argc, char **argv)
{
    std::vector<std::string> words(argv, argv + argc);
    bool in_log = false;
    for (size_t i = 1; i < words.size(); i++) {
        const std::string &word = words[i];
        if (word == "--")
            break;
        if (word == "--wiki") {
            i++;
        } else if (!in_log && !word.empty() && word[0] != '-') {
            if (word != "log")
                break;
            in_log = true;
        } else if (in_log && word.size() > 1 && word[0] == '-' && words[i - 1] != "-n" &&
                   words[i - 1] != "--max-count" &&
                   word.find_first_not_of("0123456789", 1) == std::string::npos) {
            std::string count = word.substr(1);
            words[i] = "-n";
            words.insert(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, count);
            i++;
        }
    }
    return words;
}

} // namespace

int fail(const std::string &message)
{
    std::cerr << "lorvan: " << message << "\n";
    return EXIT_FAILED;
}

namespace {

// Why a file of the wiki at path could not be read (R_OK) or written
// (W_OK), asked of the system again as ": REASON", or "" when it sees no
// reason. A file is written by renaming a new one into its folder, so the
// folder (or the nearest one there is, for a folder yet to be made) is what
// must be writable.
std::string reason_for(const std::string &path, int mode)
{
    std::string probe = path;
    if (mode == W_OK && probe.rfind('/') != std::string::npos && probe.rfind('/') > 0)
        probe.erase(probe.rfind('/'));
    for (;;) {
        if (access(probe.c_str(), mode) == 0)
            return "";
        if (errno != ENOENT || mode != W_OK)
            return std::string(": ") + strerror(errno);
        size_t slash = probe.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return "";
        probe.erase(slash);
    }
}

// The library's messages that name a path or a kind of failure, in the
// command's words: lower case, the path inside the wiki, and why.
std::string in_own_words(const std::string &message)
{
    struct rewording {
        std::string_view library; // the message's start, before what it names
        const char *own;
        int probe; // 0: the named thing is no path; else the access it needed
    };
    static const rewording rewordings[] = {
        {"Page not found: ", "no page ", 0},
        {"File not found: ", "no file ", 0},
        {"Page exists: ", "a page exists already: ", 0},
        {"Failed to open file for writing: ", "cannot write ", W_OK},
        {"Failed to write content to: ", "cannot write ", W_OK},
        {"Failed to rename page file: ", "cannot rename ", W_OK},
        {"Failed to remove page file: ", "cannot remove ", W_OK},
        {"Failed to remove file: ", "cannot remove ", W_OK},
        {"Failed to read page: ", "cannot read ", R_OK},
        {"Failed to read file: ", "cannot read ", R_OK},
    };
    for (const rewording &r : rewordings) {
        if (!message.starts_with(r.library))
            continue;
        std::string named = message.substr(r.library.size());
        if (r.probe == 0)
            return r.own + named;
        std::string reason = reason_for(named, r.probe);
        for (const std::string &root : {settings.wiki_dir, absolute(settings.wiki_dir)})
            if (named.starts_with(root + "/")) {
                named.erase(0, root.size() + 1);
                break;
            }
        return r.own + named + reason;
    }
    // "Invalid title" and the like: one voice, lower case after "lorvan: ".
    std::string own = message;
    if (own.size() > 1 && own[0] >= 'A' && own[0] <= 'Z' && own[1] >= 'a' && own[1] <= 'z')
        own[0] = static_cast<char>(own[0] - 'A' + 'a');
    return own;
}

} // namespace

int fail_with_last_error()
{
    const char *message = lorvan_last_error();
    return fail(message[0] != '\0' ? in_own_words(trim_end(message)) : "operation failed");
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

std::string head_commit(const std::string &root)
{
    process_result head = run_git_in(root, {"rev-parse", "--verify", "--quiet", "HEAD"});
    return head.ok() ? first_line(head.output) : "";
}

int say_committed(const std::string &root, const std::string &head_before, const std::string &unchanged)
{
    process_result head = run_git_in(root, {"log", "-1", "--format=%H%n%h %s"});
    std::string_view lines = head.output;
    if (!head.ok() || first_line(lines) == head_before) {
        std::cout << unchanged << "\n";
        return EXIT_OK;
    }
    lines.remove_prefix(std::min(lines.size(), lines.find('\n') + 1));
    const std::string line = first_line(lines);
    const size_t blank = line.find(' ');
    std::cout << "[" << line.substr(0, blank) << "]" << line.substr(blank) << "\n";
    return EXIT_OK;
}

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
    // lorvan_open writes its settings and folders into whatever repository
    // it is given; only init may do that to one that is not a wiki yet.
    if (root_kind_of(wiki_dir) != root_kind::wiki)
        return fail(not_a_wiki(wiki_dir));
    return make_wiki(wiki_dir, wiki);
}

int make_wiki(const std::string &wiki_dir, wiki_ptr *wiki)
{
    wiki->reset(lorvan_open(wiki_dir.c_str()));
    if (!*wiki)
        return fail_with_last_error();
    if (lorvan_last_error()[0] == '\0')
        return EXIT_OK;
    // git's message for such a repository ("not in a git directory") does
    // not say why; the owner does, and is said in its place.
    std::string owner = other_owner(wiki_dir);
    if (owner.empty())
        owner = other_owner(wiki_dir + "/.git");
    if (!owner.empty()) {
        wiki->reset();
        return fail("git refuses the wiki " + wiki_dir + " because " + owner + " owns it; run lorvan as " + owner +
                    ", or if you trust it: git config --global --add safe.directory " + absolute(wiki_dir));
    }
    warn(trim_end(lorvan_last_error()));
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
    // As git does: a plain command line runs as its words, without a shell,
    // so a pager that cannot run is known before any output goes to it.
    std::vector<std::string> words;
    const bool plain = pager.find_first_of("|&;<>()$`\\\"'*?[#~=%\n") == std::string::npos;
    if (plain) {
        for (size_t at = pager.find_first_not_of(" \t"); at != std::string::npos;
             at = pager.find_first_not_of(" \t", at)) {
            size_t end = pager.find_first_of(" \t", at);
            words.push_back(pager.substr(at, end - at));
            at = end;
        }
    }
    if (plain && words.empty())
        return;
    std::vector<char *> command;
    for (std::string &word : words)
        command.push_back(word.data());
    command.push_back(nullptr);
    int fds[2], exec_failure[2];
    if (pipe(fds) != 0)
        return;
    if (pipe2(exec_failure, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    std::cout.flush();
    fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
        for (int fd : {fds[0], fds[1], exec_failure[0], exec_failure[1]})
            close(fd);
        return;
    }
    if (child == 0) {
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
        close(fds[1]);
        close(exec_failure[0]);
        if (!plain) // the person's own shell line, as with git
            execl("/bin/sh", "sh", "-c", pager.c_str(), static_cast<char *>(nullptr));
        else
            execvp(command[0], command.data());
        int exec_errno = errno;
        ssize_t ignored = write(exec_failure[1], &exec_errno, sizeof exec_errno);
        (void)ignored;
        _exit(127);
    }
    close(exec_failure[1]);
    int exec_errno = 0;
    ssize_t n;
    while ((n = read(exec_failure[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
    }
    close(exec_failure[0]);
    if (n > 0) {
        // The output goes to the terminal itself.
        close(fds[0]);
        close(fds[1]);
        waitpid(child, nullptr, 0);
        warn("cannot run the pager " + pager + ": " + strerror(exec_errno));
        return;
    }
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    settings.pager = child;
    pager_on_signal = child;
    for (int signal_number : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE})
        signal(signal_number, wait_for_pager_then_die);
}

int main(int given_argc, char **given_argv)
{
    std::vector<std::string> words = with_counts_spelled_out(given_argc, given_argv);
    std::vector<char *> word_pointers;
    for (std::string &word : words)
        word_pointers.push_back(word.data());
    word_pointers.push_back(nullptr);
    const int argc = static_cast<int>(words.size());
    char **argv = word_pointers.data();
    settings.stdout_terminal = isatty(STDOUT_FILENO) == 1;
    struct winsize size;
    if (settings.stdout_terminal && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0)
        settings.width = size.ws_col;
    const char *from_env = getenv("LORVAN_WIKI");
    settings.wiki_given = from_env != nullptr && from_env[0] != '\0';
    settings.wiki_dir = settings.wiki_given ? from_env : "wiki";

    int status = EXIT_FAILED;
    try {
        CLI::App app{"lorvan: the pages of a wiki, kept in git.", "lorvan"};
        root_app = &app;
        app.require_subcommand(0, 1);
        app.fallthrough(); // --wiki and --no-pager also after the subcommand
        app.set_version_flag("--version", std::string("lorvan version ") + lorvan_version());
        CLI::Option *wiki_option = app.add_option(
            "--wiki", settings.wiki_dir,
            "The wiki's root directory (default: $LORVAN_WIKI, else the current folder's or a parent's, else ./wiki)");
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
        if (!settings.wiki_given && wiki_option->count() == 0)
            find_wiki();
        status = dispatch(*chosen);
    } catch (const std::exception &e) {
        status = fail(e.what());
    } catch (...) {
        status = fail("unexpected failure");
    }
    wait_for_pager();
    return status;
}

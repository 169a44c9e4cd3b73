#include "process.h"

#include "files.h"
#include "git_environment.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// An entry without '=' is its own name: find gives npos, and substr then keeps the whole entry.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The child's environment: ours, less what options replaces, plus options.
std::vector<std::string> child_environment(const process_options &options)
{
    std::vector<std::string> env_storage;
    for (char **e = environ; *e != nullptr; e++) {
        bool replaced = false;
        for (const auto &extra : options.environ)
            replaced = replaced || name_of(extra) == name_of(*e);
        if (!replaced)
            env_storage.emplace_back(*e);
    }
    for (const auto &extra : options.environ)
        if (extra.find('=') != std::string::npos)
            env_storage.push_back(extra);
    return env_storage;
}

// The texts as the NULL-ended array exec takes; they must outlive it.
std::vector<char *> exec_array(std::vector<std::string> &texts)
{
    std::vector<char *> out;
    for (auto &text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// Both ends of the child's three pipes; the input's only when it has input.
struct child_pipes {
    bool feed = false;
    fd_guard out_read, out_write, err_read, err_write, in_read, in_write;
};

// false with *error set when a pipe cannot be made.
bool open_pipes(child_pipes &p, std::string *error)
{
    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        *error = strerror(errno);
        return false;
    }
    p.out_read.fd = out_pipe[0];
    p.out_write.fd = out_pipe[1];
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        *error = strerror(errno);
        return false;
    }
    p.err_read.fd = err_pipe[0];
    p.err_write.fd = err_pipe[1];
    if (p.feed && pipe2(in_pipe, O_CLOEXEC) != 0) {
        *error = strerror(errno);
        return false;
    }
    if (p.feed) {
        p.in_read.fd = in_pipe[0];
        p.in_write.fd = in_pipe[1];
    }
    return true;
}

// Starts the program with the pipes as its standard streams (no input:
// /dev/null). posix_spawnp's error number, 0 when it started.
int spawn_child(const child_pipes &p, char *const *args, char *const *envp, pid_t *pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (p.feed)
        posix_spawn_file_actions_adddup2(&actions, p.in_read.fd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, p.out_write.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, p.err_write.fd, 2);
    // The child starts with SIGPIPE at its default, whatever the host set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    int err = posix_spawnp(pid, args[0], &actions, &attributes, args, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return err;
}

// Writes the input and reads both outputs until the child has closed them.
// A child that fills one pipe while we write the other must not stall
// us, so all three are served by one poll loop.
void exchange_pipes(child_pipes &p, const std::string &input, process_result &result)
{
    // A child that stops reading its input must not kill the host.
    if (p.feed) {
        fcntl(p.in_write.fd, F_SETFL, O_NONBLOCK);
        signal(SIGPIPE, SIG_IGN);
    }
    size_t written = 0;
    while (p.out_read.fd >= 0 || p.err_read.fd >= 0 || p.in_write.fd >= 0) {
        pollfd fds[3];
        nfds_t n = 0;
        int which[3];
        if (p.out_read.fd >= 0)
            fds[n] = {p.out_read.fd, POLLIN, 0}, which[n++] = 1;
        if (p.err_read.fd >= 0)
            fds[n] = {p.err_read.fd, POLLIN, 0}, which[n++] = 2;
        if (p.in_write.fd >= 0)
            fds[n] = {p.in_write.fd, POLLOUT, 0}, which[n++] = 0;
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (nfds_t i = 0; i < n; i++) {
            if (fds[i].revents == 0)
                continue;
            if (which[i] == 0) {
                ssize_t w = write(p.in_write.fd, input.data() + written, input.size() - written);
                if (w > 0)
                    written += static_cast<size_t>(w);
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
                    p.in_write.reset();
                continue;
            }
            fd_guard &from = which[i] == 1 ? p.out_read : p.err_read;
            std::string &to = which[i] == 1 ? result.output : result.errors;
            char chunk[65536];
            ssize_t r = read(from.fd, chunk, sizeof chunk);
            if (r > 0)
                to.append(chunk, static_cast<size_t>(r));
            else if (r == 0 || errno != EINTR)
                from.reset();
        }
    }
}

// Waits for the child: its exit status, 128 and the signal that ended it,
// or -1.
int reap_child(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

std::string first_line(std::string_view text)
{
    return std::string(text.substr(0, text.find('\n')));
}

process_result run_process(const std::vector<std::string> &argv, const process_options &options)
{
    process_result result;
    std::vector<std::string> env_storage = child_environment(options);
    std::vector<char *> envp = exec_array(env_storage);
    std::vector<std::string> arg_storage(argv);
    std::vector<char *> args = exec_array(arg_storage);
    if (argv.empty()) {
        result.error = "no program to run";
        return result;
    }

    child_pipes pipes;
    pipes.feed = !options.input.empty();
    if (!open_pipes(pipes, &result.error))
        return result;
    pid_t pid;
    if (int err = spawn_child(pipes, args.data(), envp.data(), &pid); err != 0) {
        result.error = std::string("cannot run ") + argv[0] + ": " + strerror(err);
        return result;
    }
    pipes.out_write.reset();
    pipes.err_write.reset();
    pipes.in_read.reset();
    exchange_pipes(pipes, options.input, result);
    result.status = reap_child(pid);
    if (result.status == 127 && result.errors.empty())
        result.error = std::string("cannot run ") + argv[0];
    return result;
}

process_result run_git_in(const std::string &root, const std::vector<std::string> &args,
                          const process_options &options)
{
    std::vector<std::string> argv = {"git", "--no-pager", "-C", root};
    argv.insert(argv.end(), args.begin(), args.end());
    process_options filtered = options;
    filtered.environ.insert(filtered.environ.begin(), {"LC_ALL=C", "LANGUAGE="});
    // A bare name in `environ` removes that variable from the child's.
    for (char **e = environ; *e != nullptr; e++)
        if (git_withholds(*e))
            filtered.environ.emplace_back(name_of(*e));
    return run_process(argv, filtered);
}

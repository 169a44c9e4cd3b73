/*
 * Runs a child process to completion, feeding its input and collecting its output, errors and exit
 * status in memory. run_process builds the environment and argument arrays, spawns the child on
 * pipes, and serves those pipes from one poll loop until all of them are closed; only then does it
 * reap the child. run_git_in is a layer on top that adds git's fixed arguments and adjusts the
 * environment. The calling thread blocks throughout.
 */
#include "process.h"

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

struct fd_guard {
    int fd = -1;
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
    // Setting fd to -1 keeps the destructor from closing the number again after another open has
    // reused it, and takes the pipe out of the poll loop.
    void reset()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// An entry without '=' is its own name: find gives npos, and substr then keeps the whole entry.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

} // namespace

std::string first_line(std::string_view text)
{
    return std::string(text.substr(0, text.find('\n')));
}

process_result run_process(const std::vector<std::string> &argv, const process_options &options)
{
    process_result result;
    // The child's environment: ours, less what options replaces, plus options.
    std::vector<std::string> env_storage;
    for (char **e = environ; *e != nullptr; e++) {
        bool replaced = false;
        for (const auto &extra : options.environ)
            replaced = replaced || name_of(extra) == name_of(*e);
        if (!replaced)
            env_storage.emplace_back(*e);
    }
    // Entries with '=' set a variable, while a bare name only removes the inherited one. With A=1
    // and B=2 inherited and options of A=3 and B, the child gets A=3 and no B.
    for (const auto &extra : options.environ)
        if (extra.find('=') != std::string::npos)
            env_storage.push_back(extra);
    // The pointers are taken only once env_storage is full, since growing it could move the
    // strings they point into.
    std::vector<char *> envp;
    for (auto &e : env_storage)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_storage(argv);
    std::vector<char *> args;
    for (auto &a : arg_storage)
        args.push_back(a.data());
    args.push_back(nullptr);
    if (argv.empty()) {
        result.error = "no program to run";
        return result;
    }

    int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        result.error = strerror(errno);
        return result;
    }
    fd_guard out_read{out_pipe[0]}, out_write{out_pipe[1]};
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        result.error = strerror(errno);
        return result;
    }
    fd_guard err_read{err_pipe[0]}, err_write{err_pipe[1]};
    bool feed = !options.input.empty();
    if (feed && pipe2(in_pipe, O_CLOEXEC) != 0) {
        result.error = strerror(errno);
        return result;
    }
    fd_guard in_read{in_pipe[0]}, in_write{in_pipe[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Without input the child reads end of file at once from /dev/null, instead of sharing the
    // host's standard input.
    if (feed)
        posix_spawn_file_actions_adddup2(&actions, in_read.fd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
    // The child starts with SIGPIPE at its default, whatever the host set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    int err = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (err != 0) {
        result.error = std::string("cannot run ") + argv[0] + ": " + strerror(err);
        return result;
    }
    // The parent must drop its copies of the child's ends. While it held a write end open, read
    // would never report end of file and the loop below would not finish.
    out_write.reset();
    err_write.reset();
    in_read.reset();

    // A child that fills one pipe while we write the other must not stall
    // us, so all three are served by one poll loop.
    // A child that stops reading its input must not kill the host.
    if (feed) {
        // poll promises room for some bytes, not for the whole input. A blocking write could wait
        // on a child that is itself waiting for its output to be read.
        fcntl(in_write.fd, F_SETFL, O_NONBLOCK);
        signal(SIGPIPE, SIG_IGN);
    }
    size_t written = 0;
    while (out_read.fd >= 0 || err_read.fd >= 0 || in_write.fd >= 0) {
        pollfd fds[3];
        nfds_t n = 0;
        // which[i] says what fds[i] is: 1 output, 2 errors, 0 input. Closed pipes are left out, so
        // positions shift: with only errors left, fds[0] has which[0] = 2.
        int which[3];
        if (out_read.fd >= 0)
            fds[n] = {out_read.fd, POLLIN, 0}, which[n++] = 1;
        if (err_read.fd >= 0)
            fds[n] = {err_read.fd, POLLIN, 0}, which[n++] = 2;
        if (in_write.fd >= 0)
            fds[n] = {in_write.fd, POLLOUT, 0}, which[n++] = 0;
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (nfds_t i = 0; i < n; i++) {
            // Hang-ups and errors count as events too; the read or write below turns them into end
            // of file or a failure, which closes the pipe.
            if (fds[i].revents == 0)
                continue;
            if (which[i] == 0) {
                ssize_t w = write(in_write.fd, options.input.data() + written,
                                  options.input.size() - written);
                if (w > 0)
                    written += static_cast<size_t>(w);
                // Closing the pipe is how the child learns that its input has ended. If 100000
                // bytes are to go and the first write takes 65536, the pipe stays open for the
                // other 34464.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size())
                    in_write.reset();
                continue;
            }
            fd_guard &from = which[i] == 1 ? out_read : err_read;
            std::string &to = which[i] == 1 ? result.output : result.errors;
            char chunk[65536];
            ssize_t r = read(from.fd, chunk, sizeof chunk);
            if (r > 0)
                to.append(chunk, static_cast<size_t>(r));
            else if (r == 0 || errno != EINTR)
                from.reset();
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal is reported as shells do it: signal 9 gives 137.
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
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

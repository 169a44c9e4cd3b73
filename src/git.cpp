// Running git as a child process and capturing what it prints.
#include "internal.h"
#include "shared/git_environment.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// git flushes its output after every record when it writes into a pipe;
// the library reads to the end anyway, so one flush at exit is enough.
char s_no_flush[] = "GIT_FLUSH=0";

// The environment git runs with: the host's as it stands now, less the
// withheld variables, plus GIT_FLUSH=0. A heap vector of pointers into the
// host's entries, ended by null; nothing is copied and the host's own
// environment is never changed. Null when it cannot be allocated.
char **git_environment()
{
    size_t n = 0;
    if (environ != nullptr)
        while (environ[n] != nullptr)
            n++;
    auto env = static_cast<char **>(lv_realloc(nullptr, (n + 2) * sizeof(char *)));
    if (env == nullptr)
        return nullptr;
    size_t kept = 0;
    for (size_t i = 0; i < n; i++)
        if (git_may_inherit(environ[i]))
            env[kept++] = environ[i];
    env[kept++] = s_no_flush;
    env[kept] = nullptr;
    return env;
}

// How far a run got before it had a child to wait for.
enum class start_state { running, pipe_failed, no_memory, spawn_failed, exec_failed, too_long };

// One run of git. While `fd` is open the output is still arriving; `output`
// holds what has been read, and its sticky `failed` records a chunk that
// could not be stored (the pipe is drained all the same).
struct git_run {
    start_state state;
    pid_t pid;
    int fd;
    strbuf output;
    bool waited;
    int status;
    const output_watch *watch;
    // A watch may cut the output in place, so a watched run keeps the start
    // of it as git wrote it, all a message can hold, for its message.
    char *as_written;
    size_t as_written_len;
    // What is still to be written to git's standard input, through `input_fd`
    // (-1 once written, or when git reads /dev/null).
    const char *input;
    size_t input_left;
    int input_fd;
};

// A host may run with descriptor 0, 1 or 2 closed, so a fresh pipe end can
// land there; the child's dup2 onto that number would then be a no-op and
// the following close would remove the stream. Keep both ends above 2.
bool move_above_stderr(int &fd)
{
    if (fd > 2)
        return true;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0)
        return false;
    close(fd);
    fd = moved;
    return true;
}

// The pipe git writes its output and its errors into. Close-on-exec, so
// that a child another thread starts at the same moment does not inherit
// the write end and hold back the end of file.
bool open_output(fd_guard &read_end, fd_guard &write_end)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    read_end.fd = fds[0];
    write_end.fd = fds[1];
    return move_above_stderr(read_end.fd) && move_above_stderr(write_end.fd);
}

// Standard input through a socket rather than a pipe: written with
// MSG_NOSIGNAL, a git that ends before reading it all cannot kill the
// host with SIGPIPE, and the host's signal settings stay untouched.
bool open_input(fd_guard &feed_end, fd_guard &git_input_end)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return false;
    feed_end.fd = ends[0];
    git_input_end.fd = ends[1];
    return move_above_stderr(feed_end.fd) && move_above_stderr(git_input_end.fd) &&
           fcntl(feed_end.fd, F_SETFL, O_NONBLOCK) == 0;
}

// git's arguments: the fixed options, then args. A heap array ended by
// null, or null when it cannot be allocated.
char **git_arguments(const char *root, const char *const *args)
{
    size_t n = 0;
    while (args[n] != nullptr)
        n++;
    const char *fixed[] = {"git", "--no-pager", "-C", root, "--literal-pathspecs"};
    const size_t nfixed = sizeof fixed / sizeof fixed[0];
    auto argv = static_cast<char **>(lv_realloc(nullptr, (n + nfixed + 1) * sizeof(char *)));
    if (argv == nullptr)
        return nullptr;
    for (size_t i = 0; i < nfixed; i++)
        argv[i] = const_cast<char *>(fixed[i]);
    for (size_t i = 0; i < n; i++)
        argv[nfixed + i] = const_cast<char *>(args[i]);
    argv[nfixed + n] = nullptr;
    return argv;
}

// The child's set-up: no read end, /dev/null (or the input socket, when
// input_end is not -1) as input, the write end as both output and error
// (one pipe, in the order git writes), then exec. false when it cannot be
// made; nothing is left to destroy then.
bool child_actions(posix_spawn_file_actions_t *actions, int read_end, int write_end, int input_end)
{
    if (posix_spawn_file_actions_init(actions) != 0)
        return false;
    int given_input = input_end >= 0 ? posix_spawn_file_actions_adddup2(actions, input_end, 0)
                                     : posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn_file_actions_addclose(actions, read_end) != 0 || given_input != 0 ||
        posix_spawn_file_actions_adddup2(actions, write_end, 1) != 0 ||
        posix_spawn_file_actions_adddup2(actions, write_end, 2) != 0 ||
        posix_spawn_file_actions_addclose(actions, write_end) != 0) {
        posix_spawn_file_actions_destroy(actions);
        return false;
    }
    return true;
}

void start_git(const char *root, const char *const *args, git_run *run, const output_watch *watch = nullptr,
               const git_input *input = nullptr)
{
    *run = git_run{start_state::running, -1, -1, strbuf{}, false, 0, watch, nullptr, 0, nullptr, 0, -1};

    fd_guard read_end(-1), write_end(-1);
    fd_guard feed_end(-1), git_input_end(-1);
    if (!open_output(read_end, write_end) || (input != nullptr && !open_input(feed_end, git_input_end))) {
        run->state = start_state::pipe_failed;
        return;
    }
    char **argv = git_arguments(root, args);
    if (argv == nullptr) {
        run->state = start_state::no_memory;
        return;
    }
    posix_spawn_file_actions_t actions;
    if (!child_actions(&actions, read_end.fd, write_end.fd, git_input_end.fd)) {
        free(argv);
        run->state = start_state::no_memory;
        return;
    }
    char **env = git_environment();
    if (env == nullptr) {
        posix_spawn_file_actions_destroy(&actions);
        free(argv);
        run->state = start_state::no_memory;
        return;
    }

    // posix_spawnp rather than fork: a fork copies the host's page tables,
    // which costs a large host (a web application) a great deal per run.
    pid_t pid;
    int err = posix_spawnp(&pid, "git", &actions, nullptr, argv, env);
    posix_spawn_file_actions_destroy(&actions);
    free(env);
    free(argv);
    if (err != 0) {
        // No process could be made, or it was made and the exec failed. An
        // argument list the system cannot pass (a huge commit message) is
        // not a missing git.
        run->state = (err == EAGAIN || err == ENOMEM || err == ENOSYS) ? start_state::spawn_failed
                     : err == E2BIG                                     ? start_state::too_long
                                                                        : start_state::exec_failed;
        return;
    }
    run->pid = pid;
    run->fd = read_end.release();
    if (input != nullptr && input->len > 0) {
        run->input = input->data;
        run->input_left = input->len;
        run->input_fd = feed_end.release();
    }
}

// Writes what git takes of its input now. Once all is written, or git has
// stopped reading (it ended, or closed its input), the socket is closed:
// git sees the end of its input, and nothing is left waiting on it.
void write_input(git_run *run)
{
    ssize_t sent;
    do
        sent = send(run->input_fd, run->input, run->input_left, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent > 0) {
        run->input += sent;
        run->input_left -= static_cast<size_t>(sent);
    }
    if (run->input_left == 0 || (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        close(run->input_fd);
        run->input_fd = -1;
    }
}

// Reads of git's output go straight into the output buffer, which grows by
// doubling as it fills, so a large output takes few reads, few
// reallocations and no copying. A read asks for at most 64 kB, a full pipe.
const size_t s_read_room = 4096;
const size_t s_read_most = 64 * 1024;

// Reads one chunk; at end of file (or a read error) closes the read end.
// Once the buffer has failed, the rest is read and dropped, so the pipe is
// drained all the same.
void read_chunk(git_run *run)
{
    strbuf *output = &run->output;
    char dropped[4096];
    char *into = dropped;
    size_t room = sizeof dropped;
    if (output->cap - output->len <= s_read_room)
        strbuf_grow(output, s_read_room);
    if (!output->failed) {
        into = output->data + output->len;
        room = output->cap - output->len - 1;
        if (room > s_read_most)
            room = s_read_most;
    }
    ssize_t got;
    do
        got = read(run->fd, into, room);
    while (got < 0 && errno == EINTR);
    if (got > 0) {
        if (!output->failed) {
            if (run->as_written != nullptr && run->as_written_len < LAST_ERROR_SIZE - 1) {
                size_t kept = static_cast<size_t>(got);
                if (kept > LAST_ERROR_SIZE - 1 - run->as_written_len)
                    kept = LAST_ERROR_SIZE - 1 - run->as_written_len;
                memcpy(run->as_written + run->as_written_len, into, kept);
                run->as_written_len += kept;
                run->as_written[run->as_written_len] = '\0';
            }
            output->len += static_cast<size_t>(got);
            output->data[output->len] = '\0';
            if (run->watch != nullptr)
                run->watch->take(run->watch->context, output->data, output->len, false);
        }
        return;
    }
    if (run->watch != nullptr && !output->failed && output->len > 0)
        run->watch->take(run->watch->context, output->data, output->len, true);
    // Room made for a read that found the end: git printed nothing.
    if (output->len == 0 && !output->failed)
        strbuf_release(output);
    close(run->fd);
    run->fd = -1;
}

void wait_git(git_run *run)
{
    int status = 0;
    pid_t got;
    do
        got = waitpid(run->pid, &status, 0);
    while (got < 0 && errno == EINTR);
    run->waited = got == run->pid;
    run->status = status;
}

// Decides the result of a finished run, writes its message, and hands the
// output over through `out` (or releases it).
int finish_run(git_run *run, char **out, size_t *out_len, bool *no_memory)
{
    if (out_len != nullptr)
        *out_len = 0;
    if (no_memory != nullptr && (run->state == start_state::no_memory || run->output.failed))
        *no_memory = true;
    const char *failed = "git command failed (exit code %d): %s";
    switch (run->state) {
    case start_state::pipe_failed:
        set_error("pipe() failed");
        return -1;
    case start_state::no_memory:
        set_error("out of memory");
        return -1;
    case start_state::spawn_failed:
        set_error("fork() failed");
        return -1;
    case start_state::too_long:
        set_error("git command failed: argument list too long for the system (E2BIG)");
        return -1;
    case start_state::exec_failed:
        if (out != nullptr)
            *out = nullptr;
        set_error(failed, 127, "");
        return 127;
    case start_state::running:
        break;
    }
    if (!run->waited || run->output.failed) {
        strbuf_release(&run->output);
        if (out != nullptr)
            *out = nullptr;
        set_error(run->waited ? "out of memory" : "waitpid() failed");
        return -1;
    }
    int result = (run->status & 0x7f) != 0 ? -1 : (run->status >> 8) & 0xff;
    if (result != 0)
        set_error(failed, result,
                  run->as_written != nullptr     ? run->as_written
                  : run->output.data != nullptr ? run->output.data
                                                : "");
    if (out_len != nullptr)
        *out_len = run->output.len;
    if (out != nullptr)
        *out = strbuf_detach(&run->output);
    else
        strbuf_release(&run->output);
    return result;
}

// Reads the output to its end, writing the input as git takes it: both at
// once, so that a git whose output fills its pipe while input is still to
// be written never waits on the host while the host waits on it.
void drain_and_wait(git_run *run)
{
    while (run->fd >= 0 && run->input_fd >= 0) {
        pollfd fds[2] = {{run->fd, POLLIN, 0}, {run->input_fd, POLLOUT, 0}};
        int ready;
        do
            ready = poll(fds, 2, -1);
        while (ready < 0 && errno == EINTR);
        if (ready < 0) {
            // poll itself failed: git gets the end of its input instead.
            close(run->input_fd);
            run->input_fd = -1;
            break;
        }
        if (fds[1].revents != 0)
            write_input(run);
        if (fds[0].revents != 0)
            read_chunk(run);
    }
    if (run->input_fd >= 0) {
        close(run->input_fd);
        run->input_fd = -1;
    }
    while (run->fd >= 0)
        read_chunk(run);
    wait_git(run);
}

} // namespace

bool git_may_inherit(const char *entry)
{
    // GIT_FLUSH is replaced by the library's own value.
    std::string_view name(entry);
    return !git_withholds(name) && name.substr(0, name.find('=')) != "GIT_FLUSH";
}

int run_git(const char *root, const char *const *args, char **out, size_t *out_len,
            bool *no_memory)
{
    return run_git_watched(root, args, nullptr, out, out_len, no_memory);
}

int run_git_fed(const char *root, const char *const *args, const git_input *input, char **out, size_t *out_len,
                bool *no_memory)
{
    git_run run;
    start_git(root, args, &run, nullptr, input);
    if (run.state == start_state::running)
        drain_and_wait(&run);
    return finish_run(&run, out, out_len, no_memory);
}

int run_git_watched(const char *root, const char *const *args, const output_watch *watch, char **out,
                    size_t *out_len, bool *no_memory)
{
    git_run run;
    start_git(root, args, &run, watch);
    char as_written[LAST_ERROR_SIZE] = "";
    if (watch != nullptr)
        run.as_written = as_written;
    if (run.state == start_state::running)
        drain_and_wait(&run);
    return finish_run(&run, out, out_len, no_memory);
}

void run_git_many(const char *root, const char *const *const *args_list, size_t count, size_t jobs,
                  int *results, char **outs, bool *no_memory)
{
    enum { MAX_JOBS = 64 };
    if (jobs > MAX_JOBS)
        jobs = MAX_JOBS;
    bool parallel = count > 1 && jobs > 1 && count <= SIZE_MAX / sizeof(git_run);
    auto runs = parallel ? static_cast<git_run *>(lv_realloc(nullptr, count * sizeof(git_run))) : nullptr;
    if (runs == nullptr) {
        for (size_t i = 0; i < count; i++)
            results[i] = run_git(root, args_list[i], outs != nullptr ? &outs[i] : nullptr, nullptr,
                                 no_memory);
        return;
    }

    size_t active[MAX_JOBS];
    size_t nactive = 0;
    size_t next = 0;
    while (next < count || nactive > 0) {
        while (nactive < jobs && next < count) {
            start_git(root, args_list[next], &runs[next]);
            if (runs[next].state == start_state::running)
                active[nactive++] = next;
            next++;
        }
        if (nactive == 0)
            continue;
        pollfd fds[MAX_JOBS];
        for (size_t i = 0; i < nactive; i++)
            fds[i] = pollfd{runs[active[i]].fd, POLLIN, 0};
        int ready;
        do
            ready = poll(fds, nactive, -1);
        while (ready < 0 && errno == EINTR);
        if (ready < 0) {
            // poll itself failed: finish the running ones one by one.
            for (size_t i = 0; i < nactive; i++)
                drain_and_wait(&runs[active[i]]);
            nactive = 0;
            continue;
        }
        size_t kept = 0;
        for (size_t i = 0; i < nactive; i++) {
            git_run *run = &runs[active[i]];
            if (fds[i].revents != 0)
                read_chunk(run);
            if (run->fd < 0)
                wait_git(run);
            else
                active[kept++] = active[i];
        }
        nactive = kept;
    }
    // Results and messages in list order, as if the runs had been one by one.
    for (size_t i = 0; i < count; i++)
        results[i] = finish_run(&runs[i], outs != nullptr ? &outs[i] : nullptr, nullptr, no_memory);
    free(runs);
}

size_t jobs_for_processors(long usable, long online)
{
    long processors = usable > 0 ? usable : online;
    if (processors < 1)
        return 1;
    return processors > 8 ? 8 : static_cast<size_t>(processors);
}

size_t parallel_jobs()
{
    // A host confined to a few processors (taskset, a container's cpuset)
    // gets no more lookups at once than it has processors.
    cpu_set_t mask;
    long usable = sched_getaffinity(0, sizeof mask, &mask) == 0 ? CPU_COUNT(&mask) : 0;
    return jobs_for_processors(usable, sysconf(_SC_NPROCESSORS_ONLN));
}

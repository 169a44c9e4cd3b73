// Benchmarks: each library operation beside its floor, the same git command
// lines spawned directly with posix_spawnp. The figure that matters is the
// ratio library / floor (bench/report.py prints it).
//
// LORVAN_BENCH_HEAP_MB=N touches N MB of heap before the benchmarks run, to
// show what a large host pays per git run.
#include "internal.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cerrno>
#include <memory>
#include <sched.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using args_t = std::vector<std::string>;

// ---- the floor: bare git runs ----------------------------------------------

// How the floor starts a git. The default is the library's own way; the
// others are experiments on the time a spawn keeps its caller waiting.
enum class spawn_way {
    search_path,   // posix_spawnp("git"): PATH searched in the child at each run
    resolved_path, // posix_spawn of the path PATH gave once
    no_wait,       // clone() sharing memory without waiting for the exec
};

// What a started git needs until it has been waited for: its argument list
// and, for no_wait, the stack the child runs on until it executes.
struct launch {
    const char *path = nullptr;
    std::vector<std::string> all;
    std::vector<char *> argv;
    int out_fd = -1;
    std::vector<char> stack;
};

struct child {
    pid_t pid;
    int fd;
    std::string output;
    std::shared_ptr<launch> started;
};

const std::string &resolved_git()
{
    static std::string path = [] {
        std::string dirs = getenv("PATH");
        for (size_t start = 0; start <= dirs.size();) {
            size_t colon = dirs.find(':', start);
            if (colon == std::string::npos)
                colon = dirs.size();
            std::string candidate = dirs.substr(start, colon - start) + "/git";
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
            start = colon + 1;
        }
        abort();
    }();
    return path;
}

// The child of a no_wait spawn: it shares the parent's memory until execve,
// so it makes system calls only.
int exec_shared(void *arg)
{
    auto *l = static_cast<launch *>(arg);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(l->out_fd, 1) < 0 || dup2(l->out_fd, 2) < 0)
        _exit(126);
    execve(l->path, l->argv.data(), environ);
    _exit(127);
}

child spawn(const std::string &root, const args_t &args, spawn_way way = spawn_way::search_path)
{
    auto l = std::make_shared<launch>();
    l->all = {"git", "--no-pager", "-C", root, "--literal-pathspecs"};
    l->all.insert(l->all.end(), args.begin(), args.end());
    for (auto &a : l->all)
        l->argv.push_back(a.data());
    l->argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        abort();
    pid_t pid;
    if (way == spawn_way::no_wait) {
        l->path = resolved_git().c_str();
        l->out_fd = fds[1];
        l->stack.resize(64 * 1024);
        pid = clone(exec_shared, l->stack.data() + l->stack.size(), CLONE_VM | SIGCHLD, l.get());
        if (pid < 0)
            abort();
    } else {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        int err = way == spawn_way::resolved_path
                      ? posix_spawn(&pid, resolved_git().c_str(), &fa, nullptr, l->argv.data(), environ)
                      : posix_spawnp(&pid, "git", &fa, nullptr, l->argv.data(), environ);
        if (err != 0)
            abort();
        posix_spawn_file_actions_destroy(&fa);
    }
    // A no_wait child may not have made its copies of the write end yet;
    // closing ours here is safe all the same, since clone() without
    // CLONE_FILES gave it a descriptor table of its own.
    close(fds[1]);
    return {pid, fds[0], {}, l};
}

int finish(child &c)
{
    char buf[4096];
    ssize_t n;
    while ((n = read(c.fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            c.output.append(buf, static_cast<size_t>(n));
    close(c.fd);
    int status;
    waitpid(c.pid, &status, 0);
    return status;
}

std::string git(const std::string &root, const args_t &args)
{
    child c = spawn(root, args);
    finish(c);
    return c.output;
}

// Runs many git command lines, up to `jobs` at a time.
void git_many(const std::string &root, const std::vector<args_t> &lists, size_t jobs,
              spawn_way way = spawn_way::search_path)
{
    std::vector<child> running;
    size_t next = 0;
    while (next < lists.size() || !running.empty()) {
        while (running.size() < jobs && next < lists.size())
            running.push_back(spawn(root, lists[next++], way));
        std::vector<pollfd> fds;
        for (auto &c : running)
            fds.push_back({c.fd, POLLIN, 0});
        poll(fds.data(), fds.size(), -1);
        for (size_t i = running.size(); i-- > 0;) {
            if (fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t n = read(running[i].fd, buf, sizeof buf);
            if (n > 0) {
                running[i].output.append(buf, static_cast<size_t>(n));
                continue;
            }
            close(running[i].fd);
            int status;
            waitpid(running[i].pid, &status, 0);
            running.erase(running.begin() + static_cast<long>(i));
        }
    }
}

// ---- repositories, built fast -----------------------------------------------

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

struct scratch {
    std::string path;
    scratch()
    {
        char name[] = "/tmp/lorvan-bench-XXXXXX";
        path = mkdtemp(name);
    }
    ~scratch() { nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }
};

scratch &scratch_dir()
{
    static scratch s;
    return s;
}

void write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// A wiki whose repository is made by git fast-import from `stream`.
std::string import_wiki(const std::string &name, const std::string &stream)
{
    std::string root = scratch_dir().path + "/" + name;
    lorvan_close(lorvan_open(root.c_str()));
    std::string file = root + ".stream";
    write_file(file, stream);
    std::string cmd = "git -C '" + root + "' fast-import --quiet < '" + file + "' && git -C '" + root +
                      "' reset --quiet --hard master 2>/dev/null || git -C '" + root + "' reset --quiet --hard main";
    if (system(cmd.c_str()) != 0)
        abort();
    return root;
}

std::string blob(const std::string &text) { return "data " + std::to_string(text.size()) + "\n" + text + "\n"; }

std::string commit_header(int i)
{
    return "commit refs/heads/master\ncommitter Wiki User <wiki@localhost> " + std::to_string(1700000000 + i) +
           " +0000\n" + blob("Update " + std::to_string(i));
}

// One page with 1,000 commits, one with 200, one with 50 and one with 10
// (sharing commits).
const std::string &history_wiki()
{
    static std::string root = [] {
        std::string s;
        for (int i = 0; i < 1000; i++) {
            s += commit_header(i);
            std::string text = "Revision " + std::to_string(i) + "\n" + std::string(static_cast<size_t>(i % 50), 'x') + "\n";
            s += "M 100644 inline pages/Big.wiki\n" + blob(text);
            if (i % 5 == 0)
                s += "M 100644 inline pages/Mid.wiki\n" + blob(text);
            if (i % 20 == 0)
                s += "M 100644 inline pages/Fifty.wiki\n" + blob(text);
            if (i % 100 == 0)
                s += "M 100644 inline pages/Small.wiki\n" + blob(text);
        }
        return import_wiki("history", s);
    }();
    return root;
}

// 10,000 commits, each changing one of 100 pages, for the whole-wiki history.
const std::string &long_history_wiki()
{
    static std::string root = [] {
        std::string s;
        for (int i = 0; i < 10000; i++) {
            s += commit_header(i);
            s += "M 100644 inline pages/Topic" + std::to_string(i % 100) + ".wiki\n" +
                 blob("Revision " + std::to_string(i) + "\n");
        }
        return import_wiki("history10000", s);
    }();
    return root;
}

// A wiki of `pages` pages in one commit.
std::string pages_wiki(int pages)
{
    std::string s = commit_header(0);
    for (int i = 0; i < pages; i++)
        s += "M 100644 inline pages/Section" + std::to_string(i % 20) + "/Page" + std::to_string(i) + ".wiki\n" +
             blob("Text of page " + std::to_string(i) + "\n");
    return import_wiki("pages" + std::to_string(pages), s);
}

const std::string &pages_wiki_1000()
{
    static std::string root = pages_wiki(1000);
    return root;
}

const std::string &pages_wiki_10000()
{
    static std::string root = pages_wiki(10000);
    return root;
}

std::vector<std::string> log_hashes(const std::string &root, const std::string &page)
{
    std::string out = git(root, {"log", "--format=format:%H", "--", page});
    std::vector<std::string> hashes;
    size_t start = 0;
    while (start < out.size()) {
        size_t nl = out.find('\n', start);
        if (nl == std::string::npos)
            nl = out.size();
        hashes.push_back(out.substr(start, nl - start));
        start = nl + 1;
    }
    return hashes;
}

// ---- benchmarks ---------------------------------------------------------------

const char log_format[] = "--format=format:%H%x1f%an%x1f%ad%x1f%s";

void lib_open(benchmark::State &state)
{
    const std::string &root = history_wiki();
    for (auto _ : state)
        lorvan_close(lorvan_open(root.c_str()));
}

// The floor of an open whose settings are right: one read of the
// repository's settings, as the open runs it.
void floor_open(benchmark::State &state)
{
    const std::string &root = history_wiki();
    for (auto _ : state)
        git(root, {"config", "--local", "-z", "--list"});
}

// Saving: distinct pages (state.range(0) == 0) or one page with new text.
void lib_save(benchmark::State &state)
{
    static int wiki_number = 0;
    std::string root = scratch_dir().path + "/save-lib" + std::to_string(wiki_number++);
    lorvan_handle *wiki = lorvan_open(root.c_str());
    long n = 0;
    for (auto _ : state) {
        std::string title = state.range(0) == 0 ? "Page" + std::to_string(n) : "Same";
        std::string text = "Text " + std::to_string(n++) + "\n";
        if (lorvan_save_page(wiki, title.c_str(), text.c_str(), "Ann", nullptr) != 0)
            state.SkipWithError(lorvan_last_error());
    }
    lorvan_close(wiki);
}

// A save with git flushing what it writes as well (core.fsync with
// core.fsyncMethod=batch, an operator's setting): 0 off (git's default),
// 1 "committed" (objects and refs), 2 "all" (the index too).
void lib_save_fsync(benchmark::State &state)
{
    static int wiki_number = 0;
    std::string root = scratch_dir().path + "/save-fsync" + std::to_string(wiki_number++);
    lorvan_handle *wiki = lorvan_open(root.c_str());
    const char *levels[] = {nullptr, "committed", "all"};
    if (const char *level = levels[state.range(0)]) {
        git(root, {"config", "core.fsync", level});
        git(root, {"config", "core.fsyncMethod", "batch"});
    }
    long n = 0;
    for (auto _ : state) {
        std::string text = "Text " + std::to_string(n++) + "\n";
        if (lorvan_save_page(wiki, "Same", text.c_str(), "Ann", nullptr) != 0)
            state.SkipWithError(lorvan_last_error());
    }
    lorvan_close(wiki);
}

void floor_save(benchmark::State &state)
{
    static int wiki_number = 0;
    std::string root = scratch_dir().path + "/save-floor" + std::to_string(wiki_number++);
    lorvan_close(lorvan_open(root.c_str()));
    long n = 0;
    for (auto _ : state) {
        std::string title = state.range(0) == 0 ? "Page" + std::to_string(n) : "Same";
        std::string text = "Text " + std::to_string(n++) + "\n";
        write_file(root + "/pages/" + title + ".wiki", text);
        git(root, {"add", "pages/" + title + ".wiki"});
        git(root, {"commit", "-m", "Update " + title, "--author", "Ann <Ann@" LORVAN_AUTHOR_MAIL_DOMAIN ">"});
    }
}

// The file steps of a save, alone and without git, on a page of a few
// lines in a wiki of its own, to show what a save adds to its floor:
//   0 the walk to the page's folder (one directory at a time, no link)
//   1 keeping the old text, to put back should the change fail
//   2 the write as the library makes it, under the lock: the temporary
//     folder opened, its sweep, the write, the flush (fsync), the rename
//   3 the floor's write: open, write, close at the page's path
void host_save_steps(benchmark::State &state)
{
    static int wiki_number = 0;
    std::string root = scratch_dir().path + "/save-steps" + std::to_string(wiki_number++);
    lorvan_handle *wiki = lorvan_open(root.c_str());
    lorvan_save_page(wiki, "Guide/Same", "Text 0\n", "Ann", nullptr);
    char relative[REL_PATH_SIZE], absolute[ABS_PATH_SIZE], name[REL_PATH_SIZE];
    relative_page_path(relative, "Guide/Same");
    absolute_page_path(absolute, root.c_str(), "Guide/Same");
    change_lock lock(wiki);
    long n = 0;
    for (auto _ : state) {
        std::string text = "Text " + std::to_string(n++) + "\n";
        switch (state.range(0)) {
        case 0:
            close(open_page_directory(root.c_str(), "Guide/Same", true, name));
            break;
        case 1: {
            kept_file kept;
            benchmark::DoNotOptimize(keep_file(wiki, k_pages_folder, "Guide/Same", k_page_suffix, relative, &kept));
            break;
        }
        case 2: {
            int dir = open_page_directory(root.c_str(), "Guide/Same", true, name);
            if (write_wiki_file(lock, dir, name, absolute, text.data(), text.size()) != 0)
                state.SkipWithError(lorvan_last_error());
            close(dir);
            break;
        }
        default:
            write_file(absolute, text);
        }
    }
    lorvan_close(wiki);
}

void lib_get_page(benchmark::State &state)
{
    lorvan_handle *wiki = lorvan_open(pages_wiki_1000().c_str());
    for (auto _ : state)
        benchmark::DoNotOptimize(lorvan_get_page(wiki, "Section7/Page7"));
    lorvan_close(wiki);
}

void floor_get_page(benchmark::State &state)
{
    std::string path = pages_wiki_1000() + "/pages/Section7/Page7.wiki";
    for (auto _ : state) {
        FILE *f = fopen(path.c_str(), "rb");
        char buf[256];
        benchmark::DoNotOptimize(fread(buf, 1, sizeof buf, f));
        fclose(f);
    }
}

void lib_get_revision(benchmark::State &state)
{
    lorvan_handle *wiki = lorvan_open(history_wiki().c_str());
    for (auto _ : state)
        benchmark::DoNotOptimize(lorvan_get_revision(wiki, "Big", "HEAD~10"));
    lorvan_close(wiki);
}

void floor_get_revision(benchmark::State &state)
{
    for (auto _ : state)
        git(history_wiki(), {"show", "HEAD~10:pages/Big.wiki"});
}

void lib_get_diff(benchmark::State &state)
{
    lorvan_handle *wiki = lorvan_open(history_wiki().c_str());
    for (auto _ : state)
        benchmark::DoNotOptimize(lorvan_get_diff(wiki, "Big", "HEAD~10", "HEAD"));
    lorvan_close(wiki);
}

void floor_get_diff(benchmark::State &state)
{
    for (auto _ : state)
        git(history_wiki(), {"diff", "HEAD~10", "HEAD", "--", "pages/Big.wiki"});
}

const char *history_page(int64_t commits)
{
    return commits == 1000 ? "Big" : commits == 200 ? "Mid" : commits == 50 ? "Fifty" : "Small";
}

void lib_history(benchmark::State &state)
{
    lorvan_handle *wiki = lorvan_open(history_wiki().c_str());
    const char *page = history_page(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(lorvan_get_history_json(wiki, page));
    lorvan_close(wiki);
}

// The command lines of a page history: its log and one size lookup per
// commit.
struct history_lines {
    args_t log;
    std::vector<args_t> lookups;
};

history_lines history_command_lines(const std::string &root, int64_t commits)
{
    std::string path = std::string("pages/") + history_page(commits) + ".wiki";
    history_lines lines{{"log", log_format, "--date=iso", "--", path}, {}};
    for (const auto &hash : log_hashes(root, path))
        lines.lookups.push_back({"cat-file", "-s", hash + ":" + path});
    return lines;
}

// The floor of a page history: the log, then a size lookup per commit,
// `jobs` at a time (state.range(1)).
void floor_history(benchmark::State &state)
{
    const std::string &root = history_wiki();
    auto [log, lookups] = history_command_lines(root, state.range(0));
    for (auto _ : state) {
        git(root, log);
        git_many(root, lookups, static_cast<size_t>(state.range(1)));
    }
}

// The floor of a page history, `jobs` lookups at a time (state.range(1)),
// each started the spawn_way state.range(2): single-threaded ways to wait
// less for each spawn.
void floor_history_spawn(benchmark::State &state)
{
    const std::string &root = history_wiki();
    auto [log, lookups] = history_command_lines(root, state.range(0));
    auto way = static_cast<spawn_way>(state.range(2));
    for (auto _ : state) {
        git(root, log);
        git_many(root, lookups, static_cast<size_t>(state.range(1)), way);
    }
}

// The floor of a page history with its lookups started from `threads`
// threads at once (state.range(1)), each spawning one after another: what a
// host that may start threads pays, since each posix_spawnp blocks its
// caller until the child has executed.
void floor_history_threads(benchmark::State &state)
{
    const std::string &root = history_wiki();
    auto [log, lookups] = history_command_lines(root, state.range(0));
    size_t threads = static_cast<size_t>(state.range(1));
    for (auto _ : state) {
        git(root, log);
        std::vector<std::thread> pool;
        std::atomic<size_t> next{0};
        for (size_t t = 0; t < threads; t++)
            pool.emplace_back([&] {
                for (size_t i; (i = next++) < lookups.size();)
                    git(root, lookups[i]);
            });
        for (auto &t : pool)
            t.join();
    }
}

// How long one posix_spawnp keeps its caller waiting (the child's exec).
// (state.range(0): the spawn_way.)
void floor_spawn_wait(benchmark::State &state)
{
    auto way = static_cast<spawn_way>(state.range(0));
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        child c = spawn(".", {"--version"}, way);
        auto spawned = std::chrono::steady_clock::now();
        finish(c);
        state.SetIterationTime(std::chrono::duration<double>(spawned - start).count());
    }
}

const std::string &wiki_history_root(int64_t commits)
{
    return commits == 10000 ? long_history_wiki() : history_wiki();
}

void lib_wiki_history(benchmark::State &state)
{
    lorvan_handle *wiki = lorvan_open(wiki_history_root(state.range(0)).c_str());
    for (auto _ : state)
        benchmark::DoNotOptimize(lorvan_get_history_json(wiki, nullptr));
    lorvan_close(wiki);
}

// The bare command line with git's default environment (git flushes each
// record into the pipe).
void floor_wiki_history(benchmark::State &state)
{
    for (auto _ : state)
        git(wiki_history_root(state.range(0)), {"log", log_format, "--date=iso"});
}

const std::string &pages_root(int64_t pages)
{
    return pages == 1000 ? pages_wiki_1000() : pages_wiki_10000();
}

void lib_list_pages(benchmark::State &state)
{
    lorvan_handle *wiki = lorvan_open(pages_root(state.range(0)).c_str());
    for (auto _ : state)
        benchmark::DoNotOptimize(lorvan_list_pages_json(wiki, nullptr));
    lorvan_close(wiki);
}

void floor_list_pages(benchmark::State &state)
{
    for (auto _ : state)
        git(pages_root(state.range(0)), {"ls-files", "--cached", "--others", "--exclude-standard", "pages/"});
}

// The host's own share of the page list: the JSON built from ls-files'
// output already captured (copied in each round, since it is cut in place).
void host_list_pages(benchmark::State &state)
{
    const char *args[] = {"ls-files", "--cached", "--others", "--exclude-standard", "pages/", nullptr};
    char *captured = nullptr;
    if (run_git(pages_root(state.range(0)).c_str(), args, &captured) != 0)
        abort();
    std::string output = captured;
    free(captured);
    for (auto _ : state) {
        std::string text = output;
        strbuf json{};
        build_pages_json(&json, text.data(), nullptr);
        benchmark::DoNotOptimize(json.data);
        strbuf_release(&json);
    }
}

// The same for the whole-wiki history: parsing the log and writing its JSON.
void host_wiki_history(benchmark::State &state)
{
    const char *args[] = {"log", log_format, "--date=iso", nullptr};
    char *captured = nullptr;
    if (run_git(wiki_history_root(state.range(0)).c_str(), args, &captured) != 0)
        abort();
    std::string output = captured;
    free(captured);
    for (auto _ : state) {
        std::string text = output;
        line_reader lines = read_lines(text.data(), line_end::keep_trailing_cr);
        std::vector<::commit_header> entries;
        ::commit_header entry;
        while (next_history_entry(&lines, &entry))
            entries.push_back(entry);
        std::vector<long> sizes(entries.size(), 0);
        strbuf json{};
        strbuf_grow(&json, output.size() + entries.size() * 64 + 2);
        build_history_json(&json, entries.data(), sizes.data(), entries.size());
        benchmark::DoNotOptimize(json.data);
        strbuf_release(&json);
    }
}

void lib_recent(benchmark::State &state)
{
    lorvan_handle *wiki = lorvan_open(history_wiki().c_str());
    for (auto _ : state)
        benchmark::DoNotOptimize(lorvan_get_recent_changes_json(wiki, 50));
    lorvan_close(wiki);
}

void floor_recent(benchmark::State &state)
{
    for (auto _ : state)
        git(history_wiki(), {"log", "-n50", "--name-status", "--format=commit:%H%x1f%an%x1f%ad%x1f%s", "--date=iso"});
}

void floor_git_version(benchmark::State &state)
{
    for (auto _ : state) {
        child c = spawn(".", {"--version"});
        finish(c);
    }
}

// Renaming a page back and forth between two names, against git's mv and
// commit of the same page.
void lib_rename(benchmark::State &state)
{
    static int wiki_number = 0;
    std::string root = scratch_dir().path + "/rename-lib" + std::to_string(wiki_number++);
    lorvan_handle *wiki = lorvan_open(root.c_str());
    lorvan_save_page(wiki, "Page0", "A page that moves.\n", "Ann", nullptr);
    long n = 0;
    for (auto _ : state) {
        std::string from = "Page" + std::to_string(n), to = "Page" + std::to_string(n + 1);
        n++;
        if (lorvan_rename_page(wiki, from.c_str(), to.c_str(), "Ann", nullptr) != 0)
            state.SkipWithError(lorvan_last_error());
    }
    lorvan_close(wiki);
}

void floor_rename(benchmark::State &state)
{
    static int wiki_number = 0;
    std::string root = scratch_dir().path + "/rename-floor" + std::to_string(wiki_number++);
    lorvan_handle *wiki = lorvan_open(root.c_str());
    lorvan_save_page(wiki, "Page0", "A page that moves.\n", "Ann", nullptr);
    lorvan_close(wiki);
    long n = 0;
    for (auto _ : state) {
        std::string from = "Page" + std::to_string(n), to = "Page" + std::to_string(n + 1);
        n++;
        git(root, {"mv", "pages/" + from + ".wiki", "pages/" + to + ".wiki"});
        git(root, {"commit", "-m", "Rename " + from + " to " + to, "--author", "Ann <Ann@" LORVAN_AUTHOR_MAIL_DOMAIN ">"});
    }
}

// A 1 MB file of bytes that do not compress (a picture), changed in its
// first bytes at each save so that each one commits.
std::string &file_bytes(long n)
{
    static std::string bytes = [] {
        std::string b(1 << 20, '\0');
        uint64_t x = 88172645463325252ull;
        for (char &c : b) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            c = static_cast<char>(x);
        }
        return b;
    }();
    memcpy(bytes.data(), &n, sizeof n);
    return bytes;
}

void lib_save_file(benchmark::State &state)
{
    static int wiki_number = 0;
    std::string root = scratch_dir().path + "/file-lib" + std::to_string(wiki_number++);
    lorvan_handle *wiki = lorvan_open(root.c_str());
    long n = 0;
    for (auto _ : state) {
        const std::string &bytes = file_bytes(n++);
        if (lorvan_save_file(wiki, "img/picture.png", bytes.data(), bytes.size(), "Ann", nullptr) != 0)
            state.SkipWithError(lorvan_last_error());
    }
    lorvan_close(wiki);
}

// The floor of a file's save: its bytes written (state.range(0) == 1: and
// flushed to disk, as a save that survives a crash must), git's add and
// commit.
void floor_save_file(benchmark::State &state)
{
    static int wiki_number = 0;
    std::string root = scratch_dir().path + "/file-floor" + std::to_string(wiki_number++);
    lorvan_close(lorvan_open(root.c_str()));
    mkdir((root + "/files").c_str(), 0755);
    mkdir((root + "/files/img").c_str(), 0755);
    std::string path = root + "/files/img/picture.png";
    long n = 0;
    for (auto _ : state) {
        const std::string &bytes = file_bytes(n++);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            abort();
        if (state.range(0) == 1)
            fsync(fd);
        close(fd);
        git(root, {"add", "files/img/picture.png"});
        git(root, {"commit", "-m", "Upload img/picture.png", "--author", "Ann <Ann@" LORVAN_AUTHOR_MAIL_DOMAIN ">"});
    }
}

const std::string &read_file_wiki()
{
    static std::string root = [] {
        std::string r = scratch_dir().path + "/file-read";
        lorvan_handle *wiki = lorvan_open(r.c_str());
        const std::string &bytes = file_bytes(0);
        lorvan_save_file(wiki, "img/picture.png", bytes.data(), bytes.size(), nullptr, nullptr);
        lorvan_close(wiki);
        return r;
    }();
    return root;
}

void lib_get_file(benchmark::State &state)
{
    lorvan_handle *wiki = lorvan_open(read_file_wiki().c_str());
    for (auto _ : state) {
        size_t size;
        benchmark::DoNotOptimize(lorvan_get_file(wiki, "img/picture.png", &size));
    }
    lorvan_close(wiki);
}

// The floor of a read: open the file, learn its size, read it whole into a
// block of its own.
void floor_get_file(benchmark::State &state)
{
    std::string path = read_file_wiki() + "/files/img/picture.png";
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        fstat(fd, &st);
        char *bytes = static_cast<char *>(malloc(static_cast<size_t>(st.st_size) + 1));
        size_t got = 0;
        for (ssize_t n; got < static_cast<size_t>(st.st_size) &&
                        (n = read(fd, bytes + got, static_cast<size_t>(st.st_size) - got)) > 0;)
            got += static_cast<size_t>(n);
        benchmark::DoNotOptimize(bytes);
        free(bytes);
        close(fd);
    }
}

void touch_heap()
{
    const char *mb = getenv("LORVAN_BENCH_HEAP_MB");
    size_t bytes = mb != nullptr ? static_cast<size_t>(atol(mb)) << 20 : 0;
    if (bytes == 0)
        return;
    // Kept for the life of the process: the host's heap.
    auto *heap = static_cast<char *>(malloc(bytes));
    for (size_t i = 0; i < bytes; i += 4096)
        heap[i] = 1;
    benchmark::DoNotOptimize(heap);
}

} // namespace

BENCHMARK(lib_open)->Unit(benchmark::kMillisecond);
BENCHMARK(floor_open)->Unit(benchmark::kMillisecond);
BENCHMARK(lib_save)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(floor_save)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(lib_save_fsync)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(host_save_steps)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(lib_get_page)->Unit(benchmark::kMicrosecond);
BENCHMARK(floor_get_page)->Unit(benchmark::kMicrosecond);
BENCHMARK(lib_get_revision)->Unit(benchmark::kMillisecond);
BENCHMARK(floor_get_revision)->Unit(benchmark::kMillisecond);
BENCHMARK(lib_get_diff)->Unit(benchmark::kMillisecond);
BENCHMARK(floor_get_diff)->Unit(benchmark::kMillisecond);
BENCHMARK(lib_history)->Arg(10)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(floor_history)
    ->Args({10, 1})->Args({10, 8})->Args({50, 8})->Args({200, 1})->Args({200, 2})->Args({200, 4})->Args({200, 8})
    ->Args({1000, 1})->Args({1000, 8})->Unit(benchmark::kMillisecond);
BENCHMARK(floor_history_threads)->Args({50, 8})->Args({200, 8})->Unit(benchmark::kMillisecond);
BENCHMARK(floor_history_spawn)->Args({50, 8, 1})->Args({50, 8, 2})->Args({200, 8, 1})->Args({200, 8, 2})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(floor_spawn_wait)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(lib_wiki_history)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(floor_wiki_history)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(lib_list_pages)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(floor_list_pages)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(host_list_pages)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(host_wiki_history)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(lib_recent)->Unit(benchmark::kMillisecond);
BENCHMARK(floor_recent)->Unit(benchmark::kMillisecond);
BENCHMARK(floor_git_version)->Unit(benchmark::kMillisecond);
BENCHMARK(lib_rename)->Unit(benchmark::kMillisecond);
BENCHMARK(floor_rename)->Unit(benchmark::kMillisecond);
BENCHMARK(lib_save_file)->Unit(benchmark::kMillisecond);
BENCHMARK(floor_save_file)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(lib_get_file)->Unit(benchmark::kMicrosecond);
BENCHMARK(floor_get_file)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("LC_ALL", "C", 1);
    setenv("HOME", scratch_dir().path.c_str(), 1);
    touch_heap();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

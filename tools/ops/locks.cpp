#include "locks.h"

#include "files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// git's lock files that a killed git leaves behind, relative to .git; the
// lock files under refs/ are found by walking it.
const char *const git_lock_files[] = {
    "index.lock", "HEAD.lock", "ORIG_HEAD.lock", "config.lock", "packed-refs.lock",
    "shallow.lock", "objects/info/commit-graph.lock",
    "objects/info/commit-graphs/commit-graph-chain.lock",
};

// The kernel's number for the first process namespace, the one that sees
// every process of the machine.
constexpr std::string_view first_pid_namespace = "pid:[4026531836]";

struct dir_guard {
    DIR *dir = nullptr;
    ~dir_guard()
    {
        if (dir != nullptr)
            closedir(dir);
    }
};

std::string read_small_file(const std::string &path)
{
    std::string text;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0 && text.size() < 65536)
        text.append(chunk, n);
    fclose(f);
    return text;
}

std::string command_line_of(const std::string &pid)
{
    std::string text = read_small_file("/proc/" + pid + "/cmdline");
    for (char &c : text)
        if (c == '\0')
            c = ' ';
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text.substr(0, 200);
}

// git and its own programs (git-upload-pack, git-remote-https, ...); a
// person's shell that merely stands in the wiki does not count.
bool is_git(const std::string &pid)
{
    std::string name = read_small_file("/proc/" + pid + "/comm");
    return name == "git\n" || name.starts_with("git-");
}

bool is_within(std::string_view path, std::string_view directory)
{
    return path.starts_with(directory) && (path.size() == directory.size() || path[directory.size()] == '/');
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What is known of the wiki while its processes are looked at.
struct repository {
    std::string root;       // the root, resolved
    std::string git_dir;    // root/.git, resolved (a gitdir file's target)
    struct stat root_st {};
    struct stat git_st {};
};

// Whether a git process works on the repository: it stands in it (by the
// directory itself, so a process in another mount namespace counts too),
// names it, or has one of its files open.
bool works_on(const std::string &pid, const repository &repo)
{
    struct stat cwd;
    if (stat(("/proc/" + pid + "/cwd").c_str(), &cwd) == 0 && (same_file(cwd, repo.root_st) || same_file(cwd, repo.git_st)))
        return true;
    char target[PATH_MAX];
    ssize_t n = readlink(("/proc/" + pid + "/cwd").c_str(), target, sizeof target - 1);
    if (n > 0 && (is_within(std::string_view(target, n), repo.root) || is_within(std::string_view(target, n), repo.git_dir)))
        return true;
    for (const std::string &text : {read_small_file("/proc/" + pid + "/cmdline"), read_small_file("/proc/" + pid + "/environ")}) {
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\0', start);
            std::string_view word = std::string_view(text).substr(start, end == std::string::npos ? end : end - start);
            if (word.find(repo.root) != std::string_view::npos || word.find(repo.git_dir) != std::string_view::npos)
                return true;
            start = end == std::string::npos ? text.size() : end + 1;
        }
    }
    return false;
}

// What may hold the lock at `path` (resolved): the processes that do, and
// whether some could not be looked at.
struct holders {
    std::vector<std::string> processes;  // "PID (command line)"
    std::string unseen;                  // why not every possible holder was seen, "" when all were
};

holders find_holders(const std::string &path, uid_t owner, const repository &repo, pid_t self)
{
    holders found;
    std::string ns(64, '\0');
    ssize_t n = readlink("/proc/self/ns/pid", ns.data(), ns.size());
    if (n <= 0) {
        found.unseen = "/proc cannot be read, so the processes that may hold it cannot be seen";
        return found;
    }
    ns.resize(static_cast<size_t>(n));
    if (ns != first_pid_namespace) {
        found.unseen = "this runs in a process namespace of its own (a container?), which hides the processes "
                       "outside it";
        return found;
    }
    if (geteuid() != 0 && geteuid() != owner) {
        found.unseen = "it belongs to another user (uid " + std::to_string(owner) +
                       ") whose processes cannot be inspected; run this as root or as that user";
        return found;
    }
    dir_guard proc{opendir("/proc")};
    if (proc.dir == nullptr) {
        found.unseen = "/proc cannot be read, so the processes that may hold it cannot be seen";
        return found;
    }
    std::string own_pid = std::to_string(getpid());
    std::string asking = self > 0 ? std::to_string(self) : own_pid;
    while (dirent *entry = readdir(proc.dir)) {
        std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == own_pid || pid == asking)
            continue;
        struct stat st;
        // Only the owner's processes can hold the lock: git makes it with O_EXCL.
        if (stat(("/proc/" + pid).c_str(), &st) != 0 || st.st_uid != owner)
            continue;
        std::string fd_dir = "/proc/" + pid + "/fd";
        dir_guard fds{opendir(fd_dir.c_str())};
        if (fds.dir == nullptr) {
            if (errno == EACCES)
                found.unseen = "process " + pid + " of the lock's owner cannot be inspected";
            continue;  // ENOENT: it has just exited
        }
        bool git = is_git(pid);
        bool holds = git && works_on(pid, repo);
        while (!holds) {
            dirent *fd = readdir(fds.dir);
            if (fd == nullptr)
                break;
            char target[PATH_MAX];
            ssize_t length = readlink((fd_dir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (length <= 0)
                continue;
            std::string_view open_file(target, static_cast<size_t>(length));
            holds = open_file == path || (git && is_within(open_file, repo.git_dir));
        }
        if (holds)
            found.processes.push_back(pid + " (" + command_line_of(pid) + ")");
    }
    return found;
}

std::vector<std::string> lock_files(const std::string &git_dir)
{
    std::vector<std::string> found;
    for (const char *relative : git_lock_files) {
        struct stat st;
        if (lstat((git_dir + "/" + relative).c_str(), &st) == 0)
            found.emplace_back(relative);
    }
    // nftw takes no context, so the found paths go through a static.
    static std::vector<std::string> *collected;
    static size_t prefix;
    collected = &found;
    prefix = git_dir.size() + 1;
    nftw((git_dir + "/refs").c_str(),
         [](const char *path, const struct stat *, int type, struct FTW *) {
             if (type == FTW_F && std::string_view(path).ends_with(".lock"))
                 collected->emplace_back(path + prefix);
             return 0;
         },
         16, FTW_PHYS);
    return found;
}

std::string joined(const std::vector<std::string> &names)
{
    std::string text;
    for (const auto &name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

} // namespace

std::string age_text(long seconds)
{
    if (seconds < 0)
        seconds = 0;
    if (seconds < 120)
        return std::to_string(seconds) + " s";
    if (seconds < 7200)
        return std::to_string(seconds / 60) + " min";
    if (seconds < 172800)
        return std::to_string(seconds / 3600) + " h";
    return std::to_string(seconds / 86400) + " days";
}

std::vector<git_lock> sweep_git_locks(const std::string &root, const lock_sweep_options &options)
{
    std::vector<git_lock> locks;
    repository repo;
    char resolved[PATH_MAX];
    if (realpath(root.c_str(), resolved) == nullptr)
        return locks;
    repo.root = resolved;
    // A .git file (a worktree's "gitdir: ...") names the directory git uses.
    std::string git_dir = repo.root + "/.git";
    struct stat st;
    if (lstat(git_dir.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        std::string text = read_small_file(git_dir);
        if (text.starts_with("gitdir: ")) {
            std::string named = text.substr(8, text.find('\n') - 8);
            git_dir = named.starts_with("/") ? named : repo.root + "/" + named;
        }
    }
    if (realpath(git_dir.c_str(), resolved) == nullptr || stat(resolved, &repo.git_st) != 0 ||
        stat(repo.root.c_str(), &repo.root_st) != 0)
        return locks;
    repo.git_dir = resolved;

    std::vector<std::string> found = lock_files(repo.git_dir);
    if (found.empty())
        return locks;

    // Every lorvan writer holds the wiki's lock through the whole of its
    // change; holding it here keeps a new one from starting meanwhile.
    fd_guard wiki_lock;
    if (!options.holds_wiki_lock)
        wiki_lock.fd = open((repo.git_dir + "/lorvan.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    bool lorvan_idle =
        options.holds_wiki_lock || (wiki_lock.fd >= 0 && flock(wiki_lock.fd, LOCK_EX | LOCK_NB) == 0);

    time_t now = time(nullptr);
    for (const std::string &relative : found) {
        git_lock lock;
        lock.relative = relative;
        std::string path = repo.git_dir + "/" + relative;
        if (lstat(path.c_str(), &st) != 0)
            continue;  // gone meanwhile: its git finished
        lock.age_seconds = static_cast<long>(now - st.st_mtime);
        if (!lorvan_idle) {
            lock.state = lock_state::in_use;
            lock.detail = "a lorvan change in progress (it holds the wiki's lock)";
        } else {
            holders held = find_holders(path, st.st_uid, repo, options.self);
            if (!held.processes.empty()) {
                lock.state = lock_state::in_use;
                lock.detail = joined(held.processes);
            } else if (!held.unseen.empty()) {
                lock.state = lock_state::unproven;
                lock.detail = held.unseen;
            }
        }
        bool removable = lock.state == lock_state::left_over || (lock.state == lock_state::unproven && options.force);
        if (options.remove && removable && lorvan_idle) {
            if (unlink(path.c_str()) == 0 || errno == ENOENT)
                lock.state = lock_state::removed;
            else
                lock.error = strerror(errno);
        }
        locks.push_back(std::move(lock));
    }
    return locks;
}

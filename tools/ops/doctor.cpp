#include "doctor.h"

#include "index.h"
#include "process.h"

#include <lorvan.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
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

// What opening a wiki writes into its repository, checked key by key.
struct expected_setting {
    const char *key;
    const char *value;
};
const expected_setting open_settings[] = {
    {"user.name", LORVAN_DEFAULT_COMMITTER_NAME},
    {"user.email", LORVAN_DEFAULT_COMMITTER_EMAIL},
    {"commit.gpgsign", "false"},
    {"core.autocrlf", "false"},
    {"core.quotepath", "false"},
};

// git's lock files that a killed git leaves behind, relative to .git; the
// lock files under refs/ are found by walking it.
const char *const git_lock_files[] = {
    "index.lock", "HEAD.lock", "ORIG_HEAD.lock", "config.lock", "packed-refs.lock",
    "shallow.lock", "objects/info/commit-graph.lock",
    "objects/info/commit-graphs/commit-graph-chain.lock",
};

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// "pages/Guide/Start.wiki" reads as the page "Guide/Start"; anything else
// is named by its path.
std::string page_name(std::string_view path)
{
    if (path.starts_with("pages/") && path.ends_with(".wiki") && path.size() > 11)
        return std::string(path.substr(6, path.size() - 11));
    return std::string(path);
}

std::vector<std::string> split_nul(const std::string &text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\0') {
            if (i > start)
                parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

std::string joined(const std::vector<std::string> &names)
{
    std::string text;
    for (const auto &name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

std::string age_text(long seconds)
{
    if (seconds < 120)
        return std::to_string(seconds) + " s";
    if (seconds < 7200)
        return std::to_string(seconds / 60) + " min";
    if (seconds < 172800)
        return std::to_string(seconds / 3600) + " h";
    return std::to_string(seconds / 86400) + " days";
}

std::string command_line_of(const std::string &pid)
{
    std::string text;
    FILE *f = fopen(("/proc/" + pid + "/cmdline").c_str(), "rb");
    if (f == nullptr)
        return text;
    char chunk[256];
    size_t n = fread(chunk, 1, sizeof chunk - 1, f);
    fclose(f);
    for (size_t i = 0; i < n; i++)
        text += chunk[i] == '\0' ? ' ' : chunk[i];
    return trimmed(text);
}

// Who may hold a lock file, read from /proc: a process with the file open,
// or one working inside the wiki (git closes a lock's descriptor once it
// has written it and keeps the lock until it renames it, so an open file
// alone does not show every holder; every git run on the wiki works in its
// root or its .git, so a git standing there counts as a holder). `hidden` is set when some process of the file's owner
// could not be inspected: git creates a lock with O_EXCL, so its holder is
// the process that made it, and only one of the owner's could be unseen.
struct holders {
    std::vector<std::string> processes;  // "PID (command line)"
    bool hidden = false;
};

// git and its own programs (git-upload-pack, git-remote-https, ...); a
// person's shell that merely stands in the wiki does not count.
bool is_git(const std::string &pid)
{
    char name[64] = "";
    FILE *f = fopen(("/proc/" + pid + "/comm").c_str(), "r");
    if (f == nullptr)
        return false;
    bool read = fgets(name, sizeof name, f) != nullptr;
    fclose(f);
    return read && (strcmp(name, "git\n") == 0 || strncmp(name, "git-", 4) == 0);
}

bool is_within(const char *path, const std::string &directory)
{
    size_t n = directory.size();
    return strncmp(path, directory.c_str(), n) == 0 && (path[n] == '\0' || path[n] == '/');
}

holders processes_holding(const std::string &path, const std::string &root, uid_t owner)
{
    holders found;
    char real[PATH_MAX], real_root[PATH_MAX];
    if (realpath(path.c_str(), real) == nullptr || realpath(root.c_str(), real_root) == nullptr)
        return found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        found.hidden = true;
        return found;
    }
    while (dirent *entry = readdir(proc)) {
        std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string fd_dir = "/proc/" + pid + "/fd";
        DIR *fds = opendir(fd_dir.c_str());
        if (fds == nullptr) {
            struct stat st;
            if (errno == EACCES && stat(("/proc/" + pid).c_str(), &st) == 0 && st.st_uid == owner)
                found.hidden = true;
            continue;
        }
        char cwd[PATH_MAX];
        ssize_t cwd_length = readlink(("/proc/" + pid + "/cwd").c_str(), cwd, sizeof cwd - 1);
        bool holds = false;
        if (cwd_length > 0) {
            cwd[cwd_length] = '\0';
            holds = is_within(cwd, real_root) && is_git(pid);
        }
        while (dirent *fd = readdir(fds)) {
            char target[PATH_MAX];
            ssize_t n = readlink((fd_dir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (n > 0) {
                target[n] = '\0';
                holds = holds || strcmp(target, real) == 0;
            }
        }
        closedir(fds);
        if (holds)
            found.processes.push_back(pid + " (" + command_line_of(pid) + ")");
    }
    closedir(proc);
    return found;
}

struct examination {
    std::string root;
    doctor_options options;
    doctor_report report;

    void problem(std::string what, std::string advice, bool fixed = false)
    {
        report.findings.push_back({std::move(what), std::move(advice), fixed});
    }
    process_result git(const std::vector<std::string> &args) const { return run_git_in(root, args); }
};

// The directory is a wiki, and git accepts it as that wiki's repository.
bool check_repository(examination &x)
{
    struct stat st;
    if (stat(x.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        x.problem(x.root + " is not a directory",
                  "name the wiki's directory with --wiki DIR, or create a wiki there with lorvan init");
        return false;
    }
    std::string git_dir = x.root + "/.git";
    if (stat(git_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        x.problem(x.root + " is not a wiki: it has no .git directory",
                  "name the wiki's directory with --wiki DIR, or create a wiki there with lorvan init");
        return false;
    }
    process_result found = x.git({"rev-parse", "--absolute-git-dir"});
    if (!found.ok()) {
        std::string said = trimmed(found.errors.empty() ? found.error : found.errors);
        // git ignores a relative safe.directory: the advice names the real path.
        char absolute[PATH_MAX];
        if (said.find("dubious ownership") != std::string::npos)
            x.problem("git refuses the repository: " + x.root +
                          " is owned by another user (\"dubious ownership\")",
                      "run lorvan as the user that owns the wiki, or trust the directory with: "
                      "git config --global --add safe.directory " +
                          (realpath(x.root.c_str(), absolute) != nullptr ? std::string(absolute) : x.root));
        else
            x.problem("git cannot use the repository: " + first_line(said),
                      "restore " + git_dir + " from a mirror or a backup");
        return false;
    }
    char real[PATH_MAX];
    std::string used = first_line(found.output);
    if (realpath(git_dir.c_str(), real) != nullptr && used != real) {
        x.problem(git_dir + " is not a git repository; git uses " + used + " instead",
                  "restore " + git_dir + " from a mirror or a backup");
        return false;
    }
    if (stat((x.root + "/pages").c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        x.problem("the wiki has no pages directory",
                  "any lorvan command that opens the wiki creates it (lorvan ls)");
    return true;
}

void check_settings(examination &x)
{
    for (const auto &s : open_settings) {
        process_result got = x.git({"config", "--local", "--get", s.key});
        std::string value = got.ok() ? first_line(got.output) : std::string();
        if (value == s.value)
            continue;
        std::string now = got.ok() ? "is \"" + value + "\"" : "is not set";
        x.problem(std::string("the setting ") + s.key + " " + now + "; opening the wiki writes \"" +
                      s.value + "\"",
                  std::string("any lorvan command that opens the wiki writes it back, or: git -C ") +
                      x.root + " config " + s.key + " \"" + s.value + "\"");
    }
}

void check_lock(examination &x, const std::string &relative)
{
    std::string path = x.root + "/.git/" + relative;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    holders held = processes_holding(path, x.root, st.st_uid);
    if (!held.processes.empty()) {
        x.report.notes.push_back(".git/" + relative + " may be in use by " + joined(held.processes) +
                                 ": a git command is running; let it finish");
        return;
    }
    long age = static_cast<long>(time(nullptr) - st.st_mtime);
    std::string what = "lock file .git/" + relative + " left behind: no process uses it, written " +
                       age_text(age) + " ago";
    std::string manual = "if no git command is running on this wiki, remove it: rm " + path;
    if (held.hidden) {
        x.problem(what, "some processes of its owner cannot be inspected (run doctor as root or as " +
                            std::string("the owner); ") + manual);
    } else if (age < x.options.stale_lock_seconds) {
        x.problem(what, manual + " (--fix removes it once it is " +
                            age_text(x.options.stale_lock_seconds) + " old)");
    } else if (!x.options.fix) {
        x.problem(what, "lorvan doctor --fix removes it");
    } else if (unlink(path.c_str()) == 0) {
        x.problem(what, "removed", true);
    } else {
        x.problem(what, "could not remove it: " + std::string(strerror(errno)));
    }
}

void check_locks(examination &x)
{
    for (const char *relative : git_lock_files)
        check_lock(x, relative);
    std::vector<std::string> ref_locks;
    std::string refs = x.root + "/.git/refs";
    // nftw takes no context, so the found paths go through a static.
    static std::vector<std::string> *collected;
    collected = &ref_locks;
    nftw(refs.c_str(),
         [](const char *path, const struct stat *, int type, struct FTW *) {
             std::string_view p = path;
             if (type == FTW_F && p.ends_with(".lock"))
                 collected->emplace_back(p);
             return 0;
         },
         16, FTW_PHYS);
    for (const auto &path : ref_locks)
        check_lock(x, path.substr(x.root.size() + 6));
}

// The wiki's change lock, held while the page files and the index are read,
// so that a change in progress is not mistaken for a crash's leftovers.
struct change_lock {
    int fd = -1;
    bool held = false;
    change_lock(const std::string &root, int wait_ms)
    {
        fd = open((root + "/.git/lorvan.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        for (int waited = 0; fd >= 0 && !held; waited += 50) {
            held = flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (held || waited >= wait_ms)
                break;
            usleep(50 * 1000);
        }
    }
    ~change_lock()
    {
        if (fd >= 0)
            close(fd);
    }
    change_lock(const change_lock &) = delete;
    change_lock &operator=(const change_lock &) = delete;
};

struct page_tree_walk {
    std::vector<std::string> temp_files;  // relative to the root
    std::vector<std::string> links;
};

void walk_pages(const std::string &root, page_tree_walk *walk)
{
    static page_tree_walk *current;
    static size_t root_length;
    current = walk;
    root_length = root.size() + 1;
    nftw((root + "/pages").c_str(),
         [](const char *path, const struct stat *, int type, struct FTW *at) {
             std::string_view name = path + at->base;
             std::string relative = path + root_length;
             if (type == FTW_SL || type == FTW_SLN)
                 current->links.push_back(relative);
             else if (type == FTW_F && name.starts_with(".lorvan-") && name.ends_with(".tmp"))
                 current->temp_files.push_back(relative);
             return 0;
         },
         16, FTW_PHYS);
}

void check_page_files(examination &x)
{
    change_lock lock(x.root, x.options.change_lock_wait_ms);
    if (!lock.held)
        x.report.notes.push_back("a change in progress kept the wiki's lock; what is staged may be "
                                 "that change");
    page_tree_walk walk;
    walk_pages(x.root, &walk);

    for (const auto &temp : walk.temp_files) {
        std::string what = "temporary file " + temp + " left by an interrupted save";
        if (!x.options.fix)
            x.problem(what, "lorvan doctor --fix removes it");
        else if (!lock.held)
            x.problem(what, "not removed: a change is in progress; run doctor again");
        else if (unlink((x.root + "/" + temp).c_str()) == 0)
            x.problem(what, "removed", true);
        else
            x.problem(what, "could not remove it: " + std::string(strerror(errno)));
    }
    for (const auto &link : walk.links) {
        char target[PATH_MAX];
        ssize_t n = readlink((x.root + "/" + link).c_str(), target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        x.problem(link + " is a symbolic link (to " + target + ")",
                  "page operations refuse it; replace it with an ordinary file or remove it: git -C " +
                      x.root + " rm " + link);
    }

    process_result staged = x.git({"diff", "--cached", "--name-only", "--no-renames", "-z"});
    std::vector<std::string> staged_pages;
    for (const auto &path : split_nul(staged.output))
        staged_pages.push_back(page_name(path));
    if (!staged_pages.empty())
        x.problem("changes staged but not committed, left by a change that failed or was killed: " +
                      joined(staged_pages),
                  "the next change to any page commits them with its own; to record them now: git -C " +
                      x.root + " commit -m \"Recover staged changes\"; to drop them: git -C " + x.root +
                      " reset -q -- PATH");

    process_result changed = x.git({"diff", "--name-only", "--no-renames", "-z", "--", "pages/"});
    std::vector<std::string> changed_pages;
    for (const auto &path : split_nul(changed.output))
        changed_pages.push_back(page_name(path));
    if (!changed_pages.empty())
        x.problem("page files whose text differs from the last commit: " + joined(changed_pages),
                  "readers see this text but the history does not have it; save each page to "
                  "commit it, or go back to the committed text: git -C " + x.root + " checkout -- PATH");

    process_result untracked =
        x.git({"ls-files", "--others", "--exclude-standard", "-z", "--", "pages/"});
    std::vector<std::string> new_pages;
    for (const auto &path : split_nul(untracked.output)) {
        std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
        if (!(name.starts_with(".lorvan-") && name.ends_with(".tmp")))
            new_pages.push_back(page_name(path));
    }
    if (!new_pages.empty())
        x.problem("page files that were never committed: " + joined(new_pages),
                  "save each page to commit it, or remove the file");
}

void check_objects(examination &x)
{
    process_result fsck = x.git({"fsck", "--no-dangling", "--no-progress"});
    if (fsck.ok())
        return;
    std::string said = trimmed(fsck.errors + fsck.output);
    std::string shown;
    size_t start = 0;
    for (int lines = 0; lines < 8 && start < said.size(); lines++) {
        size_t end = said.find('\n', start);
        shown += "\n    " + said.substr(start, end == std::string::npos ? end : end - start);
        start = end == std::string::npos ? said.size() : end + 1;
    }
    x.problem("git fsck found damage in the repository:" + shown,
              "do not run gc or maintain; fetch the missing objects from a mirror (git -C " + x.root +
                  " fetch MIRROR), or restore the repository from a backup");
}

// The web server's search index: derived from the wiki, so never repaired
// here; the server rebuilds a damaged one by itself.
void check_index(examination &x)
{
    index_report index = index_inspect(x.root);
    std::string file = std::string(index_file);
    switch (index.state) {
    case index_report::missing:
        break;
    case index_report::damaged:
        x.problem("the search index " + file + " is damaged: " + index.problem,
                  "lorvan serve builds it again when it starts or next searches; nothing in the wiki is lost");
        break;
    case index_report::current:
        x.report.notes.push_back("the search index " + file + " holds " + std::to_string(index.pages) +
                                 " pages at HEAD");
        break;
    case index_report::behind:
        x.report.notes.push_back("the search index " + file + " holds " + std::to_string(index.pages) +
                                 " pages at " + index.commit.substr(0, 12) +
                                 ", not HEAD; lorvan serve catches it up from git's list of changed pages");
        break;
    }
}

} // namespace

int doctor_report::exit_status() const
{
    for (const auto &finding : findings)
        if (!finding.fixed)
            return 1;
    return 0;
}

doctor_report examine_wiki(const std::string &root, const doctor_options &options)
{
    examination x{root, options, {}};
    while (x.root.size() > 1 && x.root.back() == '/')
        x.root.pop_back();
    if (check_repository(x)) {
        check_settings(x);
        check_locks(x);
        check_page_files(x);
        check_objects(x);
        check_index(x);
    }
    return x.report;
}

void print_doctor_report(const doctor_report &report, FILE *out)
{
    size_t fixed = 0;
    for (const auto &finding : report.findings) {
        fprintf(out, "problem: %s\n", finding.problem.c_str());
        fprintf(out, "  %s %s\n", finding.fixed ? "fixed:" : "to do:", finding.advice.c_str());
        fixed += finding.fixed ? 1 : 0;
    }
    for (const auto &note : report.notes)
        fprintf(out, "note: %s\n", note.c_str());
    if (report.findings.empty())
        fprintf(out, "no problems found\n");
    else
        fprintf(out, "%zu problem(s) found, %zu fixed\n", report.findings.size(), fixed);
}

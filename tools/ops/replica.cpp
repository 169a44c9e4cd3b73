#include "replica.h"

#include "files.h"
#include "locks.h"
#include "process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// One file of the tree that changes: its path, and for one that stays, its
// blob and whether git marks it executable.
struct tree_change {
    std::string path;
    std::string blob;  // "" when the file goes
    bool executable = false;
};

bool safe_component(std::string_view name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    std::string lower(name);
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower != ".git";
}

std::vector<std::string_view> components(std::string_view path)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

// The directory that holds `path`, opened from the root one component at a
// time without following a link; made when `create` and missing.
fd_guard open_parent(int root_fd, const std::vector<std::string_view> &parts, bool create, std::string *error)
{
    fd_guard dir(dup(root_fd));
    for (size_t i = 0; i + 1 < parts.size() && dir.fd >= 0; i++) {
        std::string name(parts[i]);
        int next = openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            if (mkdirat(dir.fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
                *error = "cannot make the folder " + name + ": " + strerror(errno);
                return fd_guard();
            }
            next = openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            if (errno != ENOENT || create)
                *error = "cannot open the folder " + name + ": " + strerror(errno);
            return fd_guard();
        }
        dir = fd_guard(next);
    }
    return dir;
}

// Writes `data` beside `path`, flushes it and renames it into place, so a
// reader sees the old text or the new one, never a part or nothing.
bool put_file(int root_fd, const std::string &path, std::string_view data, bool executable, std::string *error)
{
    std::vector<std::string_view> parts = components(path);
    fd_guard dir = open_parent(root_fd, parts, true, error);
    if (dir.fd < 0)
        return false;
    std::string name(parts.back());
    if (write_atomically(dir.fd, name, ".lorvan-replica-", data, executable ? 0755 : 0644) != write_failure::none) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

// Removes `path` and the folders it leaves empty, never a top-level one
// (pages/ stays, as the library expects it).
bool drop_file(int root_fd, const std::string &path, std::string *error)
{
    std::vector<std::string_view> parts = components(path);
    std::string ignored;
    fd_guard dir = open_parent(root_fd, parts, false, &ignored);
    if (dir.fd < 0)
        return true;  // its folder is gone already
    if (unlinkat(dir.fd, std::string(parts.back()).c_str(), 0) != 0 && errno != ENOENT) {
        *error = "cannot remove " + path + ": " + strerror(errno);
        return false;
    }
    for (size_t depth = parts.size() - 1; depth > 1; depth--) {
        std::vector<std::string_view> folder(parts.begin(), parts.begin() + static_cast<long>(depth));
        fd_guard parent = open_parent(root_fd, folder, false, &ignored);
        if (parent.fd < 0 || unlinkat(parent.fd, std::string(folder.back()).c_str(), AT_REMOVEDIR) != 0)
            break;  // not empty, or gone
    }
    return true;
}

// The blobs' contents, by `git cat-file --batch`, a bounded number per run.
bool read_blobs(const std::string &root, const std::vector<tree_change> &changes, size_t first, size_t count,
                std::vector<std::string> *contents, std::string *error)
{
    process_options input;
    for (size_t i = first; i < first + count; i++)
        input.input += changes[i].blob + "\n";
    process_result run = run_git_in(root, {"cat-file", "--batch"}, input);
    if (!run.ok()) {
        *error = "cannot read the commit's files: " + first_line(run.errors.empty() ? run.error : run.errors);
        return false;
    }
    std::string_view out = run.output;
    for (size_t i = 0; i < count; i++) {
        size_t header_end = out.find('\n');
        if (header_end == std::string_view::npos) {
            *error = "git cat-file stopped early";
            return false;
        }
        std::string_view header = out.substr(0, header_end);
        size_t last_space = header.rfind(' ');
        if (header.ends_with(" missing") || last_space == std::string_view::npos) {
            *error = "the commit's file " + changes[first + i].path + " is missing from the repository";
            return false;
        }
        size_t size = std::stoull(std::string(header.substr(last_space + 1)));
        if (out.size() < header_end + 1 + size + 1) {
            *error = "git cat-file stopped early";
            return false;
        }
        contents->emplace_back(out.substr(header_end + 1, size));
        out.remove_prefix(header_end + 1 + size + 1);
    }
    return true;
}

// Writes and removes the files of `changes` under the root.
bool apply(const std::string &root, const std::vector<tree_change> &changes, replica_step *step)
{
    fd_guard root_fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_fd.fd < 0) {
        step->error = "cannot open " + root + ": " + strerror(errno);
        return false;
    }
    constexpr size_t blobs_per_run = 256;
    for (size_t first = 0; first < changes.size(); first += blobs_per_run) {
        size_t count = std::min(blobs_per_run, changes.size() - first);
        std::vector<tree_change> wanted;
        std::vector<size_t> wanted_at;
        for (size_t i = first; i < first + count; i++)
            if (!changes[i].blob.empty()) {
                wanted.push_back(changes[i]);
                wanted_at.push_back(i);
            }
        std::vector<std::string> contents;
        if (!wanted.empty() && !read_blobs(root, wanted, 0, wanted.size(), &contents, &step->error))
            return false;
        size_t next_content = 0;
        for (size_t i = first; i < first + count; i++) {
            const tree_change &change = changes[i];
            bool ok = change.blob.empty() ? drop_file(root_fd.fd, change.path, &step->error)
                                          : put_file(root_fd.fd, change.path, contents[next_content++],
                                                     change.executable, &step->error);
            if (!ok)
                return false;
            (change.blob.empty() ? step->removed : step->written)++;
        }
    }
    return true;
}

bool acceptable_path(const std::string &path)
{
    for (std::string_view part : components(path))
        if (!safe_component(part))
            return false;
    return true;
}

// The files that differ between two commits, from `git diff-tree -z`:
// ":MODE MODE SHA SHA STATUS\0PATH\0" per file. Links and submodules are
// not a wiki's and are left out.
bool changes_between(const std::string &root, const std::string &from, const std::string &to,
                     std::vector<tree_change> *changes, std::string *error)
{
    process_result run = from.empty()
                             ? run_git_in(root, {"ls-tree", "-r", "-z", "--full-tree", to})
                             : run_git_in(root, {"diff-tree", "-r", "-z", "--no-renames", "--no-commit-id", from, to});
    if (!run.ok()) {
        *error = "cannot list the changed files: " + first_line(run.errors.empty() ? run.error : run.errors);
        return false;
    }
    std::string_view out = run.output;
    while (!out.empty()) {
        size_t end = out.find('\0');
        if (end == std::string_view::npos)
            break;
        std::string_view record = out.substr(0, end);
        out.remove_prefix(end + 1);
        tree_change change;
        std::string_view mode;
        if (from.empty()) {
            // "MODE TYPE SHA\tPATH"
            size_t tab = record.find('\t');
            if (tab == std::string_view::npos || tab < 12)
                continue;
            mode = record.substr(0, record.find(' '));
            change.path = std::string(record.substr(tab + 1));
            size_t sha_at = record.rfind(' ', tab) + 1;
            change.blob = std::string(record.substr(sha_at, tab - sha_at));
        } else {
            // ":OLDMODE NEWMODE OLDSHA NEWSHA STATUS", then the path
            end = out.find('\0');
            if (end == std::string_view::npos || record.empty() || record[0] != ':')
                break;
            change.path = std::string(out.substr(0, end));
            out.remove_prefix(end + 1);
            std::vector<std::string_view> fields;
            for (size_t start = 1; start <= record.size();) {
                size_t space = record.find(' ', start);
                fields.push_back(record.substr(start, space == std::string_view::npos ? std::string_view::npos
                                                                                    : space - start));
                if (space == std::string_view::npos)
                    break;
                start = space + 1;
            }
            if (fields.size() < 5)
                continue;
            mode = fields[1];
            if (fields[4].starts_with("D"))
                mode = "000000";
            else
                change.blob = std::string(fields[3]);
        }
        if (!acceptable_path(change.path)) {
            *error = "the commit holds a path no wiki may have: " + change.path;
            return false;
        }
        if (mode == "000000") {
            change.blob.clear();
        } else if (mode != "100644" && mode != "100755") {
            continue;  // a link or a submodule: never written into the wiki
        }
        change.executable = mode == "100755";
        changes->push_back(std::move(change));
    }
    return true;
}

std::string said(const process_result &run)
{
    return first_line(!run.errors.empty() ? run.errors : !run.error.empty() ? run.error : run.output);
}

} // namespace

replica_step advance_replica(const std::string &root, const std::string &branch, const std::string &from,
                             const std::string &to)
{
    replica_step step;
    std::vector<tree_change> changes;
    if (!changes_between(root, from, to, &changes, &step.error) || !apply(root, changes, &step))
        return step;
    // Compare and swap: the branch moves only from the commit the files
    // were written against.
    process_result moved = run_git_in(root, {"update-ref", "-m", "replica: fast-forward", branch, to, from});
    if (!moved.ok()) {
        step.error = "cannot move " + branch + ": " + said(moved);
        return step;
    }
    // The index from the new tree, keeping what it knew of unchanged files,
    // then refreshed for the changed ones (their contents already match).
    process_result indexed = from.empty() ? run_git_in(root, {"read-tree", to})
                                          : run_git_in(root, {"read-tree", "-m", from, to});
    if (!indexed.ok())
        indexed = run_git_in(root, {"read-tree", to});
    if (!indexed.ok()) {
        step.error = "cannot update the index: " + said(indexed);
        return step;
    }
    run_git_in(root, {"update-index", "-q", "--refresh"});
    step.ok = true;
    return step;
}

std::string restore_replica(const std::string &root, pid_t self)
{
    lock_sweep_options sweep;
    sweep.remove = true;
    sweep.self = self;
    sweep.holds_wiki_lock = true;  // the replica holds it while it mends its tree
    std::string problem;
    for (const git_lock &lock : sweep_git_locks(root, sweep))
        if (lock.state != lock_state::removed)
            problem += (problem.empty() ? "" : "; ") + std::string(".git/") + lock.relative +
                       (lock.state == lock_state::in_use ? " is in use by " : " is kept: ") + lock.detail;
    if (!problem.empty())
        return problem;
    std::string head = first_line(run_git_in(root, {"rev-parse", "--verify", "-q", "HEAD"}).output);
    process_result indexed = head.empty() ? run_git_in(root, {"read-tree", "--empty"})
                                          : run_git_in(root, {"read-tree", "-m", "HEAD"});
    if (!indexed.ok() && !head.empty())
        indexed = run_git_in(root, {"read-tree", "HEAD"});
    if (!indexed.ok())
        return "cannot restore the index: " + said(indexed);
    run_git_in(root, {"update-index", "-q", "--refresh"});

    // What differs from the index (changed or missing) is written again.
    process_result differ = head.empty() ? process_result{} : run_git_in(root, {"diff-files", "-z", "--name-only"});
    std::vector<tree_change> changes;
    for (size_t start = 0; start < differ.output.size();) {
        size_t end = differ.output.find('\0', start);
        std::string path = differ.output.substr(start, end == std::string::npos ? end : end - start);
        start = end == std::string::npos ? differ.output.size() : end + 1;
        if (path.empty() || !acceptable_path(path))
            continue;
        process_result entry = run_git_in(root, {"ls-tree", "-z", "--full-tree", "HEAD", "--", path});
        std::string_view record = entry.output;
        size_t tab = record.find('\t');
        if (tab == std::string_view::npos)
            continue;
        std::string_view mode = record.substr(0, record.find(' '));
        if (mode != "100644" && mode != "100755")
            continue;
        size_t sha_at = record.rfind(' ', tab) + 1;
        changes.push_back({path, std::string(record.substr(sha_at, tab - sha_at)), mode == "100755"});
    }
    // Files HEAD does not have, where only the wiki's writers put files.
    process_result others = run_git_in(root, {"ls-files", "-z", "--others", "--", "pages/", "files/"});
    for (size_t start = 0; start < others.output.size();) {
        size_t end = others.output.find('\0', start);
        std::string path = others.output.substr(start, end == std::string::npos ? end : end - start);
        start = end == std::string::npos ? others.output.size() : end + 1;
        if (!path.empty() && acceptable_path(path))
            changes.push_back({path, "", false});
    }
    replica_step step;
    if (!apply(root, changes, &step))
        return step.error;
    if (!changes.empty())
        run_git_in(root, {"update-index", "-q", "--refresh"});
    return "";
}

// Page changes: saving, deleting and rolling back, each ending in one commit.
#include "internal.h"
#include "shared/wiki_files.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<unsigned> s_temp_counter{0};

// A temporary page file is only ever made while the change lock is held, so
// one found while holding it was left by a writer that died part-way.
void remove_stale_temp_files(int dir)
{
    int listing = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return;
    DIR *entries = fdopendir(listing);
    if (entries == nullptr) {
        close(listing);
        return;
    }
    while (dirent *entry = readdir(entries))
        if (is_temp_name(entry->d_name))
            unlinkat(dir, entry->d_name, 0); // never a directory, never through a link
    closedir(entries);
}

// The page's directories are reached without following a link. The
// temporary name never ends in ".wiki", so no listing shows it.
int write_page_file(const lorvan_handle *handle, const change_lock &lock, const char *title,
                    const char *page_path, const char *content, size_t size, int *made)
{
    char name[REL_PATH_SIZE];
    fd_guard dir(open_page_directory(handle->root, title, true, name, made));
    return write_wiki_file(lock, dir.fd, name, page_path, content, size);
}

// Room for "Rename <title> to <new_title>" with both titles whole.
enum { ROLLBACK_MESSAGE_SIZE = 300, RENAME_MESSAGE_SIZE = 2 * REL_PATH_SIZE + 16 };

const page_checks k_save_checks = {"Invalid handle", "Invalid title", true, true, true, false, true};
const page_checks k_delete_checks = {"Invalid parameters to lorvan_delete_page",
                                     "Invalid parameters to lorvan_delete_page", true, true, true, false, false};
const page_checks k_rollback_checks = {"Invalid parameters to lorvan_rollback",
                                       "Invalid parameters to lorvan_rollback", true, true, true, false, true};

const page_checks k_rename_checks = {"Invalid handle", "Invalid title", true, true, true, false, false};

} // namespace

namespace {

// Opens the repository's folder of temporary files, made when missing (0777
// less the umask, as git makes its own), without following a link.
int open_temp_folder(const change_lock &lock)
{
    fd_guard repository(open(lock.git_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (repository.fd < 0)
        return -1;
    int fd = openat(repository.fd, temp_folder_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && (mkdirat(repository.fd, temp_folder_name, 0777) == 0 || errno == EEXIST))
        fd = openat(repository.fd, temp_folder_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd;
}

bool on_one_file_system(int a, int b)
{
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev;
}

// Writes the bytes to a new temporary file in `at`, flushes it to disk and
// renames it to `name` in `dir`. Returns how that went; `crossed` is set,
// with nothing changed, when the rename would cross file systems.
enum class write_result { done, cannot_open, cannot_write };
write_result write_and_rename(int at, int dir, const char *name, const struct stat *old, const void *content,
                             size_t size, bool *crossed)
{
    char temp_name[64];
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        snprintf(temp_name, sizeof temp_name, ".lorvan-%ld-%u.tmp", static_cast<long>(getpid()),
                 s_temp_counter.fetch_add(1));
        // 0666 less the umask, like any newly created file.
        fd = openat(at, temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST && errno != EINTR)
            break;
    }
    if (fd < 0)
        return write_result::cannot_open;
    if (old != nullptr && S_ISREG(old->st_mode))
        fchmod(fd, old->st_mode & 07777);

    const char *p = static_cast<const char *>(content);
    size_t left = size;
    bool ok = true;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // On disk before it replaces the old bytes: a page is a person's work.
    if (ok && fsync(fd) != 0)
        ok = false;
    if (close(fd) != 0)
        ok = false;
    if (!ok) {
        unlinkat(at, temp_name, 0);
        return write_result::cannot_write;
    }
    if (renameat(at, temp_name, dir, name) != 0) {
        *crossed = errno == EXDEV;
        // A name the file system cannot hold, or a directory in the way: the
        // file itself cannot be created.
        bool cannot_create = errno == ENAMETOOLONG || errno == EISDIR || errno == ENOTDIR;
        unlinkat(at, temp_name, 0);
        return cannot_create ? write_result::cannot_open : write_result::cannot_write;
    }
    return write_result::done;
}

} // namespace

// The temporary file is written in the repository's folder of temporary
// files, where nothing else lives, so the sweep for a killed writer's
// leftovers reads only them, however many files the page's folder holds. A
// temporary file is only ever made while the change lock is held, so one
// found while holding it was left by a writer that died part-way. When that
// folder cannot be made or lies on another file system than the page (a
// rename cannot cross it), the page's own folder serves instead.
int write_wiki_file(const change_lock &lock, int dir, const char *name, const char *shown_path, const void *content,
                    size_t size)
{
    struct stat old;
    bool replacing = dir >= 0 && fstatat(dir, name, &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (dir < 0 || (replacing && (S_ISDIR(old.st_mode) || S_ISLNK(old.st_mode)))) {
        set_error("Failed to open file for writing: %s", shown_path);
        return -1;
    }
    fd_guard temps(open_temp_folder(lock));
    int at = temps.fd >= 0 && on_one_file_system(temps.fd, dir) ? temps.fd : dir;
    if (lock.held)
        remove_stale_temp_files(at);
    bool crossed = false;
    write_result result = write_and_rename(at, dir, name, replacing ? &old : nullptr, content, size, &crossed);
    // One file system to stat can still be two mounts (a bind mount).
    if (result != write_result::done && crossed && at != dir) {
        if (lock.held)
            remove_stale_temp_files(dir);
        result = write_and_rename(dir, dir, name, replacing ? &old : nullptr, content, size, &crossed);
    }
    if (result == write_result::cannot_open)
        set_error("Failed to open file for writing: %s", shown_path);
    else if (result == write_result::cannot_write)
        set_error("Failed to write content to: %s", shown_path);
    return result == write_result::done ? 0 : -1;
}

int add_and_commit(lorvan_handle *handle, const char *relative_path, const char *message, const char *author)
{
    const char *add[] = {"add", relative_path, nullptr};
    if (run_git(handle->root, add, nullptr) != 0)
        return -1;
    return run_commit(handle, message, author, {relative_path});
}

const char *message_or_default(const char *message, char (&buffer)[DEFAULT_MESSAGE_SIZE], const char *verb,
                               const char *name)
{
    if (!is_empty(message))
        return message;
    snprintf(buffer, sizeof buffer, "%s %s", verb, name);
    return buffer;
}

void format_author(const char *author, char (&out)[AUTHOR_SIZE])
{
    if (is_empty(author))
        snprintf(out, sizeof out, "%s <%s>", LORVAN_DEFAULT_COMMITTER_NAME,
                 LORVAN_DEFAULT_COMMITTER_EMAIL);
    else if (strchr(author, '<') != nullptr && strchr(author, '>') != nullptr)
        snprintf(out, sizeof out, "%s", author);
    else
        snprintf(out, sizeof out, "%s <%s@%s>", author, author, LORVAN_AUTHOR_MAIL_DOMAIN);
}

int run_commit(lorvan_handle *handle, const char *message, const char *author, const std::vector<const char *> &paths)
{
    char author_value[AUTHOR_SIZE];
    format_author(author, author_value);
    std::vector<const char *> commit = {"commit", "-m", message, "--author", author_value};
    if (!paths.empty())
        commit.push_back("--");
    commit.insert(commit.end(), paths.begin(), paths.end());
    commit.push_back(nullptr);
    if (run_git(handle->root, commit.data(), nullptr) == 0) {
        clear_error();
        return 0;
    }
    // git's refusal is prose, translated and worded by circumstance
    // (untracked files, a hook), so ask git whether anything is staged: when
    // nothing is, the change is already what HEAD holds.
    char commit_message[LAST_ERROR_SIZE];
    snprintf(commit_message, sizeof commit_message, "%s", lorvan_last_error());
    std::vector<const char *> staged = {"diff", "--cached", "--quiet", "--"};
    staged.insert(staged.end(), paths.begin(), paths.end());
    staged.push_back(nullptr);
    if (run_git(handle->root, staged.data(), nullptr) == 0) {
        clear_error();
        return 0;
    }
    set_error("%s", commit_message);
    return -1;
}

namespace {

// A save, checked first against the text its caller read when `check`.
int save_page(lorvan_handle *handle, const char *title, const char *content, bool check, const char *expected,
              const char *author, const char *message)
{
    clear_error();
    page_paths paths;
    if (!check_page_request(k_save_checks, handle, title, {}, &paths))
        return -1;
    change_lock lock(handle);
    if (check) {
        int same = page_text_is(handle, title, expected);
        if (same != 1) {
            set_error(same == 0 ? "Page changed: %s" : "Failed to read page: %s", title);
            return -1;
        }
    }
    if (content == nullptr)
        content = "";
    kept_file before;
    if (!keep_file(handle, k_pages_folder, title, k_page_suffix, paths.relative, &before))
        return -1;
    if (write_page_file(handle, lock, title, paths.absolute, content, strlen(content), &before.made_directories) != 0) {
        // The write itself changed nothing.
        remove_empty_directories(handle->root, k_pages_folder, title, before.made_directories);
        return -1;
    }

    char default_message[DEFAULT_MESSAGE_SIZE];
    if (add_and_commit(handle, paths.relative, message_or_default(message, default_message, "Update", title),
                       author) != 0) {
        put_back(handle, lock, before);
        return -1;
    }
    return 0;
}

} // namespace

extern "C" int lorvan_save_page(lorvan_handle *handle, const char *title, const char *content,
                                const char *author, const char *message)
{
    return save_page(handle, title, content, false, nullptr, author, message);
}

extern "C" int lorvan_save_page_if(lorvan_handle *handle, const char *title, const char *content,
                                   const char *expected, const char *author, const char *message)
{
    return save_page(handle, title, content, true, expected, author, message);
}

extern "C" int lorvan_delete_page(lorvan_handle *handle, const char *title, const char *author,
                                  const char *message)
{
    clear_error();
    page_paths paths;
    if (!check_page_request(k_delete_checks, handle, title, {}, &paths))
        return -1;
    change_lock lock(handle);
    // The page's directory, reached without following a link; a page file
    // that is a link is refused like a link on the way to it.
    char name[REL_PATH_SIZE];
    fd_guard dir(open_page_directory(handle->root, title, false, name));
    struct stat st;
    bool missing = dir.fd < 0 ? errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG
                              : fstatat(dir.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0;
    if (dir.fd < 0 ? !missing : !missing && S_ISLNK(st.st_mode)) {
        set_error("Failed to remove page file: %s", paths.absolute);
        return -1;
    }
    kept_file before;
    if (!keep_file(handle, k_pages_folder, title, k_page_suffix, paths.relative, &before))
        return -1;
    // A page git does not track is no failure; any other failure of "rm"
    // is, or the commit step would find nothing staged and report done.
    const char *rm[] = {"rm", "-f", "--ignore-unmatch", paths.relative, nullptr};
    if (run_git(handle->root, rm, nullptr) != 0) {
        put_back(handle, lock, before);
        return -1;
    }
    if (dir.fd >= 0)
        unlinkat(dir.fd, name, 0); // a page file git never tracked

    char default_message[DEFAULT_MESSAGE_SIZE];
    if (run_commit(handle, message_or_default(message, default_message, "Delete", title), author,
                   {paths.relative}) != 0) {
        put_back(handle, lock, before);
        return -1;
    }
    return 0;
}

namespace {

// A whole object name reads as its first seven digits in a summary, as
// git's own short form; any other revision (HEAD~1, a tag) as given.
int summary_revision_length(const char *revision)
{
    size_t length = strlen(revision);
    return length > 7 && strspn(revision, "0123456789abcdef") == length ? 7 : static_cast<int>(length);
}

} // namespace

extern "C" int lorvan_rollback(lorvan_handle *handle, const char *title, const char *revision,
                               const char *author)
{
    clear_error();
    page_paths paths;
    char object_name[OBJECT_NAME_SIZE];
    if (!check_page_request(k_rollback_checks, handle, title, {revision}, &paths))
        return -1;
    if (snprintf(object_name, sizeof object_name, "%s:%s", revision, paths.relative) >=
        static_cast<int>(sizeof object_name)) {
        set_error("Invalid parameters to lorvan_rollback");
        return -1;
    }
    change_lock lock(handle);
    struct stat existing;
    bool restoring = lstat(paths.absolute, &existing) != 0;
    // The old text is written like a save's, never in place, so a reader
    // never sees it half-written and a crash never leaves it torn.
    // Under the name the page had then, should it have been renamed since.
    char *old_text = nullptr;
    size_t old_size = 0;
    if (show_page_at(handle, paths.relative, revision, object_name, &old_text, &old_size) != 0) {
        free(old_text);
        return -1;
    }
    kept_file before;
    if (!keep_file(handle, k_pages_folder, title, k_page_suffix, paths.relative, &before)) {
        free(old_text);
        return -1;
    }
    int written = write_page_file(handle, lock, title, paths.absolute, old_text != nullptr ? old_text : "", old_size,
                                  &before.made_directories);
    free(old_text);
    if (written != 0) {
        // The write itself changed nothing.
        remove_empty_directories(handle->root, k_pages_folder, title, before.made_directories);
        return -1;
    }

    char message[ROLLBACK_MESSAGE_SIZE];
    if (restoring)
        snprintf(message, sizeof message, "Restore %s", title);
    else
        snprintf(message, sizeof message, "Rollback %s to %.*s", title, summary_revision_length(revision), revision);
    if (add_and_commit(handle, paths.relative, message, author) != 0) {
        put_back(handle, lock, before);
        return -1;
    }
    return 0;
}

namespace {

int rename_page(lorvan_handle *handle, const char *title, const char *new_title, const char *author,
                const char *message, bool update_links)
{
    page_paths from, to;
    if (!check_page_request(k_rename_checks, handle, title, {}, &from) ||
        !check_page_request(k_save_checks, handle, new_title, {}, &to))
        return -1;
    change_lock lock(handle);
    // Both ends are reached without following a link, as a save and a
    // delete reach them.
    char name[REL_PATH_SIZE];
    fd_guard dir(open_page_directory(handle->root, title, false, name));
    struct stat st;
    if (dir.fd < 0 || fstatat(dir.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        bool missing = errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG;
        set_error(missing ? "Page not found: %s" : "Failed to rename page file: %s", missing ? title : from.absolute);
        return -1;
    }
    if (S_ISLNK(st.st_mode)) {
        set_error("Failed to rename page file: %s", from.absolute);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        set_error("Page not found: %s", title);
        return -1;
    }
    if (strcmp(from.relative, to.relative) == 0) {
        set_error("Page exists: %s", new_title);
        return -1;
    }

    // git's mv needs the new page's directory; those made here go again
    // when the move does not happen, so a refusal leaves nothing behind.
    int made = 0;
    char new_name[REL_PATH_SIZE];
    fd_guard new_dir(open_page_directory(handle->root, new_title, true, new_name, &made));
    bool exists = new_dir.fd >= 0 && fstatat(new_dir.fd, new_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (new_dir.fd < 0 || exists) {
        remove_empty_directories(handle->root, k_pages_folder, new_title, made);
        if (exists)
            set_error("Page exists: %s", new_title);
        else
            set_error("Failed to rename page file: %s", to.absolute);
        return -1;
    }
    // A failure from here on puts back every page the rename wrote and the
    // page itself (git's mv can move the file and then fail to write its
    // index, on a full disk).
    rewritten_pages rewritten;
    auto undo = [&] {
        for (const auto &page : rewritten)
            put_back(handle, lock, page->before);
        move_back(handle, title, from.relative, new_title, to.relative, made);
    };
    const char *mv[] = {"mv", from.relative, to.relative, nullptr};
    if (run_git(handle->root, mv, nullptr) != 0) {
        undo();
        return -1;
    }
    remove_empty_directories(handle->root, k_pages_folder, title, REL_PATH_SIZE);
    // In the same commit, so the wiki never holds a link to a page gone.
    if (update_links && rewrite_links_to(handle, lock, title, new_title, &rewritten) != 0) {
        undo();
        return -1;
    }

    char default_message[RENAME_MESSAGE_SIZE];
    if (is_empty(message)) {
        snprintf(default_message, sizeof default_message, "Rename %s to %s", title, new_title);
        message = default_message;
    }
    // Everything staged: the moved file as the index held it, so edits not
    // yet committed travel with the file and stay uncommitted.
    if (run_commit(handle, message, author, {}) != 0) {
        undo();
        return -1;
    }
    return 0;
}

} // namespace

extern "C" int lorvan_rename_page(lorvan_handle *handle, const char *title, const char *new_title,
                                  const char *author, const char *message)
{
    clear_error();
    return rename_page(handle, title, new_title, author, message, false);
}

extern "C" int lorvan_rename_page_and_links(lorvan_handle *handle, const char *title, const char *new_title,
                                            const char *author, const char *message)
{
    clear_error();
    return rename_page(handle, title, new_title, author, message, true);
}

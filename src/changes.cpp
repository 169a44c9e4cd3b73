// Page changes: saving, deleting and rolling back, each ending in one commit.
#include "internal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<unsigned> s_temp_counter{0};

// Holds the wiki's change lock for one change, from the page file to the
// commit. Without it, two writers of one wiki (processes or handles) can
// interleave: one writer's commit takes the other's staged text, and the
// first text is reported saved yet never reaches the history. When the lock
// file cannot be opened the change goes on unlocked; git then decides.
struct change_lock {
    int fd;
    explicit change_lock(const lorvan_handle *handle)
    {
        char path[ROOT_SIZE + 32];
        snprintf(path, sizeof path, "%s/.git/lorvan.lock", handle->root);
        fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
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

// Writes the new page text to a hidden temporary file beside the page and
// renames it over the page, so a failure part-way never destroys the old
// text. The temporary name never ends in ".wiki", so no listing shows it.
// Returns 0, or -1 with the message written.
int write_page_file(const char *page_path, const char *content)
{
    char directory[ABS_PATH_SIZE];
    snprintf(directory, sizeof directory, "%s", page_path);
    char *last_slash = strrchr(directory, '/');
    if (last_slash != nullptr)
        *last_slash = '\0';
    mkdir_p(directory);

    struct stat old;
    bool replacing = stat(page_path, &old) == 0;
    if (replacing && S_ISDIR(old.st_mode)) {
        set_error("Failed to open file for writing: %s", page_path);
        return -1;
    }

    char temp_path[ABS_PATH_SIZE + 64];
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        snprintf(temp_path, sizeof temp_path, "%s/.lorvan-%ld-%u.tmp", directory,
                 static_cast<long>(getpid()), s_temp_counter.fetch_add(1));
        // 0666 less the umask, like any newly created file.
        fd = open(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST && errno != EINTR)
            break;
    }
    if (fd < 0) {
        set_error("Failed to open file for writing: %s", page_path);
        return -1;
    }
    if (replacing && S_ISREG(old.st_mode))
        fchmod(fd, old.st_mode & 07777);

    size_t left = strlen(content);
    const char *p = content;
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
    if (close(fd) != 0)
        ok = false;
    if (!ok) {
        unlink(temp_path);
        set_error("Failed to write content to: %s", page_path);
        return -1;
    }
    if (rename(temp_path, page_path) != 0) {
        // A name the file system cannot hold, or a directory in the way: the
        // page file itself cannot be created.
        bool cannot_create = errno == ENAMETOOLONG || errno == EISDIR || errno == ENOTDIR;
        unlink(temp_path);
        set_error(cannot_create ? "Failed to open file for writing: %s" : "Failed to write content to: %s",
                  page_path);
        return -1;
    }
    return 0;
}

// The default commit message, "<verb> <title>" with the title as given
// (backslashes kept), cut to its buffer: a shorter message loses no data.
enum { DEFAULT_MESSAGE_SIZE = 256, ROLLBACK_MESSAGE_SIZE = 300 };

const char *message_or_default(const char *message, char (&buffer)[DEFAULT_MESSAGE_SIZE], const char *verb,
                               const char *title)
{
    if (!is_empty(message))
        return message;
    snprintf(buffer, sizeof buffer, "%s %s", verb, title);
    return buffer;
}

const page_checks k_save_checks = {"Invalid handle", "Invalid title", true, true, true, false};
const page_checks k_delete_checks = {"Invalid parameters to lorvan_delete_page",
                                     "Invalid parameters to lorvan_delete_page", true, true, true, false};
const page_checks k_rollback_checks = {"Invalid parameters to lorvan_rollback",
                                       "Invalid parameters to lorvan_rollback", true, false, true, false};

} // namespace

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

int run_commit(lorvan_handle *handle, const char *message, const char *author)
{
    char author_value[AUTHOR_SIZE];
    format_author(author, author_value);
    const char *commit[] = {"commit", "-m", message, "--author", author_value, nullptr};
    if (run_git(handle->root, commit, nullptr) == 0)
        return 0;
    // git's refusal is prose, translated and worded by circumstance
    // (untracked files, a hook), so ask git whether anything is staged: when
    // nothing is, the change is already what HEAD holds.
    char commit_message[2048];
    snprintf(commit_message, sizeof commit_message, "%s", lorvan_last_error());
    const char *staged[] = {"diff", "--cached", "--quiet", nullptr};
    if (run_git(handle->root, staged, nullptr) == 0) {
        clear_error();
        return 0;
    }
    set_error("%s", commit_message);
    return -1;
}

extern "C" int lorvan_save_page(lorvan_handle *handle, const char *title, const char *content,
                                const char *author, const char *message)
{
    clear_error();
    page_paths paths;
    if (!check_page_request(k_save_checks, handle, title, {}, &paths))
        return -1;
    change_lock lock(handle);
    if (write_page_file(paths.absolute, content != nullptr ? content : "") != 0)
        return -1;

    const char *add[] = {"add", paths.relative, nullptr};
    if (run_git(handle->root, add, nullptr) != 0)
        return -1;

    char default_message[DEFAULT_MESSAGE_SIZE];
    return run_commit(handle, message_or_default(message, default_message, "Update", title), author);
}

extern "C" int lorvan_delete_page(lorvan_handle *handle, const char *title, const char *author,
                                  const char *message)
{
    clear_error();
    page_paths paths;
    if (!check_page_request(k_delete_checks, handle, title, {}, &paths))
        return -1;
    change_lock lock(handle);
    // A page git does not track is no failure; any other failure of "rm"
    // is, or the commit step would find nothing staged and report done.
    const char *rm[] = {"rm", "-f", "--ignore-unmatch", paths.relative, nullptr};
    if (run_git(handle->root, rm, nullptr) != 0)
        return -1;
    remove(paths.absolute); // a page file git never tracked

    char default_message[DEFAULT_MESSAGE_SIZE];
    return run_commit(handle, message_or_default(message, default_message, "Delete", title), author);
}

extern "C" int lorvan_rollback(lorvan_handle *handle, const char *title, const char *revision,
                               const char *author)
{
    clear_error();
    page_paths paths;
    if (!check_page_request(k_rollback_checks, handle, title, {revision}, &paths))
        return -1;
    change_lock lock(handle);
    const char *checkout[] = {"checkout", revision, "--", paths.relative, nullptr};
    if (run_git(handle->root, checkout, nullptr) != 0)
        return -1;

    char message[ROLLBACK_MESSAGE_SIZE];
    snprintf(message, sizeof message, "Rollback %s to %s", title, revision);
    return run_commit(handle, message, author);
}

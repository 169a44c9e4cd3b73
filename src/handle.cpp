// Opening and closing a wiki.
#include "internal.h"
#include "shared/wiki_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether snprintf's result says the whole text fit a buffer of `size` bytes.
bool fits(int written, size_t size)
{
    return written >= 0 && static_cast<size_t>(written) < size;
}

// The repository a ".git" file names, git's form for a work tree whose
// repository lives elsewhere: "gitdir: <path>", a relative path taken from
// the root. False when the file is not of that form or the path does not
// fit; git then refuses the file itself.
bool read_git_file(const char *path, const char *root, char (&out)[GIT_DIR_SIZE])
{
    fd_guard file(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd < 0)
        return false;
    char text[GIT_DIR_SIZE];
    ssize_t got;
    do
        got = read(file.fd, text, sizeof text);
    while (got < 0 && errno == EINTR);
    if (got <= 0)
        return false;
    std::string_view content(text, static_cast<size_t>(got));
    if (!content.starts_with("gitdir: "))
        return false;
    content.remove_prefix(sizeof "gitdir: " - 1);
    content = content.substr(0, content.find_first_of("\r\n"));
    if (content.empty())
        return false;
    int length = static_cast<int>(content.size());
    int written = content[0] == '/' ? snprintf(out, sizeof out, "%.*s", length, content.data())
                                    : snprintf(out, sizeof out, "%s/%.*s", root, length, content.data());
    return fits(written, sizeof out);
}

} // namespace

namespace {

// The locks this process holds, so a child made by fork() can let go of
// its copies. A flock() lock belongs to the open file, which the child
// shares: left open there, the parent's lock would last as long as the
// child, and the child's own first change would wait on it for ever.
// Guarded by s_held_mutex, which fork() takes in turn, so a lock is never
// half-opened while a child is made.
pthread_mutex_t s_held_mutex = PTHREAD_MUTEX_INITIALIZER;
change_lock *s_held_locks = nullptr;

void before_fork()
{
    pthread_mutex_lock(&s_held_mutex);
}

void after_fork_in_parent()
{
    pthread_mutex_unlock(&s_held_mutex);
}

// Closes the child's copies without unlocking: LOCK_UN here would release
// the lock the parent still holds. The records belong to the parent's
// threads, which the child does not have; they are forgotten.
void after_fork_in_child()
{
    for (change_lock *lock = s_held_locks; lock != nullptr; lock = lock->next_held)
        close(lock->fd);
    s_held_locks = nullptr;
    pthread_mutex_unlock(&s_held_mutex);
}

pthread_once_t s_fork_handlers_once = PTHREAD_ONCE_INIT;

void register_fork_handlers()
{
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

// Whether a "config -z --list" output (entries "key\nvalue", each ended by
// a NUL; git prints section and key names in lower case) gives `key` once,
// with `value`. A key set twice is rewritten, which git refuses as it
// always has.
bool holds_only(std::string_view entries, std::string_view key, std::string_view value)
{
    int found = 0;
    bool right = false;
    while (!entries.empty()) {
        size_t end = entries.find('\0');
        std::string_view entry = entries.substr(0, end);
        entries.remove_prefix(end == std::string_view::npos ? entries.size() : end + 1);
        size_t newline = entry.find('\n');
        if (entry.substr(0, newline) != key)
            continue;
        found++;
        right = newline != std::string_view::npos && entry.substr(newline + 1) == value;
    }
    return found == 1 && right;
}

} // namespace

change_lock::change_lock(const lorvan_handle *handle, const char *name) : git_dir(handle->git_dir)
{
    pthread_once(&s_fork_handlers_once, register_fork_handlers);
    char path[GIT_DIR_SIZE + 32];
    snprintf(path, sizeof path, "%s/%s", handle->git_dir, name);
    pthread_mutex_lock(&s_held_mutex);
    fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        next_held = s_held_locks;
        if (next_held != nullptr)
            next_held->previous_held = this;
        s_held_locks = this;
    }
    pthread_mutex_unlock(&s_held_mutex);
    if (fd < 0)
        return;
    int result;
    while ((result = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    held = result == 0;
}

change_lock::~change_lock()
{
    if (fd < 0)
        return;
    // Released before the close, so a child that still has a copy of the
    // descriptor (one made by fork() before its handlers ran) holds nothing.
    if (held)
        flock(fd, LOCK_UN);
    pthread_mutex_lock(&s_held_mutex);
    if (previous_held != nullptr)
        previous_held->next_held = next_held;
    else
        s_held_locks = next_held;
    if (next_held != nullptr)
        next_held->previous_held = previous_held;
    close(fd);
    pthread_mutex_unlock(&s_held_mutex);
}

bool normalize_root(const char *wiki_root, char (&out)[ROOT_SIZE])
{
    size_t len = strlen(wiki_root);
    while (len > 0 && is_separator(wiki_root[len - 1]))
        len--;
    // A root of separators alone is the root directory, never the empty
    // text (which git would take as the current directory). A longer root
    // is refused rather than cut, which would open another directory.
    if (len == 0) {
        if (wiki_root[0] == '\0')
            return false;
        out[0] = '/';
        out[1] = '\0';
        return true;
    }
    if (len >= ROOT_SIZE)
        return false;
    memcpy(out, wiki_root, len);
    out[len] = '\0';
    return true;
}

char *replace_slot(char **slot, char *text)
{
    free(*slot);
    *slot = text;
    return text;
}

extern "C" const char *lorvan_version(void)
{
    return LORVAN_VERSION_STRING;
}

extern "C" lorvan_handle *lorvan_open(const char *wiki_root)
{
    clear_error();
    if (wiki_root == nullptr || wiki_root[0] == '\0') {
        set_error("Invalid wiki_root parameter");
        return nullptr;
    }
    char root[sizeof lorvan_handle::root];
    if (!normalize_root(wiki_root, root)) {
        set_error("Invalid wiki_root parameter");
        return nullptr;
    }

    auto handle = static_cast<lorvan_handle *>(lv_realloc(nullptr, sizeof(lorvan_handle)));
    if (handle == nullptr) {
        set_error("Memory allocation failed");
        return nullptr;
    }
    memset(handle, 0, sizeof *handle);
    memcpy(handle->root, root, sizeof root);

    // Room for the longest root and "/pages", "/meta" or "/.git".
    enum { LAYOUT_PATH_SIZE = 1100 };
    char path[LAYOUT_PATH_SIZE];
    mkdir_p(handle->root);
    snprintf(path, sizeof path, "%s/pages", handle->root);
    mkdir_p(path);
    snprintf(path, sizeof path, "%s/meta", handle->root);
    mkdir_p(path);
    snprintf(path, sizeof path, "%s/.git", handle->root);
    // A .git that is a link would send every commit into another
    // repository; it is refused like every other link in the wiki.
    struct stat st;
    bool found = lstat(path, &st) == 0;
    if (found && S_ISLNK(st.st_mode)) {
        set_error("Refusing a .git that is a symbolic link: %s", path);
        free(handle);
        return nullptr;
    }
    // A new wiki's .git is made first, for the lock to live in: "init"
    // fills the empty directory.
    if (!found && errno == ENOENT && mkdir(path, 0777) == 0)
        found = lstat(path, &st) == 0;
    bool directory = found && S_ISDIR(st.st_mode);
    if (!(found && S_ISREG(st.st_mode) && read_git_file(path, handle->root, handle->git_dir)))
        snprintf(handle->git_dir, sizeof handle->git_dir, "%s", path);

    // Hosts that open one wiki at once take turns: git's runs on the
    // repository's configuration fail while another holds its lock.
    change_lock lock(handle, open_lock_name);
    char head[GIT_DIR_SIZE + 8];
    bool has_head = fits(snprintf(head, sizeof head, "%s/HEAD", handle->git_dir), sizeof head) &&
                    lstat(head, &st) == 0;
    if (!directory || !has_head) {
        const char *init[] = {"init", nullptr};
        if (run_git(handle->root, init, nullptr) != 0) {
            free(handle);
            return nullptr;
        }
    }

    // Each open restores them, writing only those the repository's own
    // configuration does not hold already: a wiki whose settings are right
    // opens with one git run and no write, so one the user may only read
    // opens without git's warning about its config lock. A failed run keeps
    // its message beside the valid handle.
    static const char *const settings[][2] = {
        {"user.name", LORVAN_DEFAULT_COMMITTER_NAME},
        {"user.email", LORVAN_DEFAULT_COMMITTER_EMAIL},
        {"commit.gpgsign", "false"},
        {"core.autocrlf", "false"},
        {"core.quotepath", "false"},
    };
    const char *list[] = {"config", "--local", "-z", "--list", nullptr};
    char *listed = nullptr;
    size_t listed_len = 0;
    if (run_git(handle->root, list, &listed, &listed_len) != 0) {
        free(listed);
        listed = nullptr;
        listed_len = 0;
    }
    std::string_view entries(listed != nullptr ? listed : "", listed_len);
    for (const auto &setting : settings) {
        if (holds_only(entries, setting[0], setting[1]))
            continue;
        const char *config[] = {"config", setting[0], setting[1], nullptr};
        run_git(handle->root, config, nullptr);
    }
    free(listed);
    return handle;
}

extern "C" void lorvan_close(lorvan_handle *handle)
{
    if (handle == nullptr)
        return;
    free(handle->page_text);
    free(handle->history_json);
    free(handle->revision_text);
    free(handle->diff_text);
    free(handle->pages_json);
    free(handle->recent_json);
    free(handle->file_data);
    free(handle->files_json);
    free(handle);
}

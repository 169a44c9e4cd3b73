// Putting a page or file back after a change that failed part-way, so the
// refused text neither shows to readers nor rides along in the next commit.
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Keeps the last-error text as it is now, and puts it back at the end of
// the scope.
struct kept_message {
    char text[LAST_ERROR_SIZE];
    kept_message() { snprintf(text, sizeof text, "%s", lorvan_last_error()); }
    ~kept_message() { set_error("%s", text); }
    kept_message(const kept_message &) = delete;
    kept_message &operator=(const kept_message &) = delete;
};

} // namespace

kept_file::~kept_file()
{
    free(bytes);
}

bool keep_file(const lorvan_handle *handle, const char *folder, const char *name, const char *suffix,
               const char *relative, kept_file *kept)
{
    kept->folder = folder;
    kept->name = name;
    kept->suffix = suffix;
    kept->relative = relative;
    char leaf[REL_PATH_SIZE];
    fd_guard dir(open_wiki_directory(handle->root, folder, name, suffix, false, leaf));
    fd_guard file(dir.fd < 0 ? -1 : openat(dir.fd, leaf, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0) {
        bool missing = errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG;
        kept->state = missing ? kept_file::absent : kept_file::unknown;
        return true;
    }
    // A link, a folder or a FIFO is no file the change writes; it refuses it.
    if (!S_ISREG(st.st_mode)) {
        kept->state = kept_file::unknown;
        return true;
    }
    size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    kept->bytes = static_cast<char *>(lv_realloc(nullptr, size + 1));
    if (kept->bytes == nullptr) {
        set_error("out of memory");
        return false;
    }
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(file.fd, kept->bytes + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    kept->size = got;
    kept->mode = st.st_mode & 07777;
    kept->state = kept_file::regular;
    return true;
}

void put_back(const lorvan_handle *handle, const change_lock &lock, const kept_file &kept)
{
    // The change's own message is what the caller reads, whatever the
    // steps below leave.
    kept_message message;
    char leaf[REL_PATH_SIZE];
    if (kept.state == kept_file::regular) {
        fd_guard dir(open_wiki_directory(handle->root, kept.folder, kept.name, kept.suffix, true, leaf));
        if (write_wiki_file(lock, dir.fd, leaf, "", kept.bytes, kept.size) == 0)
            fchmodat(dir.fd, leaf, kept.mode, 0);
    } else if (kept.state == kept_file::absent) {
        fd_guard dir(open_wiki_directory(handle->root, kept.folder, kept.name, kept.suffix, false, leaf));
        struct stat st;
        if (dir.fd >= 0 && fstatat(dir.fd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            unlinkat(dir.fd, leaf, 0);
        remove_empty_directories(handle->root, kept.folder, kept.name, kept.made_directories);
    }
    // The index entry as HEAD has it: none for a path HEAD does not hold.
    const char *reset[] = {"reset", "-q", "--", kept.relative, nullptr};
    run_git(handle->root, reset, nullptr);
}

void move_back(const lorvan_handle *handle, const char *title, const char *relative, const char *new_title,
               const char *new_relative, int made_directories)
{
    kept_message message;
    char leaf[REL_PATH_SIZE], new_leaf[REL_PATH_SIZE];
    fd_guard dir(open_page_directory(handle->root, title, true, leaf));
    fd_guard new_dir(open_page_directory(handle->root, new_title, false, new_leaf));
    struct stat st;
    // The moved file itself goes back, never over a file that came since.
    if (dir.fd >= 0 && new_dir.fd >= 0 && fstatat(dir.fd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        renameat(new_dir.fd, new_leaf, dir.fd, leaf);
    remove_empty_directories(handle->root, k_pages_folder, new_title, made_directories);
    const char *reset[] = {"reset", "-q", "--", relative, new_relative, nullptr};
    run_git(handle->root, reset, nullptr);
}

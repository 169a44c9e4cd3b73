// Page reading: the current text, a past revision, a diff.
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const page_checks k_page_checks = {"Invalid parameters to lorvan_get_page",
                                   "Invalid parameters to lorvan_get_page", true, true, false, false, false};
// A revision or diff only names objects inside the repository, so a ".."
// component cannot reach outside it.
const page_checks k_revision_checks = {"Invalid parameters to lorvan_get_revision",
                                       "Invalid parameters to lorvan_get_revision", false, false, true, false, false};
const page_checks k_diff_checks = {"Invalid parameters to lorvan_get_diff",
                                   "Invalid parameters to lorvan_get_diff", false, false, true, true, false};

} // namespace

namespace {

// Opens the page's file for reading, walked without following links, so a
// link under pages/ never leads outside the wiki. Non-blocking, so a FIFO
// at the page path cannot hang the call; only a regular file is a page.
// Returns the descriptor, or -1 with *missing telling a page that is not
// there from one that cannot be read (no descriptor left, a permission, a
// link).
int open_page_file(const lorvan_handle *handle, const char *title, struct stat *st, bool *missing)
{
    char name[REL_PATH_SIZE];
    fd_guard dir(open_page_directory(handle->root, title, false, name));
    fd_guard file(dir.fd < 0 ? -1 : openat(dir.fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd < 0 || fstat(file.fd, st) != 0) {
        *missing = errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG;
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        *missing = true;
        return -1;
    }
    return file.release();
}

// Reads up to `size` bytes; the count read (fewer when the file shrank
// since it was opened), or -1 on an I/O error.
ssize_t read_up_to(int fd, char *out, size_t size)
{
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, out + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

} // namespace

int page_text_is(const lorvan_handle *handle, const char *title, const char *expected)
{
    struct stat st;
    bool missing = false;
    fd_guard file(open_page_file(handle, title, &st, &missing));
    if (file.fd < 0)
        return missing ? expected == nullptr : -1;
    if (expected == nullptr)
        return 0;
    size_t size = strlen(expected);
    if (st.st_size < 0 || static_cast<size_t>(st.st_size) != size)
        return 0;
    // Read to its end: a file that grew since its stat is another text.
    char block[65536];
    size_t compared = 0;
    for (;;) {
        ssize_t n = read(file.fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            return compared == size;
        size_t got = static_cast<size_t>(n);
        if (got > size - compared || memcmp(block, expected + compared, got) != 0)
            return 0;
        compared += got;
    }
}

extern "C" const char *lorvan_get_page(lorvan_handle *handle, const char *title)
{
    clear_error();
    page_paths paths;
    if (!check_page_request(k_page_checks, handle, title, {}, &paths))
        return nullptr;
    struct stat st;
    bool missing = false;
    fd_guard file(open_page_file(handle, title, &st, &missing));
    if (file.fd < 0) {
        // Only a page that is not there is "not found"; running out of
        // descriptors, a permission or a link is a failure to read it.
        set_error(missing ? "Page not found: %s" : "Failed to read page: %s", title);
        return nullptr;
    }
    size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;

    char *text = replace_slot(&handle->page_text, static_cast<char *>(lv_realloc(nullptr, size + 1)));
    if (text == nullptr) {
        set_error("Out of memory reading page");
        return nullptr;
    }
    ssize_t got = read_up_to(file.fd, text, size);
    if (got < 0) {
        // An I/O error is not a shorter page.
        replace_slot(&handle->page_text, nullptr);
        set_error("Failed to read page: %s", title);
        return nullptr;
    }
    text[got] = '\0';
    return text;
}

extern "C" const char *lorvan_get_revision(lorvan_handle *handle, const char *title,
                                           const char *revision)
{
    clear_error();
    page_paths paths;
    char object_name[OBJECT_NAME_SIZE];
    if (!check_page_request(k_revision_checks, handle, title, {revision}, &paths))
        return nullptr;
    if (snprintf(object_name, sizeof object_name, "%s:%s", revision, paths.relative) >=
        static_cast<int>(sizeof object_name)) {
        set_error("%s", k_revision_checks.message);
        return nullptr;
    }
    const char *args[] = {"show", object_name, nullptr};
    char *captured = nullptr;
    if (run_git(handle->root, args, &captured) != 0) {
        free(captured);
        return nullptr;
    }
    // Only a successful run replaces the slot; nothing has left a message.
    const char *text = replace_slot(&handle->revision_text, captured);
    return text != nullptr ? text : "";
}

extern "C" const char *lorvan_get_diff(lorvan_handle *handle, const char *title,
                                       const char *from_rev, const char *to_rev)
{
    clear_error();
    page_paths paths;
    if (!check_page_request(k_diff_checks, handle, title, {from_rev, to_rev}, &paths))
        return "";
    const char *args[] = {"diff", from_rev, to_rev, "--", paths.relative, nullptr};
    char *captured = nullptr;
    run_git(handle->root, args, &captured); // a failing diff hands back git's own words
    const char *text = replace_slot(&handle->diff_text, captured);
    // A failed diff is not reported: the text says what git said.
    clear_error();
    return text != nullptr ? text : "";
}

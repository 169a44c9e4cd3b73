// Page reading: the current text, a past revision, a diff.
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

} // namespace

extern "C" const char *lorvan_get_page(lorvan_handle *handle, const char *title)
{
    clear_error();
    char page_path[ABS_PATH_SIZE];
    if (handle == nullptr || is_empty(title) || title_has_dotdot(title) ||
        !absolute_page_path(page_path, handle->root, title)) {
        set_error("Invalid parameters to lorvan_get_page");
        return nullptr;
    }
    // Non-blocking, so a FIFO at the page path cannot hang the call; only a
    // regular file is a page.
    int fd = open(page_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            close(fd);
        set_error("Page not found: %s", title);
        return nullptr;
    }
    size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;

    free(handle->page_text);
    handle->page_text = static_cast<char *>(lv_realloc(nullptr, size + 1));
    if (handle->page_text == nullptr) {
        close(fd);
        set_error("Out of memory reading page");
        return nullptr;
    }
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, handle->page_text + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // An I/O error is not a shorter page.
            close(fd);
            free(handle->page_text);
            handle->page_text = nullptr;
            set_error("Failed to read page: %s", title);
            return nullptr;
        }
        if (n == 0)
            break; // the file shrank since it was opened
        got += static_cast<size_t>(n);
    }
    handle->page_text[got] = '\0';
    close(fd);
    return handle->page_text;
}

extern "C" const char *lorvan_get_revision(lorvan_handle *handle, const char *title,
                                           const char *revision)
{
    clear_error();
    char relative_path[REL_PATH_SIZE];
    char object_name[OBJECT_NAME_SIZE];
    if (handle == nullptr || is_empty(title) || is_empty(revision) || revision[0] == '-' ||
        !relative_page_path(relative_path, title) ||
        snprintf(object_name, sizeof object_name, "%s:%s", revision, relative_path) >=
            static_cast<int>(sizeof object_name)) {
        set_error("Invalid parameters to lorvan_get_revision");
        return nullptr;
    }
    const char *args[] = {"show", object_name, nullptr};
    char *captured = nullptr;
    if (run_git(handle->root, args, &captured) != 0) {
        free(captured);
        return nullptr;
    }
    free(handle->revision_text);
    handle->revision_text = captured;
    clear_error();
    return captured != nullptr ? captured : "";
}

extern "C" const char *lorvan_get_diff(lorvan_handle *handle, const char *title,
                                       const char *from_rev, const char *to_rev)
{
    clear_error();
    char relative_path[REL_PATH_SIZE];
    if (handle == nullptr || is_empty(title) || from_rev == nullptr || to_rev == nullptr ||
        from_rev[0] == '-' || to_rev[0] == '-' || !relative_page_path(relative_path, title)) {
        set_error("Invalid parameters to lorvan_get_diff");
        return "";
    }
    const char *args[] = {"diff", from_rev, to_rev, "--", relative_path, nullptr};
    char *captured = nullptr;
    run_git(handle->root, args, &captured); // a failing diff hands back git's own words
    free(handle->diff_text);
    handle->diff_text = captured;
    clear_error();
    return captured != nullptr ? captured : "";
}

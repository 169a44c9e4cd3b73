// Page paths, the title check and directory creation.
#include "internal.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

bool is_directory(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether snprintf's result says the whole text fit a buffer of `size`
// bytes; a cut text is emptied, so it can never name another file.
bool fitted(int written, char *out, size_t size)
{
    if (written < 0 || static_cast<size_t>(written) >= size) {
        out[0] = '\0';
        return false;
    }
    return true;
}

} // namespace

bool title_has_dotdot(const char *title)
{
    const char *start = title;
    for (const char *p = title;; p++) {
        if (*p == '\0' || is_separator(*p)) {
            if (p - start == 2 && start[0] == '.' && start[1] == '.')
                return true;
            if (*p == '\0')
                return false;
            start = p + 1;
        }
    }
}

void slashes_for_backslashes(char *path)
{
    for (; *path != '\0'; path++)
        if (*path == '\\')
            *path = '/';
}

bool relative_page_path(char (&out)[REL_PATH_SIZE], const char *title)
{
    if (!fitted(snprintf(out, sizeof out, "pages/%s.wiki", title), out, sizeof out))
        return false;
    slashes_for_backslashes(out);
    return true;
}

bool absolute_page_path(char (&out)[ABS_PATH_SIZE], const char *root, const char *title)
{
    if (!fitted(snprintf(out, sizeof out, "%s/pages/%s.wiki", root, title), out, sizeof out))
        return false;
    // Only the title's backslashes: one in the root is part of a directory
    // name, and turning it would put the page outside the wiki.
    slashes_for_backslashes(out + strlen(root));
    return true;
}

bool check_page_request(const page_checks &checks, const lorvan_handle *handle, const char *title,
                        std::initializer_list<const char *> revisions, page_paths *paths)
{
    if (handle == nullptr) {
        set_error("%s", checks.handle_message);
        return false;
    }
    bool valid = !is_empty(title) && !(checks.refuse_dotdot && title_has_dotdot(title));
    for (const char *revision : revisions)
        valid = valid && revision != nullptr && revision[0] != '-' &&
                (checks.empty_revision_ok || revision[0] != '\0');
    valid = valid && (!checks.needs_absolute || absolute_page_path(paths->absolute, handle->root, title)) &&
            (!checks.needs_relative || relative_page_path(paths->relative, title));
    if (!valid)
        set_error("%s", checks.message);
    return valid;
}

char *page_title(char *path, size_t len)
{
    for (char *p = static_cast<char *>(memchr(path, '\\', len)); p != nullptr;
         p = static_cast<char *>(memchr(p + 1, '\\', len - static_cast<size_t>(p + 1 - path))))
        *p = '/';
    const size_t prefix = sizeof "pages/" - 1, suffix = sizeof ".wiki" - 1;
    if (len <= prefix + suffix || memcmp(path, "pages/", prefix) != 0 ||
        memcmp(path + len - suffix, ".wiki", suffix) != 0)
        return nullptr;
    path[len - suffix] = '\0';
    return path + prefix;
}

void mkdir_p(const char *path)
{
    char prefix[1024];
    size_t len = strlen(path);
    if (len >= sizeof prefix)
        return;
    memcpy(prefix, path, len + 1);
    // The first character is never a separator of its own: a leading "/"
    // must not become an attempt on the empty text.
    for (size_t i = 1; i < len; i++) {
        if (!is_separator(prefix[i]))
            continue;
        char separator = prefix[i];
        prefix[i] = '\0';
        if (!is_directory(prefix))
            mkdir(prefix, 0755);
        prefix[i] = separator;
    }
    if (!is_directory(prefix))
        mkdir(prefix, 0755);
}

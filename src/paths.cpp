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

// Bounded formatting that tells whether the whole text fit.
template <size_t N, typename... Args>
bool format_fits(char (&out)[N], const char *format, Args... args)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = snprintf(out, N, format, args...);
#pragma GCC diagnostic pop
    if (n < 0 || static_cast<size_t>(n) >= N) {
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
    if (!format_fits(out, "pages/%s.wiki", title))
        return false;
    slashes_for_backslashes(out);
    return true;
}

bool absolute_page_path(char (&out)[ABS_PATH_SIZE], const char *root, const char *title)
{
    if (!format_fits(out, "%s/pages/%s.wiki", root, title))
        return false;
    // Only the title's backslashes: one in the root is part of a directory
    // name, and turning it would put the page outside the wiki.
    slashes_for_backslashes(out + strlen(root));
    return true;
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

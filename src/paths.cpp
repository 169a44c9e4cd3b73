// Page paths, the title check and directory creation.
#include "internal.h"
#include "shared/title_rule.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A directory on the way is only looked into, never read, so where the
// system has it, it is opened for its path alone: about a third cheaper.
#ifdef O_PATH
const int s_walk_mode = O_PATH;
#else
const int s_walk_mode = O_RDONLY;
#endif

// Opens the directory `name` in `at` without following a link; a link is
// reported as ELOOP, where O_DIRECTORY alone would call it no directory.
int open_directory_here(int at, const char *name)
{
    int fd = openat(at, name, s_walk_mode | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 && errno == ENOTDIR && fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        errno = ELOOP;
    return fd;
}

// The same, making the directory first when it is missing and `create` is
// set (0755 less the umask), counting what it made in *made. mkdir makes no
// link, so what it made is reached as a directory too.
int open_or_make_directory(int at, const char *name, bool create, int *made)
{
    int fd = open_directory_here(at, name);
    if (fd >= 0 || errno != ENOENT || !create)
        return fd;
    if (mkdirat(at, name, 0755) == 0) {
        if (made != nullptr)
            ++*made;
    } else if (errno != EEXIST) {
        return -1;
    }
    return open_directory_here(at, name);
}

} // namespace

const char k_pages_folder[] = "pages";
const char k_page_suffix[] = ".wiki";
const char k_files_folder[] = "files";

bool title_has_refused_component(const char *title)
{
    std::string_view rest(title);
    for (;;) {
        size_t end = rest.find_first_of("/\\");
        std::string_view part = rest.substr(0, end);
        if (is_refused_component(part))
            return true;
        if (end == std::string_view::npos)
            return false;
        rest.remove_prefix(end + 1);
    }
}

void slashes_for_backslashes(char *path)
{
    for (; *path != '\0'; path++)
        if (*path == '\\')
            *path = '/';
}

static_assert(max_title_bytes + sizeof "pages/.wiki" == REL_PATH_SIZE,
              "the longest title allowed is the longest whose page path fits");

bool relative_wiki_path(char (&out)[REL_PATH_SIZE], const char *folder, const char *name, const char *suffix)
{
    if (!fitted(snprintf(out, sizeof out, "%s/%s%s", folder, name, suffix), out, sizeof out))
        return false;
    slashes_for_backslashes(out);
    // Empty and "." directory parts are dropped, as the file system drops
    // them: git reads "REV:pages/./A.wiki" as no object at all.
    char *kept = out + strlen(folder) + 1;
    char *last = strrchr(out, '/');
    for (char *part = kept; part < last;) {
        char *end = strchr(part, '/');
        size_t len = static_cast<size_t>(end - part);
        if (len != 0 && !(len == 1 && part[0] == '.')) {
            memmove(kept, part, len + 1);
            kept += len + 1;
        }
        part = end + 1;
    }
    memmove(kept, last + 1, strlen(last + 1) + 1);
    return true;
}

bool absolute_wiki_path(char (&out)[ABS_PATH_SIZE], const char *root, const char *folder, const char *name,
                        const char *suffix)
{
    if (!fitted(snprintf(out, sizeof out, "%s/%s/%s%s", root, folder, name, suffix), out, sizeof out))
        return false;
    // Only the name's backslashes: one in the root is part of a directory
    // name, and turning it would put the file outside the wiki.
    slashes_for_backslashes(out + strlen(root));
    return true;
}

bool relative_page_path(char (&out)[REL_PATH_SIZE], const char *title)
{
    return relative_wiki_path(out, k_pages_folder, title, k_page_suffix);
}

bool absolute_page_path(char (&out)[ABS_PATH_SIZE], const char *root, const char *title)
{
    return absolute_wiki_path(out, root, k_pages_folder, title, k_page_suffix);
}

bool check_page_request(const page_checks &checks, const lorvan_handle *handle, const char *title,
                        std::initializer_list<const char *> revisions, page_paths *paths)
{
    if (handle == nullptr) {
        set_error("%s", checks.handle_message);
        return false;
    }
    bool valid = !is_empty(title) && !(checks.refuse_components && title_has_refused_component(title)) &&
                 !(checks.saved_title && title_fault_of(title) != title_fault::none);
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

int open_wiki_directory(const char *root, const char *folder, const char *name, const char *suffix, bool create,
                        char (&leaf)[REL_PATH_SIZE], int *made)
{
    char top[ROOT_SIZE + 16];
    snprintf(top, sizeof top, "%s/%s", root, folder);
    // git removes a folder together with the last file in it, so a writer
    // makes the folder itself again.
    int dir = open_or_make_directory(AT_FDCWD, top, create, made);
    if (dir < 0)
        return -1;
    std::string_view rest(name);
    for (size_t end; (end = rest.find_first_of("/\\")) != std::string_view::npos;) {
        std::string_view part = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        if (part.empty() || part == ".")
            continue;
        char component[REL_PATH_SIZE];
        if (part.size() >= sizeof component) {
            close(dir);
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(component, part.data(), part.size());
        component[part.size()] = '\0';
        int next = open_or_make_directory(dir, component, create, made);
        int saved = errno;
        close(dir);
        errno = saved;
        if (next < 0)
            return -1;
        dir = next;
    }
    size_t suffix_len = strlen(suffix);
    if (rest.size() + suffix_len >= sizeof leaf) {
        close(dir);
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(leaf, rest.data(), rest.size());
    memcpy(leaf + rest.size(), suffix, suffix_len + 1);
    return dir;
}

int open_page_directory(const char *root, const char *title, bool create, char (&name)[REL_PATH_SIZE], int *made)
{
    return open_wiki_directory(root, k_pages_folder, title, k_page_suffix, create, name, made);
}

void remove_empty_directories(const char *root, const char *folder, const char *name, int levels)
{
    // The directories on the way, each opened without following a link, so
    // only directories inside the folder can go.
    enum { MAX_DEPTH = REL_PATH_SIZE / 2 + 1 };
    int dirs[MAX_DEPTH];
    std::string_view parts[MAX_DEPTH];
    char top[ROOT_SIZE + 16];
    snprintf(top, sizeof top, "%s/%s", root, folder);
    int depth = 0;
    dirs[0] = open_directory_here(AT_FDCWD, top);
    if (dirs[0] < 0)
        return;
    std::string_view rest(name);
    for (size_t end; depth + 1 < MAX_DEPTH && (end = rest.find_first_of("/\\")) != std::string_view::npos;) {
        std::string_view part = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        if (part.empty() || part == ".")
            continue;
        char component[REL_PATH_SIZE];
        if (part.size() >= sizeof component)
            break;
        memcpy(component, part.data(), part.size());
        component[part.size()] = '\0';
        int next = open_directory_here(dirs[depth], component);
        if (next < 0)
            break;
        parts[++depth] = part;
        dirs[depth] = next;
    }
    // Deepest first; rmdir removes only an empty directory, so the first
    // one still in use ends the climb.
    bool removing = true;
    for (int i = depth; i >= 1; i--) {
        close(dirs[i]);
        if (!removing || depth - i >= levels)
            continue;
        char component[REL_PATH_SIZE];
        memcpy(component, parts[i].data(), parts[i].size());
        component[parts[i].size()] = '\0';
        removing = unlinkat(dirs[i - 1], component, AT_REMOVEDIR) == 0;
    }
    close(dirs[0]);
}

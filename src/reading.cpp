// Page reading: the current text, a past revision, a diff.
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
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

// The commit `revision` names, as its full hash; false when git names none.
bool commit_of(const lorvan_handle *handle, const char *revision, char (&hash)[HASH_FIELD_SIZE])
{
    char name[OBJECT_NAME_SIZE];
    if (snprintf(name, sizeof name, "%s^{commit}", revision) >= static_cast<int>(sizeof name))
        return false;
    const char *args[] = {"rev-parse", "--verify", "-q", name, nullptr};
    char *out = nullptr;
    int result = run_git(handle->root, args, &out);
    std::string_view text(out != nullptr ? out : "");
    size_t len = text.find('\n');
    bool found = result == 0 && (len == 40 || len == 64) &&
                 text.substr(0, len).find_first_not_of("0123456789abcdef") == std::string_view::npos;
    if (found)
        snprintf(hash, sizeof hash, "%.*s", static_cast<int>(len), out);
    free(out);
    return found;
}

// The names to look for the page under at commit `hash`, where its path now
// is missing: the one its history gives that commit when it lists it, else
// each older name its history followed, newest first. Each ended by a NUL,
// one after another, in `names`.
void older_names(const lorvan_handle *handle, const char *relative_path, const char *hash, strbuf *names)
{
    page_log log;
    bool out_of_memory = false, failed = false;
    read_page_log(handle, relative_path, &log, &out_of_memory, &failed);
    for (size_t i = 0; i < log.entries.count; i++)
        if (strcmp(log.entries.items[i].hash, hash) == 0) {
            // Listed under its path now, the page was not there (deleted).
            if (strcmp(log.paths.items[i], relative_path) != 0)
                strbuf_append(names, log.paths.items[i], strlen(log.paths.items[i]) + 1);
            return;
        }
    const char *last = relative_path;
    for (size_t i = 0; i < log.paths.count; i++) {
        const char *name = log.paths.items[i];
        if (strcmp(name, last) == 0 || strcmp(name, relative_path) == 0)
            continue;
        last = name;
        strbuf_append(names, name, strlen(name) + 1);
    }
}

// Whether `hash`:`path` names an object; asked of git.
bool holds(const lorvan_handle *handle, const char *hash, const char *path)
{
    char name[OBJECT_NAME_SIZE];
    if (snprintf(name, sizeof name, "%s:%s", hash, path) >= static_cast<int>(sizeof name))
        return false;
    const char *args[] = {"cat-file", "-e", name, nullptr};
    return run_git(handle->root, args, nullptr) == 0;
}

// The page's path at `revision`, under its name then, and the commit as a
// full hash; false when it existed there under none of its names.
bool page_at(const lorvan_handle *handle, const char *relative_path, const char *revision,
             char (&hash)[HASH_FIELD_SIZE], char (&path)[REL_PATH_SIZE])
{
    if (!commit_of(handle, revision, hash))
        return false;
    if (holds(handle, hash, relative_path)) {
        snprintf(path, sizeof path, "%s", relative_path);
        return true;
    }
    strbuf names{};
    strbuf_guard names_guard{&names};
    older_names(handle, relative_path, hash, &names);
    for (size_t at = 0; at < names.len; at += strlen(names.data + at) + 1)
        if (holds(handle, hash, names.data + at)) {
            snprintf(path, sizeof path, "%s", names.data + at);
            return true;
        }
    return false;
}

// Whether a page's diff may have missed the page at one end: git printed
// nothing (no change, or the path missing at both ends), or it shows the
// path made or removed.
bool diff_lacks_a_side(const char *diff)
{
    if (diff == nullptr)
        return true;
    std::string_view text(diff);
    if (text.substr(0, 11) != "diff --git ")
        return false; // git's own error, handed back as it is
    size_t header_end = text.find("\n--- ");
    std::string_view header = text.substr(0, header_end);
    return header.find("\nnew file mode ") != std::string_view::npos ||
           header.find("\ndeleted file mode ") != std::string_view::npos;
}

// Whether the page's path now names it at both revisions: one run of
// "cat-file --batch-check". A revision git could not take as one line of
// input is taken to hold it.
bool both_hold(const lorvan_handle *handle, const char *relative_path, const char *from_rev, const char *to_rev)
{
    if (strchr(from_rev, '\n') != nullptr || strchr(to_rev, '\n') != nullptr || strchr(relative_path, '\n') != nullptr)
        return true;
    strbuf names{};
    strbuf_guard names_guard{&names};
    strbuf_addf(&names, "%s:%s\n%s:%s\n", from_rev, relative_path, to_rev, relative_path);
    if (names.failed)
        return true;
    const char *args[] = {"cat-file", "--batch-check", nullptr};
    git_input input{names.data, names.len};
    char *answers = nullptr;
    int result = run_git_fed(handle->root, args, &input, &answers);
    std::string_view text(answers != nullptr ? answers : "");
    bool held = result != 0 || text.find(" missing\n") == std::string_view::npos;
    free(answers);
    return held;
}

// The diff of the page between two revisions under the names it had at
// each, when one of them is not its path now; false when its path now
// serves at both, or it existed under none of its names at one of them.
bool diff_across_renames(const lorvan_handle *handle, const char *relative_path, const char *from_rev,
                         const char *to_rev, char **diff)
{
    if (is_empty(from_rev) || is_empty(to_rev) || both_hold(handle, relative_path, from_rev, to_rev))
        return false;
    char from_hash[HASH_FIELD_SIZE], to_hash[HASH_FIELD_SIZE];
    char from_path[REL_PATH_SIZE], to_path[REL_PATH_SIZE];
    if (!page_at(handle, relative_path, from_rev, from_hash, from_path) ||
        !page_at(handle, relative_path, to_rev, to_hash, to_path) ||
        (strcmp(from_path, relative_path) == 0 && strcmp(to_path, relative_path) == 0))
        return false;
    char from_name[size_t{HASH_FIELD_SIZE} + REL_PATH_SIZE], to_name[size_t{HASH_FIELD_SIZE} + REL_PATH_SIZE];
    snprintf(from_name, sizeof from_name, "%s:%s", from_hash, from_path);
    snprintf(to_name, sizeof to_name, "%s:%s", to_hash, to_path);
    const char *args[] = {"diff", from_name, to_name, nullptr};
    return run_git(handle->root, args, diff) == 0;
}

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

int show_page_at(const lorvan_handle *handle, const char *relative_path, const char *revision,
                 const char *object_name, char **text, size_t *len)
{
    const char *show[] = {"show", object_name, nullptr};
    int result = run_git(handle->root, show, text, len);
    if (result == 0)
        return 0;
    // Not there under its path now: perhaps under the name it had then.
    char message[LAST_ERROR_SIZE];
    snprintf(message, sizeof message, "%s", lorvan_last_error());
    char hash[HASH_FIELD_SIZE];
    strbuf names{};
    strbuf_guard names_guard{&names};
    if (commit_of(handle, revision, hash))
        older_names(handle, relative_path, hash, &names);
    for (size_t at = 0; at < names.len; at += strlen(names.data + at) + 1) {
        char older[OBJECT_NAME_SIZE];
        if (snprintf(older, sizeof older, "%s:%s", hash, names.data + at) >= static_cast<int>(sizeof older))
            continue;
        const char *show_older[] = {"show", older, nullptr};
        free(*text);
        *text = nullptr;
        if (run_git(handle->root, show_older, text, len) == 0) {
            clear_error();
            return 0;
        }
    }
    // Under none of its names: what git said of its path now stands.
    set_error("%s", message);
    return result;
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
    char *captured = nullptr;
    if (show_page_at(handle, paths.relative, revision, object_name, &captured, nullptr) != 0) {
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
    // Missing at one end under its path now, the page may have had another
    // name there: only then is its history asked.
    char *across = nullptr;
    if (diff_lacks_a_side(captured) && diff_across_renames(handle, paths.relative, from_rev, to_rev, &across)) {
        free(captured);
        captured = across;
    } else {
        free(across);
    }
    const char *text = replace_slot(&handle->diff_text, captured);
    // A failed diff is not reported: the text says what git said.
    clear_error();
    return text != nullptr ? text : "";
}

// Internal interface of liblorvan: the records and functions the subsystems
// share. Nothing here is exported from the shared library; the tests reach it
// through the static build of the same objects.
#ifndef LORVAN_INTERNAL_H
#define LORVAN_INTERNAL_H

#include "lorvan.h"

#include <cstddef>
#include <vector>
#include <sys/types.h>

// The handle. `root` is NUL-terminated, at most 1023 bytes, without a
// trailing separator (except the root directory itself, "/"). Each slot is a
// heap text from malloc/realloc or null; it is written only by its own
// operation and released at close.
enum { ROOT_SIZE = 1024 };

struct lorvan_handle {
    char root[ROOT_SIZE];
    char *page_text;
    char *history_json;
    char *revision_text;
    char *diff_text;
    char *pages_json;
    char *recent_json;
};

// The wiki root as the handle keeps it: trailing "/" and "\" removed, "/"
// for a root made of separators alone. False for an empty root or one that
// does not fit ROOT_SIZE.
bool normalize_root(const char *wiki_root, char (&out)[ROOT_SIZE]);

inline bool is_empty(const char *text)
{
    return text == nullptr || text[0] == '\0';
}

// Both the slash and the backslash separate the parts of titles and roots.
inline bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

// ---- error ---------------------------------------------------------------

// Formats into the calling thread's last-error text, cut at 2047 bytes.
// The format is always a constant of the library.
void set_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void clear_error();

// ---- strbuf --------------------------------------------------------------

// A growable text. Invariants: all fields zero, or `data` is a heap block of
// `cap` bytes with len + 1 <= cap and data[len] == '\0', so `data` can be
// handed out as a text at any time. `cap` is 0 or 256 times a power of two.
// The owner hands `data` over or releases it with free().
struct strbuf {
    char *data;
    size_t len;
    size_t cap;
};

// Appends n bytes (NULs included). Returns 0, or -1 when the buffer cannot
// grow (no memory, or a size that would wrap around); the buffer is then
// exactly as it was.
int strbuf_append(strbuf *sb, const void *bytes, size_t n);
int strbuf_append_str(strbuf *sb, const char *text);
// Takes `data` out of the buffer, leaving it empty; the caller owns the text.
char *strbuf_detach(strbuf *sb);
void strbuf_release(strbuf *sb);

// Every heap block of the library is grown or made through this function so
// that tests can make allocations fail. Defaults to realloc().
using realloc_fn = void *(*)(void *, size_t);
extern realloc_fn lv_realloc;

// ---- json ----------------------------------------------------------------

// Appends `text` as a quoted JSON string. Bytes that are not part of valid
// UTF-8 are written as "\ufffd", so the result is always valid JSON.
// Returns 0, or -1 when an append failed (the buffer then ends part-way).
int strbuf_append_json_str(strbuf *sb, const char *text);

// ---- git -----------------------------------------------------------------

// Running git, run_git(root, args, out):
//  1. The caller passes the wiki root, an argument list ended by a null entry
//     (possibly the null entry alone), and optionally `out`, the address of a
//     text pointer set to null beforehand.
//  2. git runs as "git --no-pager -C ROOT --literal-pathspecs ARGS...", in
//     the filtered environment below, with standard input from /dev/null and standard output and error merged into
//     one pipe; run_git blocks until git has ended and been waited for.
//  3. When git ran, *out receives the whole captured output, or null when git
//     printed nothing, whatever the result; the caller releases it with free().
//     When git never started, or the output could not be held in memory,
//     *out is left null.
//  4. The result: 0 when git exited with 0; git's exit status (1..255; 127
//     when git cannot be executed); -1 when git was killed by a signal or the
//     runner failed ("pipe() failed", "out of memory", "fork() failed",
//     "waitpid() failed"). Every non-zero result has left its message in the
//     last-error text: "git command failed (exit code %d): %s" with the status
//     (-1 for a signal) and the whole output.
int run_git(const char *root, const char *const *args, char **out);

// git runs with the host's environment as it stands at each run, less what
// would point it at another repository or hand it configuration (GIT_DIR,
// GIT_INDEX_FILE, GIT_CONFIG_PARAMETERS, GIT_CONFIG_KEY_<n>, ...), and with
// GIT_FLUSH=0. True when a "NAME=value" entry passes through.
bool git_may_inherit(const char *entry);

// The same for many argument lists at once: up to `jobs` gits run at the same
// time, each with its own pipe; results[i] and outs[i] are what run_git would
// have given for args_list[i] (outs may be null). The last-error text holds
// the message of the last failed run in list order.
void run_git_many(const char *root, const char *const *const *args_list,
                  size_t count, size_t jobs, int *results, char **outs);

// How many gits a listing may run at once: the online processors, 1 to 8.
size_t parallel_jobs();

// ---- paths ---------------------------------------------------------------

enum { REL_PATH_SIZE = 600, ABS_PATH_SIZE = 1200, OBJECT_NAME_SIZE = 700 };

// True when a component of `title` (between "/" or "\") is "..".
bool title_has_dotdot(const char *title);
// "pages/<title>.wiki" and "<root>/pages/<title>.wiki" with every backslash
// turned into a slash. Return false, writing an empty text, when the path
// does not fit its buffer.
bool relative_page_path(char (&out)[REL_PATH_SIZE], const char *title);
bool absolute_page_path(char (&out)[ABS_PATH_SIZE], const char *root,
                        const char *title);
void slashes_for_backslashes(char *path);
// Creates a directory and its missing parents (mode 0755 less the umask).
// Paths of 1024 bytes or more are ignored; nothing is reported.
void mkdir_p(const char *path);

// ---- changes -------------------------------------------------------------

enum { AUTHOR_SIZE = 256 };
void format_author(const char *author, char (&out)[AUTHOR_SIZE]);
// Commits everything staged. Returns 0 when git committed, or when the
// commit failed and nothing is staged ("diff --cached --quiet" exits 0);
// otherwise -1 with the commit's message.
int run_commit(lorvan_handle *handle, const char *message, const char *author);

// ---- listings ------------------------------------------------------------

// Build one listing's JSON from git's captured output (which they change in
// place). Each returns 0, or -1 when the buffer failed to grow.
int build_pages_json(strbuf *json, char *output, const char *prefix);
int build_recent_json(strbuf *json, char *output);
// The history with its size lookups run `jobs` at a time (1: one by one).
const char *history_json(lorvan_handle *handle, const char *title, size_t jobs);
// Parses one history log line in place; false when it has fewer than three
// separators.
struct history_entry {
    const char *hash;
    const char *author;
    const char *date;
    const char *summary;
};
bool split_history_line(char *line, history_entry *entry);
// Splits the log's output into entries, in place.
void parse_history(char *output, std::vector<history_entry> *entries);
int build_history_json(strbuf *json, const history_entry *entries, const long *sizes, size_t count);
// Turns a path that git printed in C-style quotes back into its bytes, in
// place; other paths are left alone. Returns the path's length.
size_t unquote_git_path(char *path);

#endif

// Internal interface of liblorvan: the records and functions the subsystems
// share. Nothing here is exported from the shared library; the tests reach it
// through the static build of the same objects.
#ifndef LORVAN_INTERNAL_H
#define LORVAN_INTERNAL_H

#include "lorvan.h"
#include "shared/wiki_files.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

// The handle. `root` is NUL-terminated, at most 1023 bytes, without a
// trailing separator (except the root directory itself, "/"). `git_dir` is
// the repository directory: "<root>/.git", or the directory a ".git" file
// names ("gitdir: ..."), relative paths taken from the root. Both are
// written once, at open. Each slot is a heap text from malloc/realloc or
// null; it is written only by its own operation and released at close.
enum { ROOT_SIZE = 1024, GIT_DIR_SIZE = 2048 };

struct lorvan_handle {
    char root[ROOT_SIZE];
    char git_dir[GIT_DIR_SIZE];
    char *page_text;
    char *history_json;
    char *revision_text;
    char *diff_text;
    char *pages_json;
    char *recent_json;
    char *file_data;  // lorvan_get_file: the bytes and a NUL after them,
    size_t file_room; // in a block of this many bytes, kept for the next read
    char *files_json; // lorvan_get_files_json
};

// The wiki root as the handle keeps it: trailing "/" and "\" removed, "/"
// for a root made of separators alone. False for an empty root or one that
// does not fit ROOT_SIZE.
bool normalize_root(const char *wiki_root, char (&out)[ROOT_SIZE]);

// Puts a new heap text (or null) in a result slot of the handle, releasing
// the one it held, and returns the new text.
char *replace_slot(char **slot, char *text);

inline bool is_empty(const char *text)
{
    return text == nullptr || text[0] == '\0';
}

// Both the slash and the backslash separate the parts of titles and roots.
inline bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

// Closes a descriptor (when not -1) on every path out of a scope.
struct fd_guard {
    int fd;
    explicit fd_guard(int f) : fd(f) {}
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Holds one of the wiki's lock files exclusively for as long as it lives:
// <git_dir>/lorvan.lock for a change, from its page file to its commit;
// <git_dir>/lorvan-open.lock for an open, from its first git run to its
// last. Without them, two writers of one wiki (processes or handles)
// interleave, one commit taking the other's staged text, and openers
// collide on git's own config lock. When the lock file cannot be opened the
// work goes on unlocked (`held` false); git then decides. The lock is
// released before its descriptor closes, and a child made by fork() closes
// its copies of the locks held at that moment without releasing them, so
// neither side waits on the other beyond the parent's own change.
struct change_lock {
    int fd;
    bool held = false;
    const char *git_dir; // the handle's, where the lock and the temporary files live
    // The process's list of locks whose descriptors are open.
    change_lock *next_held = nullptr;
    change_lock *previous_held = nullptr;
    explicit change_lock(const lorvan_handle *handle, const char *name = change_lock_name);
    ~change_lock();
    change_lock(const change_lock &) = delete;
    change_lock &operator=(const change_lock &) = delete;
};

// ---- error ---------------------------------------------------------------

// The last-error text's buffer: the text is cut at LAST_ERROR_SIZE - 1 bytes.
enum { LAST_ERROR_SIZE = 2048 };

// Formats into the calling thread's last-error text, cut at 2047 bytes.
// The format is always a constant of the library.
void set_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void clear_error();

// ---- strbuf --------------------------------------------------------------

// A growable text. Invariants: all fields zero, or `data` is a heap block of
// `cap` bytes with len + 1 <= cap and data[len] == '\0', so `data` can be
// handed out as a text at any time. `cap` is 0 or 256 times a power of two.
// `failed` is sticky: the first append that cannot grow the buffer sets it,
// and every append after it does nothing, so a builder appends freely and
// asks once at the end. The text then stays what it was before that append.
// The owner hands `data` over or releases it with free().
struct strbuf {
    char *data;
    size_t len;
    size_t cap;
    bool failed;
};

// Appends n bytes (NULs included). Returns 0, or -1 when the buffer has
// failed: now (no memory, or a size that would wrap around) or before.
int strbuf_append(strbuf *sb, const void *bytes, size_t n);
int strbuf_append_str(strbuf *sb, const char *text);
// Makes room for `extra` more bytes (and the NUL), by the growth rule of
// strbuf_append; false when the buffer has failed.
bool strbuf_grow(strbuf *sb, size_t extra);
// Appends printf-style formatted text; the same result as strbuf_append.
int strbuf_addf(strbuf *sb, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Takes `data` out of the buffer, leaving it empty; the caller owns the text.
char *strbuf_detach(strbuf *sb);
void strbuf_release(strbuf *sb);
// Releases a buffer on every path out of a scope.
struct strbuf_guard {
    strbuf *sb;
    ~strbuf_guard() { strbuf_release(sb); }
};

// Every heap block of the library is grown or made through this function so
// that tests can make allocations fail. Defaults to realloc().
using realloc_fn = void *(*)(void *, size_t);
extern realloc_fn lv_realloc;

// A growable array of plain records, grown through lv_realloc and released
// with its owner.
template <typename T>
struct heap_array {
    T *items = nullptr;
    size_t count = 0;
    size_t cap = 0;
    heap_array() = default;
    heap_array(const heap_array &) = delete;
    heap_array &operator=(const heap_array &) = delete;
    ~heap_array() { free(items); }
};

// Makes room for `n` records in all; false when memory ran out (the array is
// then unchanged).
template <typename T>
bool heap_reserve(heap_array<T> *array, size_t n)
{
    if (n <= array->cap)
        return true;
    size_t cap = array->cap == 0 ? 16 : array->cap;
    while (cap < n) {
        if (cap > SIZE_MAX / 2 / sizeof(T))
            return false;
        cap *= 2;
    }
    if (cap > SIZE_MAX / sizeof(T))
        return false;
    T *grown = static_cast<T *>(lv_realloc(array->items, cap * sizeof(T)));
    if (grown == nullptr)
        return false;
    array->items = grown;
    array->cap = cap;
    return true;
}

template <typename T>
bool heap_push(heap_array<T> *array, const T &item)
{
    if (!heap_reserve(array, array->count + 1))
        return false;
    array->items[array->count++] = item;
    return true;
}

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
//     "waitpid() failed", "git command failed: argument list too long for
//     the system (E2BIG)"). Every non-zero result has left its message in the
//     last-error text: "git command failed (exit code %d): %s" with the status
//     (-1 for a signal) and the whole output.
//  5. `out_len`, when given with `out`, receives the output's length, so
//     output with NUL bytes in it (a page's bytes) is handed over whole.
//  6. When `no_memory` is given, it is set to true when the run failed for
//     lack of memory ("out of memory") and left alone otherwise, so a caller
//     can tell that from a failure of git itself.
int run_git(const char *root, const char *const *args, char **out, size_t *out_len = nullptr,
            bool *no_memory = nullptr);
//  7. run_git_fed is the same run with `input` written to git's standard
//     input (instead of /dev/null) while its output is read, so neither
//     side waits on the other however large both are; git sees the end of
//     its input once all is written. Should git stop reading early, the
//     rest is dropped without a signal, and git is waited for as always.
struct git_input {
    const char *data;
    size_t len;
};
int run_git_fed(const char *root, const char *const *args, const git_input *input, char **out,
                size_t *out_len = nullptr, bool *no_memory = nullptr);

// What a caller does with git's output while git is still running: after
// each read, `take` gets the whole output so far (NUL-terminated, `len`
// bytes), and once more with `complete` at the end of the output. It may
// change the bytes it has been given (cutting lines in place), never their
// length; the text run_git hands over afterwards is as `take` left it. It is
// not called once the output could not be stored, nor when git printed
// nothing. Parsing as the output arrives puts the caller's work in the time
// it would otherwise spend waiting for git.
struct output_watch {
    void (*take)(void *context, char *text, size_t len, bool complete);
    void *context;
};
int run_git_watched(const char *root, const char *const *args, const output_watch *watch, char **out,
                    size_t *out_len = nullptr, bool *no_memory = nullptr);

// git runs with the host's environment as it stands at each run, less what
// would point it at another repository or hand it configuration (GIT_DIR,
// GIT_INDEX_FILE, GIT_CONFIG_PARAMETERS, GIT_CONFIG_KEY_<n>, ...), and with
// GIT_FLUSH=0. True when a "NAME=value" entry passes through.
bool git_may_inherit(const char *entry);

// The same for many argument lists at once: up to `jobs` gits run at the same
// time, each with its own pipe; results[i] and outs[i] are what run_git would
// have given for args_list[i] (outs may be null). The last-error text holds
// the message of the last failed run in list order; `no_memory` as for
// run_git, set when any run lacked memory.
void run_git_many(const char *root, const char *const *const *args_list, size_t count, size_t jobs,
                  int *results, char **outs, bool *no_memory = nullptr);

// How many gits a listing may run at once: the processors this thread may
// run on (its affinity mask), 1 to 8.
size_t parallel_jobs();
// The same rule for a mask of `usable` processors (0 when it is unknown,
// then `online` counts).
size_t jobs_for_processors(long usable, long online);

// ---- paths ---------------------------------------------------------------

enum { REL_PATH_SIZE = 600, ABS_PATH_SIZE = 1200, OBJECT_NAME_SIZE = 700 };

// True when a component of `title` (between "/" or "\", the first and the
// last included) is ".." or ".git" in any letter case (is_refused_component).
bool title_has_refused_component(const char *title);
// The folders of the working tree that hold pages and files, and the ending
// of a page file.
extern const char k_pages_folder[];
extern const char k_page_suffix[];
extern const char k_files_folder[];

// "pages/<title>.wiki" and "<root>/pages/<title>.wiki" with every backslash
// of the title turned into a slash; the relative path also drops empty and
// "." directory parts, so "./A" and "a//b" give the paths git knows as
// "A" and "a/b". Return false, writing an empty text, when the path does not
// fit its buffer.
bool relative_page_path(char (&out)[REL_PATH_SIZE], const char *title);
bool absolute_page_path(char (&out)[ABS_PATH_SIZE], const char *root,
                        const char *title);
// The same for any folder of the wiki and any ending: "<folder>/<name><suffix>".
bool relative_wiki_path(char (&out)[REL_PATH_SIZE], const char *folder, const char *name, const char *suffix);
bool absolute_wiki_path(char (&out)[ABS_PATH_SIZE], const char *root, const char *folder, const char *name,
                        const char *suffix);
void slashes_for_backslashes(char *path);

// The argument checks every page operation starts with. Which checks apply
// differs from one operation to another; so does the message.
struct page_checks {
    const char *handle_message; // left for a null handle
    const char *message;        // left for every other refused argument
    bool refuse_components;     // the operation touches the page file itself
    bool needs_absolute;        // it forms the absolute page path
    bool needs_relative;        // it forms the relative page path
    bool empty_revision_ok;     // a revision may be "" (never null, never "-...")
    bool saved_title;           // it writes the page: the title must pass title_fault_of()
};
struct page_paths {
    char relative[REL_PATH_SIZE];
    char absolute[ABS_PATH_SIZE];
};
// Checks the handle, the title and the revisions, then forms the paths
// asked for; a path that does not fit refuses the title. False with the
// message set.
bool check_page_request(const page_checks &checks, const lorvan_handle *handle, const char *title,
                        std::initializer_list<const char *> revisions, page_paths *paths);
// The inverse of relative_page_path: the title of a page path of `len`
// bytes ("pages/<title>.wiki", backslashes turned into slashes in place),
// ended in place; null when the path is not a page.
char *page_title(char *path, size_t len);
// Opens the directory that holds a page's file by walking from <root>/pages
// one directory at a time without following a symbolic link ("pages"
// included), and puts the file's name in it into `name`. Empty and "."
// directory parts are skipped, as the file system would. With `create`,
// missing directories are made ("pages" included; 0755 less the umask) and
// counted in *made when it is given. Returns the descriptor, which the
// caller closes, or -1 with errno: ENOENT or ENOTDIR for a part that is
// missing or no directory, ELOOP for a link.
int open_page_directory(const char *root, const char *title, bool create, char (&name)[REL_PATH_SIZE],
                        int *made = nullptr);
// The same walk from <root>/<folder> to "<name><suffix>".
int open_wiki_directory(const char *root, const char *folder, const char *name, const char *suffix, bool create,
                        char (&leaf)[REL_PATH_SIZE], int *made = nullptr);
// Removes the directories on the way to `name` under <root>/<folder> (never
// the folder itself), deepest first, while they are empty, at most `levels`
// of them; reached without following a link.
void remove_empty_directories(const char *root, const char *folder, const char *name, int levels);
// Creates a directory and its missing parents (mode 0755 less the umask).
// Paths of 1024 bytes or more are ignored; nothing is reported.
void mkdir_p(const char *path);

// ---- changes -------------------------------------------------------------

enum { AUTHOR_SIZE = 256 };
void format_author(const char *author, char (&out)[AUTHOR_SIZE]);
// Commits the change's own paths as the working tree holds them, and
// nothing else: an entry a failed change could not take back (no room left
// to write the index) never rides along. With no paths, commits everything
// staged, as the index holds it (a rename). Returns 0 when git committed,
// or when the commit failed and nothing of those paths is staged ("diff
// --cached --quiet" exits 0); otherwise -1 with the commit's message.
int run_commit(lorvan_handle *handle, const char *message, const char *author, const std::vector<const char *> &paths);
// Whether the page's file holds exactly `expected` (null: there is no
// page of that title): 1 when it does, 0 when not, -1 when the file cannot
// be read. Walks to the file as lorvan_get_page() does.
int page_text_is(const lorvan_handle *handle, const char *title, const char *expected);

// Writes `size` bytes as the file `name` of the directory `dir` (-1 when it
// could not be opened): to a temporary file, flushed to disk and renamed
// over the old one, so a reader sees the old bytes or the new ones and a
// crash never leaves a torn file. An old file that is a link or a directory
// is refused. Returns 0, or -1 with "Failed to open file for writing:
// <shown_path>" or "Failed to write content to: <shown_path>".
int write_wiki_file(const change_lock &lock, int dir, const char *name, const char *shown_path, const void *content,
                    size_t size);
// A page or file as it was before a change, for putting it back when the
// change fails after touching the working tree or the index. `bytes` (a
// heap block, released with the record) and `mode` are set for a regular
// file; `unknown` is an entry the change will not write (a link, a folder)
// or cannot read, which is left as it is. `made_directories` counts the
// folders the change made on the way to a file that was absent, to remove
// again.
struct kept_file {
    enum { absent, regular, unknown } state = unknown;
    const char *folder = nullptr;
    const char *name = nullptr;
    const char *suffix = nullptr;
    const char *relative = nullptr; // the path git knows
    char *bytes = nullptr;
    size_t size = 0;
    mode_t mode = 0;
    int made_directories = 0;
    kept_file() = default;
    ~kept_file();
    kept_file(const kept_file &) = delete;
    kept_file &operator=(const kept_file &) = delete;
};
// Reads `name` under <root>/<folder> (with `suffix`) as it is now. False,
// with "out of memory", when its bytes cannot be held; the change then
// does not start.
bool keep_file(const lorvan_handle *handle, const char *folder, const char *name, const char *suffix,
               const char *relative, kept_file *kept);
// Puts a kept file back: its old bytes and mode, or no file (and none of
// the folders made for it), and the index entry of its path as HEAD has it
// ("reset"), so "git status" shows nothing of the change and no later
// commit carries it. The last-error text keeps the change's message.
void put_back(const lorvan_handle *handle, const change_lock &lock, const kept_file &kept);
// Puts a renamed page back under `title` after the rename's commit failed:
// the file itself moves back (never over another file), the folders made
// for the new title go, and both index entries are as HEAD has them.
void move_back(const lorvan_handle *handle, const char *title, const char *relative, const char *new_title,
               const char *new_relative, int made_directories);
// Stages `relative_path` and commits it (run_commit).
int add_and_commit(lorvan_handle *handle, const char *relative_path, const char *message, const char *author);
// A change's commit message: `message` unless it is null or empty, else
// "<verb> <name>" with the name as given, cut to the buffer.
enum { DEFAULT_MESSAGE_SIZE = 256 };
const char *message_or_default(const char *message, char (&buffer)[DEFAULT_MESSAGE_SIZE], const char *verb,
                               const char *name);

// ---- reading -------------------------------------------------------------

// Runs "show" on `object_name` ("<revision>:<relative_path>") and, when the
// page's path now is missing at that revision, on the name its history gives
// it there, so every commit a history lists opens. Returns run_git's result;
// when the page was there under none of its names, the first run's result
// and message stand. *text (and *len) as run_git gives them.
int show_page_at(const lorvan_handle *handle, const char *relative_path, const char *revision,
                 const char *object_name, char **text, size_t *len);

// ---- links ---------------------------------------------------------------

// Appends `text` to `out` with each wiki link to old_title ("[[old_title]]",
// "[[old_title|label]]", the title read as a page path reads it) naming
// new_title instead, and nothing else changed; links in code (fenced and
// indented blocks, code spans) stay. Returns how many it rewrote.
size_t rewrite_links(std::string_view text, std::string_view old_title, std::string_view new_title, strbuf *out);
// The pages a rename's link rewriting wrote, each as it was before, for
// putting back (put_back) when the rename fails. Each record lives on the
// heap, so the names its kept_file points at stay put.
struct rewritten_page {
    std::string title;
    std::string relative;
    kept_file before;
};
using rewritten_pages = std::vector<std::unique_ptr<rewritten_page>>;
// Under the change lock, rewrites the links to old_title in every page of the
// working tree that has one and stages those pages, for the rename's commit;
// each page is added to `written` before it is written. 0, or -1 with the
// message of the write or of git.
int rewrite_links_to(lorvan_handle *handle, const change_lock &lock, const char *old_title, const char *new_title,
                     rewritten_pages *written);

// ---- gitlog: reading git's output ------------------------------------------

// Which carriage returns a line of git's output loses. Under both rules one
// leading carriage return goes (the rest of a progress or warning line that
// git ended with "\r" instead of a newline), and lines left empty are skipped.
enum class line_end {
    // Path lists (ls-files, name-status): a trailing carriage return is a
    // CRLF line end, never part of a path, so CRLF output lists the same pages.
    strip_cr,
    // The history: the subject is the line's last field and git prints it as
    // the commit holds it, so a carriage return at its end is kept.
    keep_trailing_cr,
};

// Walks a NUL-terminated text line by line, cutting each line out in place.
struct line_reader {
    char *next; // where the next line starts; null after the last line
    char *end;  // where the text read ends: its NUL, or just after a newline
    line_end rule;
};
line_reader read_lines(char *text, line_end rule);
// The lines of an output that is still arriving (`len` bytes so far) that
// are whole and not yet read: from text + *done to its last newline, or to
// its end once it is `complete`; *done moves past them. A NUL byte ends the
// text there, as for read_lines, and nothing after it is read. The reader
// may have no lines.
line_reader read_new_lines(char *text, size_t len, size_t *done, bool complete, line_end rule);
// The next non-empty line and its length; false after the last one.
bool next_line(line_reader *reader, char **line, size_t *len);

// A commit line of the format "%H%x1f%an%x1f%ad%x1f%s".
struct commit_header {
    const char *hash;
    const char *author;
    const char *date;
    const char *summary;
};
// Splits `text` in place at its first three unit separators and returns how
// many it found (0 to 3). The fields before the last separator found are
// set; the summary, all the rest after the third one, only when there are 3.
int split_commit_header(char *text, commit_header *header);
// The next line of a history log with all four fields; other lines (git's
// warnings, blank lines) are skipped.
bool next_history_entry(line_reader *reader, commit_header *entry);

// The path of a name-status line ("M\tpath", "R100\told\tnew"): the one
// the commit gave, so a rename's new path, unquoted in place. Null for a
// line of another kind (a commit line begins with a lower-case hash).
char *name_status_path(char *line);
// The path of a raw line of git's log (":<mode> <mode> <old> <new>
// <status>", a tab, the paths), as name_status_path() gives it, and in
// *blob the new object's name, cut out of the line in place, and in *status
// (when given) its status letter ('A' where the commit added the path);
// nullptr for any other line.
char *raw_line_path(char *line, const char **blob, char *status = nullptr);

// Turns a path that git printed in C-style quotes back into its bytes, in
// place; other paths are left alone. Returns the path's length.
size_t unquote_git_path(char *path);
// The next path of a one-path-a-line listing (ls-files), unquoted.
bool next_listed_path(line_reader *reader, char **path, size_t *len);

// The recent-changes log: header lines "commit:" + a commit line, each
// followed by name-status lines. The fields of the current commit are cut to
// their buffers' sizes less one byte.
enum { HASH_FIELD_SIZE = 128, AUTHOR_FIELD_SIZE = 256, DATE_FIELD_SIZE = 128, SUMMARY_FIELD_SIZE = 512 };
struct recent_commit {
    char hash[HASH_FIELD_SIZE];
    char author[AUTHOR_FIELD_SIZE];
    char date[DATE_FIELD_SIZE];
    char summary[SUMMARY_FIELD_SIZE];
};
struct recent_reader {
    line_reader lines;
    recent_commit commit; // the commit of the path last handed out
    char *pending;        // a rename's new path, handed out next
    bool renamed;         // the path last handed out is a rename's new path
};
recent_reader read_recent_log(char *output);
// The next path that a commit of the log changed, unquoted, with its commit
// in reader->commit; false at the end of the log.
bool next_changed_path(recent_reader *reader, char **path, size_t *len);

// ---- listings ----------------------------------------------------------------

// After a listing's git failed: true when HEAD names a commit, and git's
// message stays in the last-error text; false when the wiki has no commits
// yet, an empty wiki and no failure, and the text is cleared.
bool listing_failure_stands(const lorvan_handle *handle);
// Runs a listing's git by `attempt` (which starts its output afresh and
// returns whether git succeeded) and returns whether the listing failed.
// A failure while HEAD names a commit runs it once more: the commit may
// have come since the listing ran, another process's first commit on a
// wiki that had none, and only a second failure stands.
template <typename Attempt> bool run_listing(const lorvan_handle *handle, Attempt attempt)
{
    for (int run = 0; run < 2; run++) {
        if (attempt()) {
            if (run > 0)
                clear_error(); // the first run's message
            return false;
        }
        if (!listing_failure_stands(handle))
            return true;
    }
    return true;
}
// Runs a listing's git (through run_listing) and returns its whole output
// (its length in `len`), or null when git printed nothing or failed. A
// failure leaves its message and sets *failed; a lack of memory sets
// *out_of_memory as well. The caller frees the output.
char *listing_output(const lorvan_handle *handle, const char *const *args, size_t *len, bool *out_of_memory,
                     bool *failed);
// Hands a listing's text to its slot and returns it. A buffer that failed
// to grow part-way holds no valid JSON: it is dropped, and the static "[]"
// is returned with "out of memory".
const char *store_listing(char **slot, strbuf *json, bool out_of_memory);

// Build one listing's JSON from git's captured output (which they change in
// place). Each returns 0, or -1 when the buffer failed to grow.
int build_pages_json(strbuf *json, char *output, const char *prefix);
int build_recent_json(strbuf *json, char *output);
int build_history_json(strbuf *json, const commit_header *entries, const long *sizes, size_t count);
// A page's history across its renames, newest first: each commit with the
// page's path in it and, where the log gave it, the page's blob there. The
// fields point into git's outputs, which the log keeps.
struct page_log {
    heap_array<commit_header> entries;
    heap_array<const char *> paths;
    heap_array<const char *> blobs;
    heap_array<char *> texts;
    size_t text_len = 0; // the logs' bytes in all
    page_log() = default;
    page_log(const page_log &) = delete;
    page_log &operator=(const page_log &) = delete;
    ~page_log();
};
// Reads the history of the page at `relative_path` into `log`. A failed git
// sets *failed with its message and keeps what was read; a lack of memory
// sets *out_of_memory.
void read_page_log(const lorvan_handle *handle, const char *relative_path, page_log *log, bool *out_of_memory,
                   bool *failed);
// The history of a page (or of the wiki, for a null or empty title), with
// the size lookups run `jobs` at a time (1: one by one).
const char *history_listing(lorvan_handle *handle, const char *title, size_t jobs);

#endif

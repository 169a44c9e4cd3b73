// JSON listings: page history, page list, recent changes.
#include "internal.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

const char s_empty_list[] = "[]";
const char s_log_format[] = "--format=format:%H%x1f%an%x1f%ad%x1f%s";
const char s_recent_format[] = "--format=commit:%H%x1f%an%x1f%ad%x1f%s";

// Opens a listing object with the four members every commit has.
void append_commit_members(strbuf *json, const char *hash, const char *author, const char *date,
                           const char *summary)
{
    strbuf_append_str(json, "{\"hash\":");
    strbuf_append_json_str(json, hash);
    strbuf_append_str(json, ",\"author\":");
    strbuf_append_json_str(json, author);
    strbuf_append_str(json, ",\"date\":");
    strbuf_append_json_str(json, date);
    strbuf_append_str(json, ",\"summary\":");
    strbuf_append_json_str(json, summary);
}


// Releases a heap text on every path out of a function.
struct text_guard {
    char *text;
    ~text_guard() { free(text); }
};


// Sets an array to `n` zeroed records.
template <typename T>
bool zeroed(heap_array<T> *array, size_t n)
{
    if (!heap_reserve(array, n))
        return false;
    if (n > 0) // an empty array may have no block at all
        memset(static_cast<void *>(array->items), 0, n * sizeof(T));
    array->count = n;
    return true;
}

// Looks up the page's size at each listed commit, one run of "cat-file -s"
// per commit, `jobs` at a time; a failed lookup (the commit deleted the
// page) gives 0. False when memory ran out.
// Appends the name under which entry i's size is looked up: the page's blob
// when the log gave it, which git finds at once, else "<hash>:<path>",
// which makes git read the commit's trees down to the page.
void add_object_name(strbuf *names, const heap_array<commit_header> &entries, const heap_array<const char *> &paths,
                     const heap_array<const char *> &blobs, size_t i)
{
    if (blobs.items[i] != nullptr)
        strbuf_addf(names, "%s", blobs.items[i]);
    else
        strbuf_addf(names, "%s:%s", entries.items[i].hash, paths.items[i]);
}

bool look_up_sizes_each(const char *root, const heap_array<commit_header> &entries,
                        const heap_array<const char *> &paths, const heap_array<const char *> &blobs, size_t jobs,
                        heap_array<long> *sizes)
{
    size_t n = entries.count;
    // The object names "<hash>:<path>" (or the page's blob), one after
    // another with their NULs.
    strbuf names{};
    strbuf_guard names_guard{&names};
    heap_array<size_t> starts;
    if (!zeroed(&starts, n))
        return false;
    for (size_t i = 0; i < n; i++) {
        starts.items[i] = names.len;
        add_object_name(&names, entries, paths, blobs, i);
        if (names.len - starts.items[i] >= OBJECT_NAME_SIZE && !names.failed) {
            names.len = starts.items[i] + OBJECT_NAME_SIZE - 1;
            names.data[names.len] = '\0';
        }
        strbuf_append(&names, "", 1);
    }
    struct lookup_args {
        const char *args[4];
    };
    heap_array<lookup_args> lookups;
    heap_array<const char *const *> args_list;
    heap_array<int> results;
    heap_array<char *> outs;
    if (names.failed || !zeroed(&lookups, n) || !zeroed(&args_list, n) || !zeroed(&results, n) ||
        !zeroed(&outs, n))
        return false;
    for (size_t i = 0; i < n; i++) {
        lookups.items[i] = lookup_args{{"cat-file", "-s", names.data + starts.items[i], nullptr}};
        args_list.items[i] = lookups.items[i].args;
    }
    bool no_memory = false;
    run_git_many(root, args_list.items, n, jobs, results.items, outs.items, &no_memory);
    for (size_t i = 0; i < n; i++) {
        if (results.items[i] == 0 && outs.items[i] != nullptr)
            sizes->items[i] = strtol(outs.items[i], nullptr, 10);
        free(outs.items[i]);
    }
    // A size that could not be looked up for lack of memory is unknown, not 0.
    return !no_memory;
}

// The size in a line of "cat-file --batch-check": "<object> <type> <size>";
// 0 for any other line ("<name> missing": the commit deleted the page).
long batch_check_size(std::string_view line)
{
    size_t object_end = line.find(' ');
    if (object_end != 40 && object_end != 64)
        return 0;
    if (line.substr(0, object_end).find_first_not_of("0123456789abcdef") != std::string_view::npos)
        return 0;
    std::string_view rest = line.substr(object_end + 1);
    size_t type_end = rest.find(' ');
    if (type_end == 0 || type_end == std::string_view::npos ||
        rest.substr(0, type_end).find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string_view::npos)
        return 0;
    std::string_view digits = rest.substr(type_end + 1);
    long size = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    return error == std::errc() && end == digits.data() + digits.size() ? size : 0;
}

// Looks up the page's size at each listed commit (entries[i] under
// paths[i]) in one run of git: "cat-file --batch-check" reads one object
// name a line (add_object_name) and answers each in order. A name that
// cannot be one line of its input (a path with a newline, or one cut to fit
// its buffer, as the lookups one by one cut it) sends the whole history to
// the lookups one by one, which give the same sizes. A failure of git leaves
// its message and *failed set, with every size 0. False when memory ran out.
bool look_up_sizes(const char *root, const heap_array<commit_header> &entries, const heap_array<const char *> &paths,
                   const heap_array<const char *> &blobs, size_t jobs, heap_array<long> *sizes, bool *failed)
{
    size_t n = entries.count;
    if (!zeroed(sizes, n))
        return false;
    if (n == 0)
        return true;
    strbuf names{};
    strbuf_guard names_guard{&names};
    for (size_t i = 0; i < n; i++) {
        size_t start = names.len;
        add_object_name(&names, entries, paths, blobs, i);
        size_t len = names.len - start;
        if (!names.failed && (len >= OBJECT_NAME_SIZE || memchr(names.data + start, '\n', len) != nullptr ||
                              (len > 0 && names.data[names.len - 1] == '\r')))
            return look_up_sizes_each(root, entries, paths, blobs, jobs, sizes);
        strbuf_append(&names, "\n", 1);
    }
    if (names.failed)
        return false;
    const char *args[] = {"cat-file", "--batch-check", nullptr};
    git_input input{names.data, names.len};
    char *answers = nullptr;
    bool no_memory = false;
    *failed = run_git_fed(root, args, &input, &answers, nullptr, &no_memory) != 0;
    text_guard answers_guard{answers};
    if (*failed || answers == nullptr)
        return !no_memory;
    std::string_view rest(answers);
    for (size_t i = 0; i < n && !rest.empty(); i++) {
        size_t end = rest.find('\n');
        sizes->items[i] = batch_check_size(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return true;
}

// The page list, built from ls-files' output as it arrives.
struct pages_builder {
    strbuf *json;
    const char *prefix;
    size_t prefix_len;
    bool first;
    size_t done; // how much of the output has been read as lines
};

pages_builder start_pages(strbuf *json, const char *prefix)
{
    strbuf_append(json, "[", 1);
    return pages_builder{json, prefix, is_empty(prefix) ? 0 : strlen(prefix), true, 0};
}

// An output_watch: adds the pages of the lines that have arrived whole.
void add_listed_pages(void *context, char *text, size_t len, bool complete)
{
    auto *pages = static_cast<pages_builder *>(context);
    line_reader lines = read_new_lines(text, len, &pages->done, complete, line_end::strip_cr);
    if (lines.next == nullptr)
        return;
    // Each listed path "pages/<title>.wiki\n" is longer than its title's
    // "\"<title>\"," unless the title needs escapes, so room for the lines
    // read is room for their JSON.
    strbuf_grow(pages->json, static_cast<size_t>(lines.end - lines.next) + 1);
    char *path;
    size_t path_len;
    while (next_listed_path(&lines, &path, &path_len)) {
        const char *title = page_title(path, path_len);
        if (title == nullptr || (pages->prefix_len > 0 && strncmp(title, pages->prefix, pages->prefix_len) != 0))
            continue;
        if (!pages->first)
            strbuf_append(pages->json, ",", 1);
        pages->first = false;
        strbuf_append_json_str(pages->json, title);
    }
}

int finish_pages(pages_builder *pages)
{
    strbuf_append(pages->json, "]", 1);
    return pages->json->failed ? -1 : 0;
}

// One object of a history listing, after a comma unless it is the first.
void append_history_entry(strbuf *json, const commit_header &entry, long size, bool first)
{
    if (!first)
        strbuf_append(json, ",", 1);
    append_commit_members(json, entry.hash, entry.author, entry.date, entry.summary);
    static const char key[] = ",\"size\":";
    char member[sizeof key + 24];
    memcpy(member, key, sizeof key - 1);
    char *end = std::to_chars(member + sizeof key - 1, member + sizeof member - 1, size).ptr;
    *end++ = '}';
    strbuf_append(json, member, static_cast<size_t>(end - member));
}

// What an entry's JSON adds to its log line: the member names, quotes and
// the size, less the separators and the newline (55 bytes and the digits).
const size_t s_entry_overhead = 64;

// The whole-wiki history, built from the log as it arrives: every size is
// 0, so each entry is written as soon as its line is whole.
struct wiki_log_builder {
    strbuf *json;
    bool first;
    size_t done; // how much of the output has been read as lines
};

// An output_watch: adds the entries of the lines that have arrived whole.
void add_log_entries(void *context, char *text, size_t len, bool complete)
{
    auto *log = static_cast<wiki_log_builder *>(context);
    line_reader lines = read_new_lines(text, len, &log->done, complete, line_end::keep_trailing_cr);
    if (lines.next == nullptr)
        return;
    // Each entry is its line and s_entry_overhead more: room for twice the
    // bytes read holds lines of 64 bytes or more (a hash alone is 40)
    // without growing again.
    size_t read = static_cast<size_t>(lines.end - lines.next);
    strbuf_grow(log->json, read <= SIZE_MAX / 2 ? 2 * read : read);
    commit_header entry;
    while (next_history_entry(&lines, &entry)) {
        append_history_entry(log->json, entry, 0, log->first);
        log->first = false;
    }
}

const char *wiki_history(lorvan_handle *handle)
{
    const char *args[] = {"log", s_log_format, "--date=iso", nullptr};
    strbuf json{};
    wiki_log_builder log{};
    output_watch watch{add_log_entries, &log};
    bool out_of_memory = false;
    auto start = [&] {
        strbuf_release(&json);
        strbuf_append(&json, "[", 1);
        log = wiki_log_builder{&json, true, 0};
    };
    if (run_listing(handle, [&] {
            start();
            return run_git_watched(handle->root, args, &watch, nullptr, nullptr, &out_of_memory) == 0;
        }))
        start(); // a failed log lists nothing
    strbuf_append(&json, "]", 1);
    return store_listing(&handle->history_json, &json, out_of_memory);
}

// One rename that made a page's path: the commit and the path before it,
// both inside diff-tree's output.
struct rename_found {
    std::string_view commit;
    const char *old_path;
};

// The renames among `hashes` (commits that added `path`, one a line) that
// made `path`: "diff-tree -M" on those commits alone, one run for all. The
// output, which the renames point into, goes to *output for the caller to
// free.
void renames_into(const lorvan_handle *handle, const char *path, const strbuf &hashes, char **output,
                  heap_array<rename_found> *renames, bool *out_of_memory, bool *failed)
{
    const char *args[] = {"diff-tree", "--stdin", "-r", "-M", "--name-status", "-z", nullptr};
    git_input input{hashes.data, hashes.len};
    size_t len = 0;
    if (run_git_fed(handle->root, args, &input, output, &len, out_of_memory) != 0) {
        *failed = true;
        return;
    }
    if (*output == nullptr)
        return;
    // A root commit (no "--root") prints nothing: it renamed nothing.
    // "-z" output: a commit's hash, then for each path its status and its
    // path, or for a rename or copy the status and both paths; every token
    // ended by a NUL. A status never looks like a hash (it is upper case).
    std::string_view rest(*output, len);
    auto take = [&rest] {
        size_t end = rest.find('\0');
        std::string_view token = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        return token;
    };
    std::string_view commit;
    while (!rest.empty()) {
        std::string_view token = take();
        if ((token.size() == 40 || token.size() == 64) &&
            token.find_first_not_of("0123456789abcdef") == std::string_view::npos) {
            commit = token;
            continue;
        }
        if (token.empty() || token[0] < 'A' || token[0] > 'Z')
            continue;
        std::string_view first = take();
        std::string_view second = token[0] == 'R' || token[0] == 'C' ? take() : std::string_view();
        if (token[0] == 'R' && second == path && !commit.empty() && !heap_push(renames, rename_found{commit, first.data()})) {
            *out_of_memory = true;
            return;
        }
    }
}

} // namespace

page_log::~page_log()
{
    for (size_t i = 0; i < texts.count; i++)
        free(texts.items[i]);
}

// Follows renames the way "log --follow" does, but keeps the commit-graph's
// changed-path filters, which "--follow" cannot use: the path's own log, and
// at each commit that added the path, whether that commit was a rename
// ("-M" on it alone); if so, the old path's log from that commit's parent.
// Copies are not followed: a page saved with another's text is a new page.
void read_page_log(const lorvan_handle *handle, const char *relative_path, page_log *log, bool *out_of_memory,
                   bool *failed)
{
    const char *path = relative_path;
    char parent[HASH_FIELD_SIZE + 2] = "";
    for (;;) {
        // Each commit comes with the page's path in it and, in the raw
        // lines, the page's blob, whose size git then finds without reading
        // the commit's trees (slow in a folder of thousands of pages). A
        // commit without one (a merge) is looked up under the path of its
        // stretch.
        const char *args[9] = {"log", "--raw", "--no-abbrev", s_log_format, "--date=iso"};
        size_t n = 5;
        if (parent[0] != '\0')
            args[n++] = parent;
        args[n++] = "--";
        args[n++] = path;
        args[n] = nullptr;
        size_t captured_len = 0;
        char *captured = nullptr;
        if (parent[0] == '\0') {
            captured = listing_output(handle, args, &captured_len, out_of_memory, failed);
        } else if (run_git(handle->root, args, &captured, &captured_len, out_of_memory) != 0) {
            *failed = true;
            free(captured);
            return;
        }
        if (captured == nullptr)
            return;
        if (!heap_push(&log->texts, captured)) {
            free(captured);
            *out_of_memory = true;
            return;
        }
        log->text_len += captured_len;
        size_t first = log->entries.count;
        strbuf added{};
        strbuf_guard added_guard{&added};
        line_reader lines = read_lines(captured, line_end::keep_trailing_cr);
        char *line;
        size_t len;
        while (!*out_of_memory && next_line(&lines, &line, &len)) {
            const char *blob = nullptr;
            char status = 0;
            if (char *raw_path = raw_line_path(line, &blob, &status)) {
                if (log->entries.count > first) {
                    log->paths.items[log->paths.count - 1] = raw_path;
                    log->blobs.items[log->blobs.count - 1] = blob;
                    if (status == 'A' && strcmp(raw_path, path) == 0)
                        strbuf_addf(&added, "%s\n", log->entries.items[log->entries.count - 1].hash);
                }
                continue;
            }
            if (char *named = name_status_path(line)) {
                if (log->entries.count > first)
                    log->paths.items[log->paths.count - 1] = named;
                continue;
            }
            commit_header entry{};
            if (split_commit_header(line, &entry) == 3)
                *out_of_memory = !heap_push(&log->entries, entry) || !heap_push(&log->paths, path) ||
                                 !heap_push(&log->blobs, static_cast<const char *>(nullptr));
        }
        if (added.failed)
            *out_of_memory = true;
        if (*out_of_memory || added.len == 0)
            return;
        char *renames_text = nullptr;
        heap_array<rename_found> renames;
        renames_into(handle, path, added, &renames_text, &renames, out_of_memory, failed);
        if (renames_text != nullptr && !heap_push(&log->texts, renames_text)) {
            free(renames_text);
            *out_of_memory = true;
        }
        if (renames.count == 0 || *out_of_memory)
            return;
        // The newest rename ends this path's stretch.
        size_t cut = first;
        const rename_found *rename = nullptr;
        for (; cut < log->entries.count && rename == nullptr; cut++)
            for (size_t i = 0; i < renames.count && rename == nullptr; i++)
                if (renames.items[i].commit == log->entries.items[cut].hash)
                    rename = &renames.items[i];
        if (rename == nullptr || rename->commit.size() + 2 > sizeof parent)
            return;
        cut--;
        std::string_view hash = rename->commit;
        // What the path's log lists before the rename was another page's.
        log->entries.count = log->paths.count = log->blobs.count = cut + 1;
        snprintf(parent, sizeof parent, "%.*s^", static_cast<int>(hash.size()), hash.data());
        path = rename->old_path;
    }
}

char *listing_output(const lorvan_handle *handle, const char *const *args, size_t *len, bool *out_of_memory,
                     bool *failed)
{
    char *captured = nullptr;
    auto drop = [&] {
        free(captured);
        captured = nullptr;
        *len = 0;
    };
    *failed = run_listing(handle, [&] {
        drop();
        return run_git(handle->root, args, &captured, len, out_of_memory) == 0;
    });
    if (*failed)
        drop();
    return captured;
}

// Asked only after a failure, so a listing that works runs no more git.
bool listing_failure_stands(const lorvan_handle *handle)
{
    char message[LAST_ERROR_SIZE];
    snprintf(message, sizeof message, "%s", lorvan_last_error());
    // Exit 1 when HEAD names no commit; a repository git refuses gives 128.
    const char *head[] = {"rev-parse", "-q", "--verify", "HEAD", nullptr};
    if (run_git(handle->root, head, nullptr) == 1) {
        clear_error();
        return false;
    }
    set_error("%s", message);
    return true;
}

const char *store_listing(char **slot, strbuf *json, bool out_of_memory)
{
    if (out_of_memory || json->failed) {
        strbuf_release(json);
        replace_slot(slot, nullptr);
        set_error("out of memory");
        return s_empty_list;
    }
    const char *text = replace_slot(slot, strbuf_detach(json));
    return text != nullptr ? text : s_empty_list;
}

int build_pages_json(strbuf *json, char *output, const char *prefix)
{
    pages_builder pages = start_pages(json, prefix);
    if (output != nullptr)
        add_listed_pages(&pages, output, strlen(output), true);
    return finish_pages(&pages);
}

int build_recent_json(strbuf *json, char *output)
{
    strbuf_append(json, "[", 1);
    bool first = true;
    if (output != nullptr) {
        recent_reader log = read_recent_log(output);
        char *path;
        size_t len;
        // A rename hands out its old path just before its new one.
        const char *previous = nullptr;
        while (next_changed_path(&log, &path, &len)) {
            const char *title = page_title(path, len);
            const char *renamed_from = log.renamed ? previous : nullptr;
            previous = title;
            if (title == nullptr)
                continue;
            if (!first)
                strbuf_append(json, ",", 1);
            first = false;
            const recent_commit &c = log.commit;
            append_commit_members(json, c.hash, c.author, c.date, c.summary);
            strbuf_append_str(json, ",\"page\":");
            strbuf_append_json_str(json, title);
            if (renamed_from != nullptr) {
                strbuf_append_str(json, ",\"renamed_from\":");
                strbuf_append_json_str(json, renamed_from);
            }
            strbuf_append(json, "}", 1);
        }
    }
    strbuf_append(json, "]", 1);
    return json->failed ? -1 : 0;
}

int build_history_json(strbuf *json, const commit_header *entries, const long *sizes, size_t count)
{
    strbuf_append(json, "[", 1);
    for (size_t i = 0; i < count; i++)
        append_history_entry(json, entries[i], sizes[i], i == 0);
    strbuf_append(json, "]", 1);
    return json->failed ? -1 : 0;
}

const char *history_listing(lorvan_handle *handle, const char *title, size_t jobs)
{
    clear_error();
    if (handle == nullptr) {
        set_error("Invalid handle");
        return s_empty_list;
    }
    if (is_empty(title))
        return wiki_history(handle);
    char relative_path[REL_PATH_SIZE];
    strbuf json{};
    // A title whose path does not fit cannot be a page: its history is empty.
    if (!relative_page_path(relative_path, title)) {
        strbuf_append(&json, "[]", 2);
        return store_listing(&handle->history_json, &json, false);
    }
    strbuf_guard json_guard{&json};
    page_log log;
    bool out_of_memory = false, log_failed = false;
    read_page_log(handle, relative_path, &log, &out_of_memory, &log_failed);

    heap_array<long> sizes;
    bool sizes_failed = false;
    if (!out_of_memory)
        out_of_memory = !look_up_sizes(handle->root, log.entries, log.paths, log.blobs, jobs, &sizes, &sizes_failed);
    if (!out_of_memory) {
        // Sized from what was read, the text takes one block.
        size_t n = log.entries.count;
        if (n <= (SIZE_MAX - log.text_len - 2) / s_entry_overhead)
            strbuf_grow(&json, log.text_len + n * s_entry_overhead + 2);
        build_history_json(&json, log.entries.items, sizes.items, n);
    }
    // A lookup at a commit that deleted the page is no failure: its size is 0.
    if (!log_failed && !sizes_failed)
        clear_error();
    return store_listing(&handle->history_json, &json, out_of_memory);
}

extern "C" const char *lorvan_get_history_json(lorvan_handle *handle, const char *title)
{
    return history_listing(handle, title, parallel_jobs());
}

extern "C" const char *lorvan_list_pages_json(lorvan_handle *handle, const char *prefix)
{
    clear_error();
    if (handle == nullptr) {
        set_error("Invalid handle");
        return s_empty_list;
    }
    const char *args[] = {"ls-files", "--cached", "--others", "--exclude-standard", "pages/",
                          nullptr};
    // The titles are read while git is still writing, in the time that
    // would otherwise go to waiting for it.
    strbuf json{};
    pages_builder pages{};
    output_watch watch{add_listed_pages, &pages};
    bool out_of_memory = false;
    auto start = [&] {
        strbuf_release(&json);
        pages = start_pages(&json, prefix);
    };
    if (run_listing(handle, [&] {
            start();
            return run_git_watched(handle->root, args, &watch, nullptr, nullptr, &out_of_memory) == 0;
        }))
        start(); // a failed ls-files lists nothing
    finish_pages(&pages);
    return store_listing(&handle->pages_json, &json, out_of_memory);
}

extern "C" const char *lorvan_get_recent_changes_json(lorvan_handle *handle, int limit)
{
    clear_error();
    if (handle == nullptr) {
        set_error("Invalid handle");
        return s_empty_list;
    }
    char count[32];
    snprintf(count, sizeof count, "-n%d", limit > 0 ? limit : 50);
    const char *args[] = {"log", count, "--name-status", "-M", s_recent_format, "--date=iso", nullptr};
    size_t captured_len;
    bool out_of_memory = false, failed = false;
    char *captured = listing_output(handle, args, &captured_len, &out_of_memory, &failed);
    strbuf json{};
    build_recent_json(&json, captured);
    free(captured);
    return store_listing(&handle->recent_json, &json, out_of_memory);
}

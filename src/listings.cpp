// JSON listings: page history, page list, recent changes.
#include "internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char s_empty_list[] = "[]";
const char s_log_format[] = "--format=format:%H%x1f%an%x1f%ad%x1f%s";
const char s_recent_format[] = "--format=commit:%H%x1f%an%x1f%ad%x1f%s";

// Hands a listing's text to its slot and returns it. A buffer that failed
// to grow part-way holds no valid JSON: it is dropped, and the static "[]"
// is returned with "out of memory".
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

struct strbuf_guard {
    strbuf *sb;
    ~strbuf_guard() { strbuf_release(sb); }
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

// Looks up the page's size at each listed commit, `jobs` lookups at a time.
// False when memory ran out.
bool look_up_sizes(const char *root, const heap_array<commit_header> &entries, const char *relative_path,
                   size_t jobs, heap_array<long> *sizes)
{
    size_t n = entries.count;
    if (!zeroed(sizes, n))
        return false;
    if (n == 0)
        return true;
    // The object names "<hash>:<path>", one after another with their NULs.
    strbuf names{};
    strbuf_guard names_guard{&names};
    heap_array<size_t> starts;
    if (!zeroed(&starts, n))
        return false;
    for (size_t i = 0; i < n; i++) {
        starts.items[i] = names.len;
        strbuf_addf(&names, "%s:%s", entries.items[i].hash, relative_path);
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

} // namespace

int build_pages_json(strbuf *json, char *output, const char *prefix)
{
    strbuf_append(json, "[", 1);
    size_t prefix_len = is_empty(prefix) ? 0 : strlen(prefix);
    bool first = true;
    if (output != nullptr) {
        line_reader lines = read_lines(output, line_end::strip_cr);
        char *path;
        size_t len;
        while (next_listed_path(&lines, &path, &len)) {
            const char *title = page_title(path, len);
            if (title == nullptr || (prefix_len > 0 && strncmp(title, prefix, prefix_len) != 0))
                continue;
            if (!first)
                strbuf_append(json, ",", 1);
            first = false;
            strbuf_append_json_str(json, title);
        }
    }
    strbuf_append(json, "]", 1);
    return json->failed ? -1 : 0;
}

int build_recent_json(strbuf *json, char *output)
{
    strbuf_append(json, "[", 1);
    bool first = true;
    if (output != nullptr) {
        recent_reader log = read_recent_log(output);
        char *path;
        size_t len;
        while (next_changed_path(&log, &path, &len)) {
            const char *title = page_title(path, len);
            if (title == nullptr)
                continue;
            if (!first)
                strbuf_append(json, ",", 1);
            first = false;
            const recent_commit &c = log.commit;
            append_commit_members(json, c.hash, c.author, c.date, c.summary);
            strbuf_append_str(json, ",\"page\":");
            strbuf_append_json_str(json, title);
            strbuf_append(json, "}", 1);
        }
    }
    strbuf_append(json, "]", 1);
    return json->failed ? -1 : 0;
}

int build_history_json(strbuf *json, const commit_header *entries, const long *sizes, size_t count)
{
    strbuf_append(json, "[", 1);
    for (size_t i = 0; i < count; i++) {
        const commit_header &e = entries[i];
        if (i > 0)
            strbuf_append(json, ",", 1);
        append_commit_members(json, e.hash, e.author, e.date, e.summary);
        strbuf_addf(json, ",\"size\":%ld}", sizes[i]);
    }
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
    bool named = !is_empty(title);
    char relative_path[REL_PATH_SIZE];
    strbuf json{};
    // A title whose path does not fit cannot be a page: its history is empty.
    if (named && !relative_page_path(relative_path, title)) {
        strbuf_append(&json, "[]", 2);
        return store_listing(&handle->history_json, &json, false);
    }
    const char *page_args[] = {"log", s_log_format, "--date=iso", "--", relative_path, nullptr};
    const char *wiki_args[] = {"log", s_log_format, "--date=iso", nullptr};
    char *captured = nullptr;
    bool out_of_memory = false;
    int result =
        run_git(handle->root, named ? page_args : wiki_args, &captured, nullptr, &out_of_memory);
    text_guard captured_guard{captured};
    strbuf_guard json_guard{&json};

    heap_array<commit_header> entries;
    if (result == 0 && captured != nullptr) {
        line_reader lines = read_lines(captured, line_end::keep_trailing_cr);
        commit_header entry;
        while (!out_of_memory && next_history_entry(&lines, &entry))
            out_of_memory = !heap_push(&entries, entry);
    }
    heap_array<long> sizes;
    if (!out_of_memory) {
        if (named)
            out_of_memory = !look_up_sizes(handle->root, entries, relative_path, jobs, &sizes);
        else
            out_of_memory = !zeroed(&sizes, entries.count);
    }
    if (!out_of_memory)
        build_history_json(&json, entries.items, sizes.items, entries.count);
    // git's failures (a log in a repository without commits, a lookup of a
    // commit that deleted the page) are not reported: only memory is.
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
    char *captured = nullptr;
    bool out_of_memory = false;
    if (run_git(handle->root, args, &captured, nullptr, &out_of_memory) != 0) {
        free(captured);
        captured = nullptr;
    }
    strbuf json{};
    build_pages_json(&json, captured, prefix);
    free(captured);
    // A failed ls-files is not reported: the list is then empty.
    clear_error();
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
    const char *args[] = {"log", count, "--name-status", s_recent_format, "--date=iso", nullptr};
    char *captured = nullptr;
    bool out_of_memory = false;
    if (run_git(handle->root, args, &captured, nullptr, &out_of_memory) != 0) {
        free(captured);
        captured = nullptr;
    }
    strbuf json{};
    build_recent_json(&json, captured);
    free(captured);
    // A failed log is not reported: the list is then empty.
    clear_error();
    return store_listing(&handle->recent_json, &json, out_of_memory);
}

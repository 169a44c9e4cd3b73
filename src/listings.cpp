// JSON listings: page history, page list, recent changes.
#include "internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

const char s_empty_list[] = "[]";
const char s_log_format[] = "--format=format:%H%x1f%an%x1f%ad%x1f%s";
const char s_recent_format[] = "--format=commit:%H%x1f%an%x1f%ad%x1f%s";
const char s_unit_separator = '\x1f';

// Splits git's output into lines in place for the page list and the recent
// changes: one leading and one trailing carriage return are removed, and
// empty lines are dropped. Calls take_line(line, length) for the others.
template <typename F>
void for_each_line(char *text, F &&take_line)
{
    char *end = text + strlen(text);
    char *start = text;
    while (start < end) {
        char *newline = static_cast<char *>(memchr(start, '\n', static_cast<size_t>(end - start)));
        char *line_end = newline != nullptr ? newline : end;
        *line_end = '\0';
        char *line = start;
        if (line < line_end && line[0] == '\r')
            line++;
        if (line < line_end && line_end[-1] == '\r')
            *--line_end = '\0';
        if (line < line_end)
            take_line(line, static_cast<size_t>(line_end - line));
        if (newline == nullptr)
            return;
        start = newline + 1;
    }
}

// Stores a listing's text in its slot and returns it. A buffer that failed
// to grow part-way holds no valid JSON: it is dropped and the static "[]"
// returned with "out of memory".
const char *store_listing(char **slot, strbuf *json, int append_result)
{
    free(*slot);
    *slot = nullptr;
    clear_error();
    if (append_result != 0) {
        strbuf_release(json);
        set_error("out of memory");
        return s_empty_list;
    }
    *slot = strbuf_detach(json);
    return *slot != nullptr ? *slot : s_empty_list;
}

// The title of a page path of `len` bytes: unquoted if git quoted it,
// backslashes turned into slashes, then "pages/<title>.wiki". Null when the
// path is not a page. Changes the path in place.
char *page_title(char *path, size_t len)
{
    if (path[0] == '"')
        len = unquote_git_path(path);
    for (char *p = static_cast<char *>(memchr(path, '\\', len)); p != nullptr;
         p = static_cast<char *>(memchr(p + 1, '\\', len - static_cast<size_t>(p + 1 - path))))
        *p = '/';
    if (len <= 11 || memcmp(path, "pages/", 6) != 0 || memcmp(path + len - 5, ".wiki", 5) != 0)
        return nullptr;
    path[len - 5] = '\0';
    return path + 6;
}

// Copies a commit field into its fixed buffer, cut back to a character
// boundary when it does not fit, so no multi-byte character is split.
template <size_t N>
void copy_field(char (&field)[N], const char *text)
{
    size_t len = strlen(text);
    if (len >= N) {
        len = N - 1;
        while (len > 0 && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80)
            len--;
    }
    memcpy(field, text, len);
    field[len] = '\0';
}

struct recent_commit {
    char hash[128];
    char author[256];
    char date[128];
    char summary[512];
};

// Opens a listing object with the four members every commit has.
int append_commit_members(strbuf *json, const char *hash, const char *author, const char *date,
                          const char *summary)
{
    int rc = strbuf_append_str(json, "{\"hash\":");
    rc |= strbuf_append_json_str(json, hash);
    rc |= strbuf_append_str(json, ",\"author\":");
    rc |= strbuf_append_json_str(json, author);
    rc |= strbuf_append_str(json, ",\"date\":");
    rc |= strbuf_append_json_str(json, date);
    rc |= strbuf_append_str(json, ",\"summary\":");
    rc |= strbuf_append_json_str(json, summary);
    return rc;
}

int append_recent_object(strbuf *json, bool *first, const recent_commit &commit, char *path)
{
    char *title = page_title(path, strlen(path));
    if (title == nullptr)
        return 0;
    int rc = 0;
    if (!*first)
        rc |= strbuf_append(json, ",", 1);
    *first = false;
    rc |= append_commit_members(json, commit.hash, commit.author, commit.date, commit.summary);
    rc |= strbuf_append_str(json, ",\"page\":");
    rc |= strbuf_append_json_str(json, title);
    rc |= strbuf_append(json, "}", 1);
    return rc;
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

} // namespace

size_t unquote_git_path(char *path)
{
    size_t len = strlen(path);
    if (len < 2 || path[0] != '"' || path[len - 1] != '"')
        return len;
    char *out = path;
    const char *in = path + 1;
    const char *end = path + len - 1;
    while (in < end) {
        if (*in != '\\' || in + 1 >= end) {
            *out++ = *in++;
            continue;
        }
        char c = in[1];
        const char *letters = "abtnvfr\"\\";
        const char values[] = {'\a', '\b', '\t', '\n', '\v', '\f', '\r', '"', '\\'};
        const char *found = strchr(letters, c);
        if (c != '\0' && found != nullptr) {
            *out++ = values[found - letters];
            in += 2;
        } else if (in + 3 < end && c >= '0' && c <= '3' && in[2] >= '0' && in[2] <= '7' &&
                   in[3] >= '0' && in[3] <= '7') {
            *out++ = static_cast<char>(((c - '0') << 6) | ((in[2] - '0') << 3) | (in[3] - '0'));
            in += 4;
        } else {
            *out++ = *in++; // not an escape git writes: keep it as it stands
        }
    }
    *out = '\0';
    return static_cast<size_t>(out - path);
}

bool split_history_line(char *line, history_entry *entry)
{
    char *first = strchr(line, s_unit_separator);
    char *second = first != nullptr ? strchr(first + 1, s_unit_separator) : nullptr;
    char *third = second != nullptr ? strchr(second + 1, s_unit_separator) : nullptr;
    if (third == nullptr)
        return false;
    *first = *second = *third = '\0';
    *entry = history_entry{line, first + 1, second + 1, third + 1};
    return true;
}

int build_pages_json(strbuf *json, char *output, const char *prefix)
{
    int rc = strbuf_append(json, "[", 1);
    size_t prefix_len = is_empty(prefix) ? 0 : strlen(prefix);
    bool first = true;
    if (output != nullptr) {
        for_each_line(output, [&](char *line, size_t len) {
            const char *title = page_title(line, len);
            if (title == nullptr || (prefix_len > 0 && strncmp(title, prefix, prefix_len) != 0))
                return;
            if (!first)
                rc |= strbuf_append(json, ",", 1);
            first = false;
            rc |= strbuf_append_json_str(json, title);
        });
    }
    rc |= strbuf_append(json, "]", 1);
    return rc;
}

int build_recent_json(strbuf *json, char *output)
{
    int rc = strbuf_append(json, "[", 1);
    bool first = true;
    recent_commit commit{};
    if (output != nullptr) {
        for_each_line(output, [&](char *line, size_t) {
            if (strncmp(line, "commit:", 7) == 0) {
                char *hash = line + 7;
                char *sep = strchr(hash, s_unit_separator);
                if (sep == nullptr)
                    return;
                *sep = '\0';
                copy_field(commit.hash, hash);
                char *author = sep + 1;
                if ((sep = strchr(author, s_unit_separator)) == nullptr)
                    return;
                *sep = '\0';
                copy_field(commit.author, author);
                char *date = sep + 1;
                if ((sep = strchr(date, s_unit_separator)) == nullptr)
                    return;
                *sep = '\0';
                copy_field(commit.date, date);
                copy_field(commit.summary, sep + 1);
                return;
            }
            char *tab = strchr(line, '\t');
            if (tab == nullptr)
                return;
            char *path = tab + 1 + strspn(tab + 1, " \t");
            // A rename names the old and the new path, a copy the source and
            // the new path; each is a path of its own.
            char *second = (line[0] == 'R' || line[0] == 'C') ? strchr(path, '\t') : nullptr;
            if (second != nullptr) {
                *second++ = '\0';
                if (line[0] == 'R')
                    rc |= append_recent_object(json, &first, commit, path);
                path = second;
            }
            rc |= append_recent_object(json, &first, commit, path);
        });
    }
    rc |= strbuf_append(json, "]", 1);
    return rc;
}

void parse_history(char *output, std::vector<history_entry> *entries)
{
    char *start = output;
    for (;;) {
        char *newline = strchr(start, '\n');
        char *next = nullptr;
        if (newline != nullptr) {
            *newline = '\0';
            next = newline + 1;
        }
        // Only one leading carriage return goes; a trailing one stays in
        // the summary.
        char *line = start[0] == '\r' ? start + 1 : start;
        history_entry entry;
        if (line[0] != '\0' && split_history_line(line, &entry))
            entries->push_back(entry);
        if (next == nullptr || *next == '\0')
            return;
        start = next;
    }
}

int build_history_json(strbuf *json, const history_entry *entries, const long *sizes, size_t count)
{
    int rc = strbuf_append(json, "[", 1);
    for (size_t i = 0; i < count; i++) {
        const history_entry &e = entries[i];
        if (i > 0)
            rc |= strbuf_append(json, ",", 1);
        rc |= append_commit_members(json, e.hash, e.author, e.date, e.summary);
        char size_piece[64];
        snprintf(size_piece, sizeof size_piece, ",\"size\":%ld}", sizes[i]);
        rc |= strbuf_append_str(json, size_piece);
    }
    rc |= strbuf_append(json, "]", 1);
    return rc;
}

const char *history_json(lorvan_handle *handle, const char *title, size_t jobs)
{
    clear_error();
    if (handle == nullptr) {
        set_error("Invalid handle");
        return s_empty_list;
    }
    bool named = !is_empty(title);
    char relative_path[REL_PATH_SIZE];
    strbuf json{};
    int rc = 0;
    // A title whose path does not fit cannot be a page: its history is empty.
    if (named && !relative_page_path(relative_path, title)) {
        rc = strbuf_append(&json, "[]", 2);
        return store_listing(&handle->history_json, &json, rc);
    }
    const char *page_args[] = {"log", s_log_format, "--date=iso", "--", relative_path, nullptr};
    const char *wiki_args[] = {"log", s_log_format, "--date=iso", nullptr};
    char *captured = nullptr;
    int result = run_git(handle->root, named ? page_args : wiki_args, &captured);
    text_guard captured_guard{captured};
    strbuf_guard json_guard{&json};

    std::vector<history_entry> entries;
    if (result == 0 && captured != nullptr)
        parse_history(captured, &entries);

    std::vector<long> sizes(entries.size(), 0);
    if (named && !entries.empty()) {
        size_t n = entries.size();
        std::vector<std::string> object_names(n);
        std::vector<const char *> arg_storage(n * 4);
        std::vector<const char *const *> args_list(n);
        for (size_t i = 0; i < n; i++) {
            object_names[i] = std::string(entries[i].hash) + ":" + relative_path;
            if (object_names[i].size() >= OBJECT_NAME_SIZE)
                object_names[i].resize(OBJECT_NAME_SIZE - 1);
            const char **args = &arg_storage[i * 4];
            args[0] = "cat-file";
            args[1] = "-s";
            args[2] = object_names[i].c_str();
            args[3] = nullptr;
            args_list[i] = args;
        }
        std::vector<int> results(n);
        std::vector<char *> outs(n, nullptr);
        run_git_many(handle->root, args_list.data(), n, jobs, results.data(), outs.data());
        for (size_t i = 0; i < n; i++) {
            if (results[i] == 0 && outs[i] != nullptr)
                sizes[i] = strtol(outs[i], nullptr, 10);
            free(outs[i]);
        }
    }

    rc = build_history_json(&json, entries.data(), sizes.data(), entries.size());
    return store_listing(&handle->history_json, &json, rc);
}

extern "C" const char *lorvan_get_history_json(lorvan_handle *handle, const char *title)
{
    try {
        return history_json(handle, title, parallel_jobs());
    } catch (const std::bad_alloc &) {
        set_error("out of memory");
        return s_empty_list;
    }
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
    if (run_git(handle->root, args, &captured) != 0) {
        free(captured);
        captured = nullptr;
    }
    strbuf json{};
    int rc = build_pages_json(&json, captured, prefix);
    free(captured);
    return store_listing(&handle->pages_json, &json, rc);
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
    if (run_git(handle->root, args, &captured) != 0) {
        free(captured);
        captured = nullptr;
    }
    strbuf json{};
    int rc = build_recent_json(&json, captured);
    free(captured);
    return store_listing(&handle->recent_json, &json, rc);
}

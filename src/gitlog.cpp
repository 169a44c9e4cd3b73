// Reading what git prints: lines, commit header lines, name-status lines and
// git's quoting of unusual paths. Everything is parsed in place.
#include "internal.h"

#include <cstdint>
#include <cstring>

namespace {

const char s_unit_separator = '\x1f';
const char s_recent_header[] = "commit:";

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

} // namespace

line_reader read_lines(char *text, line_end rule)
{
    return line_reader{text, text + strlen(text), rule};
}

line_reader read_new_lines(char *text, size_t len, size_t *done, bool complete, line_end rule)
{
    line_reader none{nullptr, nullptr, rule};
    if (*done >= len)
        return none;
    char *start = text + *done;
    char *end = static_cast<char *>(memchr(start, '\0', len - *done));
    if (end != nullptr) {
        *done = SIZE_MAX; // the text ends at its first NUL, as for read_lines
    } else if (complete) {
        end = text + len;
        *done = len;
    } else {
        end = text + len;
        while (end > start && end[-1] != '\n')
            end--;
        if (end == start)
            return none;
        *done = static_cast<size_t>(end - text);
    }
    return line_reader{start, end, rule};
}

bool next_line(line_reader *reader, char **line, size_t *len)
{
    while (reader->next != nullptr && reader->next < reader->end) {
        char *start = reader->next;
        char *newline = static_cast<char *>(memchr(start, '\n', static_cast<size_t>(reader->end - start)));
        char *line_end = newline != nullptr ? newline : reader->end;
        *line_end = '\0';
        reader->next = newline != nullptr ? newline + 1 : nullptr;
        if (start < line_end && start[0] == '\r')
            start++;
        if (reader->rule == line_end::strip_cr && start < line_end && line_end[-1] == '\r')
            *--line_end = '\0';
        if (start < line_end) {
            *line = start;
            *len = static_cast<size_t>(line_end - start);
            return true;
        }
    }
    return false;
}

int split_commit_header(char *text, commit_header *header)
{
    const char **fields[] = {&header->hash, &header->author, &header->date};
    char *field = text;
    for (int found = 0; found < 3; found++) {
        char *separator = strchr(field, s_unit_separator);
        if (separator == nullptr)
            return found;
        *separator = '\0';
        *fields[found] = field;
        field = separator + 1;
    }
    header->summary = field;
    return 3;
}

bool next_history_entry(line_reader *reader, commit_header *entry)
{
    char *line;
    size_t len;
    while (next_line(reader, &line, &len)) {
        commit_header fields{};
        if (split_commit_header(line, &fields) == 3) {
            *entry = fields;
            return true;
        }
    }
    return false;
}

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

bool next_listed_path(line_reader *reader, char **path, size_t *len)
{
    if (!next_line(reader, path, len))
        return false;
    if ((*path)[0] == '"')
        *len = unquote_git_path(*path);
    return true;
}

recent_reader read_recent_log(char *output)
{
    recent_reader reader{};
    reader.lines = read_lines(output, line_end::strip_cr);
    return reader;
}

bool next_changed_path(recent_reader *reader, char **path, size_t *len)
{
    char *found = reader->pending;
    reader->pending = nullptr;
    reader->renamed = found != nullptr;
    char *line;
    size_t line_len;
    while (found == nullptr && next_line(&reader->lines, &line, &line_len)) {
        if (strncmp(line, s_recent_header, sizeof s_recent_header - 1) == 0) {
            // A short header overwrites only the fields before its last
            // separator; the others keep what earlier headers left.
            commit_header fields{};
            int count = split_commit_header(line + sizeof s_recent_header - 1, &fields);
            recent_commit &commit = reader->commit;
            if (count >= 1)
                copy_field(commit.hash, fields.hash);
            if (count >= 2)
                copy_field(commit.author, fields.author);
            if (count == 3) {
                copy_field(commit.date, fields.date);
                copy_field(commit.summary, fields.summary);
            }
            continue;
        }
        char *tab = strchr(line, '\t');
        if (tab == nullptr)
            continue;
        found = tab + 1 + strspn(tab + 1, " \t");
        // A rename names the old and the new path, a copy the source and
        // the new path; each is a path of its own, and a copy's source did
        // not change.
        char *second = (line[0] == 'R' || line[0] == 'C') ? strchr(found, '\t') : nullptr;
        if (second != nullptr) {
            *second++ = '\0';
            if (line[0] == 'R')
                reader->pending = second;
            else
                found = second;
        }
    }
    if (found == nullptr)
        return false;
    *path = found;
    *len = unquote_git_path(found);
    return true;
}

char *raw_line_path(char *line, const char **blob, char *status)
{
    // ":<mode> <mode> <old object> <new object> <status>", a tab, the paths.
    if (line[0] != ':')
        return nullptr;
    char *field = line + 1;
    for (int i = 0; i < 3; i++) {
        field = strchr(field, ' ');
        if (field == nullptr)
            return nullptr;
        field++;
    }
    char *end = strchr(field, ' ');
    if (end == nullptr)
        return nullptr;
    size_t len = static_cast<size_t>(end - field);
    if ((len != 40 && len != 64) || strspn(field, "0123456789abcdef") != len)
        return nullptr;
    char *path = name_status_path(end + 1);
    if (path == nullptr)
        return nullptr;
    // The new object is all zeros where the commit deleted the page: git
    // then answers "missing", a size of 0.
    if (status != nullptr)
        *status = end[1];
    *end = '\0';
    *blob = field;
    return path;
}

char *name_status_path(char *line)
{
    char *p = line;
    if (*p < 'A' || *p > 'Z')
        return nullptr;
    do
        p++;
    while (*p >= '0' && *p <= '9');
    if (*p != '\t')
        return nullptr;
    char *path = p + 1;
    // A rename or copy names the path before it, then the path the commit
    // gave.
    if (line[0] == 'R' || line[0] == 'C')
        if (char *second = strchr(path, '\t'))
            path = second + 1;
    size_t len = strlen(path);
    if (len > 0 && path[len - 1] == '\r')
        path[len - 1] = '\0'; // a CRLF line end; no page path ends in one
    unquote_git_path(path);
    return path;
}

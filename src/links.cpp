// Wiki links: rewriting the links to a page that is renamed.
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The title a link names, as a page path reads it: "\" is "/", and empty and
// "." parts name nothing.
bool same_title(std::string_view a, std::string_view b)
{
    auto next_part = [](std::string_view *rest) {
        for (;;) {
            if (rest->empty())
                return std::string_view();
            size_t end = rest->find_first_of("/\\");
            std::string_view part = rest->substr(0, end);
            *rest = end == std::string_view::npos ? std::string_view() : rest->substr(end + 1);
            if (!part.empty() && part != ".")
                return part;
        }
    };
    for (;;) {
        std::string_view pa = next_part(&a), pb = next_part(&b);
        if (pa != pb)
            return false;
        if (pa.empty())
            return true;
    }
}

size_t run_length(std::string_view text, size_t at, char c)
{
    size_t end = at;
    while (end < text.size() && text[end] == c)
        end++;
    return end - at;
}

// The opening fence of a fenced code block: up to three spaces, then three or
// more "`" or "~". Its character and length, or 0.
size_t fence_of(std::string_view line, char *c)
{
    size_t indent = 0;
    while (indent < line.size() && indent < 4 && line[indent] == ' ')
        indent++;
    if (indent > 3 || indent >= line.size() || (line[indent] != '`' && line[indent] != '~'))
        return 0;
    size_t n = run_length(line, indent, line[indent]);
    if (n < 3 || (line[indent] == '`' && line.find('`', indent + n) != std::string_view::npos))
        return 0;
    *c = line[indent];
    return n;
}

bool is_blank(std::string_view line)
{
    return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Rewrites the links of one line of prose, outside its code spans.
size_t rewrite_line(std::string_view line, std::string_view old_title, std::string_view new_title, strbuf *out)
{
    size_t count = 0, copied = 0, at = 0;
    while (at < line.size()) {
        if (line[at] == '`') {
            // A code span runs to the next run of as many backticks; without
            // one, the backticks are text.
            size_t n = run_length(line, at, '`');
            size_t close = at + n;
            for (;;) {
                close = line.find('`', close);
                if (close == std::string_view::npos)
                    break;
                size_t m = run_length(line, close, '`');
                if (m == n)
                    break;
                close += m;
            }
            at = close == std::string_view::npos ? at + n : close + n;
            continue;
        }
        if (line.compare(at, 2, "[[") != 0) {
            at++;
            continue;
        }
        size_t end = line.find("]]", at + 2);
        if (end == std::string_view::npos)
            break;
        std::string_view inside = line.substr(at + 2, end - at - 2);
        size_t bar = inside.find('|');
        std::string_view target = inside.substr(0, bar);
        if (target.find_first_of("[]") == std::string_view::npos && same_title(target, old_title) &&
            !target.empty()) {
            strbuf_append(out, line.data() + copied, at + 2 - copied);
            strbuf_append(out, new_title.data(), new_title.size());
            copied = at + 2 + target.size();
            count++;
        }
        at = end + 2;
    }
    strbuf_append(out, line.data() + copied, line.size() - copied);
    return count;
}

// Reads a page file, reached as a read reaches it, into `text`.
bool read_page_file(const lorvan_handle *handle, const char *title, strbuf *text)
{
    char name[REL_PATH_SIZE];
    fd_guard dir(open_page_directory(handle->root, title, false, name));
    fd_guard file(dir.fd < 0 ? -1 : openat(dir.fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(file.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return !text->failed;
        strbuf_append(text, chunk, static_cast<size_t>(n));
    }
}

} // namespace

size_t rewrite_links(std::string_view text, std::string_view old_title, std::string_view new_title, strbuf *out)
{
    size_t count = 0;
    char fence = 0;
    size_t fence_len = 0;
    bool after_blank = true, in_indented = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view line = text.substr(at, end - at);
        at = end;
        char c = 0;
        size_t n = 0;
        if (fence_len > 0) {
            // Inside a fenced block until a fence of its kind, as long.
            size_t indent = line.find_first_not_of(' ');
            if (indent != std::string_view::npos && indent <= 3 && line[indent] == fence &&
                run_length(line, indent, fence) >= fence_len && is_blank(line.substr(indent + run_length(line, indent, fence))))
                fence_len = 0;
            strbuf_append(out, line.data(), line.size());
            continue;
        }
        if ((n = fence_of(line, &c)) > 0) {
            fence = c;
            fence_len = n;
            strbuf_append(out, line.data(), line.size());
            continue;
        }
        // An indented block starts after a blank line and goes on while its
        // lines are indented or blank. (Inside a list such lines are the
        // item's text; left as they are, a link there is not rewritten.)
        bool blank = is_blank(line);
        bool indented = line.starts_with("    ") || line.starts_with("\t");
        if (in_indented && !blank && !indented)
            in_indented = false;
        else if (!in_indented && indented && !blank && after_blank)
            in_indented = true;
        after_blank = blank;
        if (in_indented || blank) {
            strbuf_append(out, line.data(), line.size());
            continue;
        }
        count += rewrite_line(line, old_title, new_title, out);
    }
    return count;
}

int rewrite_links_to(lorvan_handle *handle, const change_lock &lock, const char *old_title, const char *new_title,
                     rewritten_pages *written)
{
    // Only pages whose text holds the title's last part can link to it.
    std::string_view old_view(old_title);
    size_t last_separator = old_view.find_last_of("/\\");
    std::string_view last = last_separator == std::string_view::npos ? old_view : old_view.substr(last_separator + 1);
    char pattern[REL_PATH_SIZE];
    snprintf(pattern, sizeof pattern, "%.*s", static_cast<int>(last.size()), last.data());
    const char *grep[] = {"grep", "-l", "-z", "-F", "-e", pattern, "--", "pages/", nullptr};
    char *found = nullptr;
    size_t found_len = 0;
    int result = run_git(handle->root, grep, &found, &found_len);
    if (result == 1) { // no page holds it
        free(found);
        clear_error();
        return 0;
    }
    if (result != 0) {
        free(found);
        return -1;
    }
    std::string_view paths(found != nullptr ? found : "", found_len);
    int status = 0;
    for (size_t at = 0; at < paths.size() && status == 0;) {
        size_t end = paths.find('\0', at);
        if (end == std::string_view::npos)
            end = paths.size();
        char path[REL_PATH_SIZE];
        snprintf(path, sizeof path, "%.*s", static_cast<int>(end - at), paths.data() + at);
        at = end + 1;
        char title_buffer[REL_PATH_SIZE];
        memcpy(title_buffer, path, sizeof title_buffer);
        const char *title = page_title(title_buffer, strlen(title_buffer));
        strbuf text{}, rewritten{};
        strbuf_guard text_guard{&text}, rewritten_guard{&rewritten};
        char absolute[ABS_PATH_SIZE];
        // The page itself keeps its text: rewritten, a short page would no
        // longer be found as renamed, and its history would end here.
        if (title == nullptr || same_title(title, new_title) || !read_page_file(handle, title, &text) ||
            !absolute_page_path(absolute, handle->root, title))
            continue;
        if (rewrite_links(std::string_view(text.data != nullptr ? text.data : "", text.len), old_title, new_title,
                          &rewritten) == 0)
            continue;
        if (rewritten.failed) {
            set_error("out of memory");
            status = -1;
            break;
        }
        auto page = std::make_unique<rewritten_page>();
        page->title = title;
        page->relative = path;
        if (!keep_file(handle, k_pages_folder, page->title.c_str(), k_page_suffix, page->relative.c_str(),
                       &page->before)) {
            status = -1;
            break;
        }
        written->push_back(std::move(page));
        char name[REL_PATH_SIZE];
        fd_guard dir(open_page_directory(handle->root, title, false, name));
        const char *add[] = {"add", path, nullptr};
        if (write_wiki_file(lock, dir.fd, name, absolute, rewritten.data != nullptr ? rewritten.data : "",
                            rewritten.len) != 0 ||
            run_git(handle->root, add, nullptr) != 0)
            status = -1;
    }
    free(found);
    return status;
}

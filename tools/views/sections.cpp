#include "sections.h"

namespace {

// The level of an ATX heading line ("# x", at most three spaces before),
// or 0.
int heading_level(std::string_view line)
{
    size_t at = 0;
    while (at < 3 && at < line.size() && line[at] == ' ')
        at++;
    int level = 0;
    while (at < line.size() && line[at] == '#' && level < 7) {
        at++;
        level++;
    }
    if (level == 0 || level > 6)
        return 0;
    return at == line.size() || line[at] == ' ' || line[at] == '\t' || line[at] == '\r' ? level : 0;
}

// The fence a line opens or closes (``` or ~~~, three or more), or "".
std::string_view fence_of(std::string_view line)
{
    size_t at = 0;
    while (at < 3 && at < line.size() && line[at] == ' ')
        at++;
    if (at >= line.size() || (line[at] != '`' && line[at] != '~'))
        return {};
    size_t run = at;
    while (run < line.size() && line[run] == line[at])
        run++;
    return run - at >= 3 ? line.substr(at, run - at) : std::string_view();
}

} // namespace

std::vector<text_section> page_sections(std::string_view text)
{
    std::vector<text_section> sections;
    std::string_view open_fence;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        size_t next = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view line = text.substr(at, next - at);
        if (line.ends_with('\n'))
            line.remove_suffix(1);
        std::string_view fence = fence_of(line);
        if (!open_fence.empty()) {
            // A closing fence is at least as long as the opening one, of
            // the same character, with nothing after it but blanks.
            if (!fence.empty() && fence[0] == open_fence[0] && fence.size() >= open_fence.size() &&
                line.find_first_not_of(" \t\r", line.find(fence) + fence.size()) == std::string_view::npos)
                open_fence = {};
        } else if (!fence.empty()) {
            open_fence = fence;
        } else if (int level = heading_level(line)) {
            for (text_section &open : sections)
                if (open.end == text.size() + 1 && open.level >= level)
                    open.end = at;
            sections.push_back({at, text.size() + 1, level});
        }
        at = next;
    }
    for (text_section &open : sections)
        if (open.end == text.size() + 1)
            open.end = text.size();
    return sections;
}

bool replace_section(std::string_view text, size_t n, std::string_view replacement, std::string *out)
{
    std::vector<text_section> sections = page_sections(text);
    if (n >= sections.size())
        return false;
    const text_section &s = sections[n];
    *out = std::string(text.substr(0, s.begin));
    *out += replacement;
    if (s.end < text.size() && !replacement.empty() && replacement.back() != '\n')
        *out += '\n';
    *out += text.substr(s.end);
    return true;
}

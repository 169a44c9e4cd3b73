#include "diffview.h"

#include "escape.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace {

// Beyond these, changed words are not looked for: the comparison costs the
// product of the two lines' lengths in words.
constexpr size_t most_words = 400;
constexpr size_t most_marked_pairs = 2000;

// "-12,3" or "+12" after the hunk's "@@ ".
bool parse_range(std::string_view text, char sign, int *start, int *count)
{
    if (text.empty() || text.front() != sign)
        return false;
    text.remove_prefix(1);
    size_t comma = text.find(',');
    std::string_view first = text.substr(0, comma);
    *count = 1;
    if (std::from_chars(first.data(), first.data() + first.size(), *start).ec != std::errc() || first.empty())
        return false;
    if (comma != std::string_view::npos) {
        std::string_view second = text.substr(comma + 1);
        if (second.empty() || std::from_chars(second.data(), second.data() + second.size(), *count).ec != std::errc())
            return false;
    }
    return true;
}

bool parse_hunk_header(std::string_view line, diff_hunk *hunk)
{
    // "@@ -OLD +NEW @@ section"
    if (!line.starts_with("@@ "))
        return false;
    line.remove_prefix(3);
    size_t space = line.find(' ');
    if (space == std::string_view::npos || !parse_range(line.substr(0, space), '-', &hunk->old_start, &hunk->old_count))
        return false;
    line.remove_prefix(space + 1);
    space = line.find(' ');
    if (space == std::string_view::npos || !parse_range(line.substr(0, space), '+', &hunk->new_start, &hunk->new_count))
        return false;
    line.remove_prefix(space + 1);
    if (!line.starts_with("@@"))
        return false;
    line.remove_prefix(2);
    if (line.starts_with(" "))
        line.remove_prefix(1);
    hunk->section = line;
    return true;
}

// Words, runs of blanks and single other characters: the units in which
// a change inside a line is shown.
std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    auto is_word = [](unsigned char c) { return c >= 0x80 || c == '_' || std::isalnum(c); };
    while (i < line.size()) {
        size_t start = i;
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (is_word(c)) {
            while (i < line.size() && is_word(static_cast<unsigned char>(line[i])))
                i++;
        } else if (c == ' ' || c == '\t') {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                i++;
        } else {
            i++;
        }
        out.push_back(line.substr(start, i - start));
    }
    return out;
}

const char *sign_of(char kind)
{
    return kind == '+' ? "+" : kind == '-' ? "\xE2\x88\x92" : " ";
}

const char *class_of(char kind)
{
    return kind == '+' ? "add" : kind == '-' ? "del" : "same";
}

std::string number_cell(int number)
{
    return number > 0 ? "<td class=\"ln\">" + std::to_string(number) + "</td>" : "<td class=\"ln\"></td>";
}

std::string range_text(int start, int count)
{
    if (count == 0)
        return "none";
    return count == 1 ? std::to_string(start) : std::to_string(start) + "\xE2\x80\x93" + std::to_string(start + count - 1);
}

// One hunk's lines with each changed line's HTML: runs of '-' lines
// followed by '+' lines are compared pairwise, in order.
struct shown_line {
    const diff_line *line;
    std::string html;
    int partner = -1; // in a split view: the index of the '+' line beside this '-' line
};

std::vector<shown_line> shown_lines(const diff_hunk &hunk, size_t *pairs_marked)
{
    std::vector<shown_line> out;
    const auto &lines = hunk.lines;
    for (size_t i = 0; i < lines.size();) {
        if (lines[i].kind != '-') {
            out.push_back({&lines[i], html_escape(lines[i].text)});
            i++;
            continue;
        }
        size_t dels = i, adds = i;
        while (adds < lines.size() && lines[adds].kind == '-')
            adds++;
        size_t end = adds;
        while (end < lines.size() && lines[end].kind == '+')
            end++;
        size_t del_count = adds - dels, add_count = end - adds;
        size_t first = out.size();
        for (size_t k = 0; k < del_count + add_count; k++) {
            const diff_line &line = lines[dels + k];
            bool paired = k < del_count ? k < add_count : k - del_count < del_count;
            std::string html;
            if (paired && *pairs_marked < most_marked_pairs) {
                const diff_line &other = k < del_count ? lines[adds + k] : lines[dels + (k - del_count)];
                html = marked_words(line.text, other.text, k < del_count ? "del" : "ins");
            } else {
                html = html_escape(line.text);
            }
            out.push_back({&line, std::move(html)});
        }
        *pairs_marked += std::min(del_count, add_count);
        for (size_t k = 0; k < del_count && k < add_count; k++)
            out[first + k].partner = static_cast<int>(first + del_count + k);
        i = end;
    }
    return out;
}

void unified_hunk(const diff_hunk &hunk, size_t *pairs_marked, std::string *out)
{
    for (const shown_line &s : shown_lines(hunk, pairs_marked)) {
        const char *cls = class_of(s.line->kind);
        *out += std::string("<tr class=\"") + cls + "\">" + number_cell(s.line->old_number) +
                number_cell(s.line->new_number) + "<td class=\"code\"><span class=\"sign\">" + sign_of(s.line->kind) +
                "</span>" + s.html + "</td></tr>\n";
    }
}

void split_hunk(const diff_hunk &hunk, size_t *pairs_marked, std::string *out)
{
    std::vector<shown_line> lines = shown_lines(hunk, pairs_marked);
    std::vector<bool> placed(lines.size(), false);
    auto side = [](const shown_line *s, bool old_side) {
        if (s == nullptr)
            return std::string("<td class=\"ln\"></td><td class=\"code empty\"></td>");
        const char *cls = class_of(s->line->kind);
        return number_cell(old_side ? s->line->old_number : s->line->new_number) + "<td class=\"code " + cls + "\">" +
               s->html + "</td>";
    };
    for (size_t i = 0; i < lines.size(); i++) {
        if (placed[i])
            continue;
        const shown_line &s = lines[i];
        const shown_line *left = nullptr, *right = nullptr;
        if (s.line->kind == ' ') {
            left = right = &s;
        } else if (s.line->kind == '-') {
            left = &s;
            if (s.partner >= 0) {
                right = &lines[s.partner];
                placed[s.partner] = true;
            }
        } else {
            right = &s;
        }
        *out += "<tr>" + side(left, true) + side(right, false) + "</tr>\n";
    }
}

} // namespace

std::vector<diff_hunk> parse_diff(std::string_view git_diff)
{
    std::vector<diff_hunk> hunks;
    int old_number = 0, new_number = 0;
    while (!git_diff.empty()) {
        size_t end = git_diff.find('\n');
        std::string_view line = git_diff.substr(0, end);
        git_diff = end == std::string_view::npos ? std::string_view() : git_diff.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        diff_hunk header;
        if (parse_hunk_header(line, &header)) {
            hunks.push_back(std::move(header));
            old_number = hunks.back().old_start;
            new_number = hunks.back().new_start;
            continue;
        }
        // Before the first hunk everything is git's header; inside one,
        // only the three kinds of line count.
        if (hunks.empty() || line.empty())
            continue;
        char kind = line.front();
        if (kind != ' ' && kind != '-' && kind != '+')
            continue;
        diff_line row{kind, 0, 0, std::string(line.substr(1))};
        if (kind != '+')
            row.old_number = old_number++;
        if (kind != '-')
            row.new_number = new_number++;
        hunks.back().lines.push_back(std::move(row));
    }
    return hunks;
}

std::string diff_table(const std::vector<diff_hunk> &hunks, bool split)
{
    std::string out = std::string("<table id=\"diff\" class=\"diff ") + (split ? "split" : "unified") + "\">\n";
    if (split)
        out += "<colgroup><col class=\"ln\"><col class=\"code\"><col class=\"ln\"><col class=\"code\"></colgroup>\n";
    else
        out += "<colgroup><col class=\"ln\"><col class=\"ln\"><col class=\"code\"></colgroup>\n";
    size_t pairs_marked = 0;
    for (const diff_hunk &hunk : hunks) {
        out += "<tbody>\n<tr class=\"hunk\"><td colspan=\"" + std::string(split ? "4" : "3") + "\">Lines " +
               range_text(hunk.old_start, hunk.old_count) + " \xE2\x86\x92 " + range_text(hunk.new_start, hunk.new_count);
        if (!hunk.section.empty())
            out += " <span class=\"section\">" + html_escape(hunk.section) + "</span>";
        out += "</td></tr>\n";
        if (split)
            split_hunk(hunk, &pairs_marked, &out);
        else
            unified_hunk(hunk, &pairs_marked, &out);
        out += "</tbody>\n";
    }
    out += "</table>\n";
    return out;
}

std::string marked_words(std::string_view line, std::string_view other, const char *tag)
{
    std::vector<std::string_view> a = words(line), b = words(other);
    if (a.size() > most_words || b.size() > most_words || a.empty())
        return html_escape(line);
    // Longest common subsequence of the words, by a table from the end.
    size_t n = a.size(), m = b.size();
    std::vector<unsigned short> table((n + 1) * (m + 1), 0);
    auto at = [&](size_t i, size_t j) -> unsigned short & { return table[i * (m + 1) + j]; };
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;)
            at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    std::vector<bool> kept(n, false);
    size_t common_bytes = 0;
    for (size_t i = 0, j = 0; i < n && j < m;) {
        if (a[i] == b[j]) {
            kept[i] = true;
            common_bytes += a[i].size();
            i++, j++;
        } else if (at(i + 1, j) >= at(i, j + 1)) {
            i++;
        } else {
            j++;
        }
    }
    // Lines that share little (blanks aside) are simply replaced: marking
    // every word would only add noise.
    size_t blank_common = 0;
    for (size_t i = 0; i < n; i++)
        if (kept[i] && a[i].find_first_not_of(" \t") == std::string_view::npos)
            blank_common += a[i].size();
    if ((common_bytes - blank_common) * 3 < std::max(line.size(), other.size()))
        return html_escape(line);
    std::string out;
    for (size_t i = 0; i < n;) {
        if (kept[i]) {
            out += html_escape(a[i++]);
            continue;
        }
        std::string changed;
        while (i < n && !kept[i])
            changed += a[i++];
        ((out += '<') += tag) += '>';
        out += html_escape(changed);
        ((out += "</") += tag) += '>';
    }
    return out;
}

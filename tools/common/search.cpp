/*
 * Finds the pages that hold all words of a query and returns them sorted, with the matching lines.
 * search_pages folds the query through search_words, asks the wiki for its titles, then fetches
 * the pages one at a time and gives them to search_page. Query, titles and lines all pass through
 * fold_case before they are compared, so both sides of a comparison must be folded the same way.
 * The hits carry the text as written, not the folded form.
 */
#include "search.h"

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string fold_ascii(std::string_view text)
{
    std::string folded(text);
    for (char &c : folded)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

bool contains_any(std::string_view folded, const std::vector<std::string> &words)
{
    return std::any_of(words.begin(), words.end(),
                       [&](const std::string &word) { return folded.find(word) != std::string_view::npos; });
}

// One page against the folded words; false when it is no hit.
bool search_page(std::string_view title, std::string_view text, const std::vector<std::string> &words,
                 search_hit *hit)
{
    // The title's words are marked first and the lines below add to the same flags. So for "red
    // fox" a page titled "Red" is a hit when "fox" occurs somewhere in its text, though
    // title_matches stays false.
    std::string folded_title = fold_case(title);
    std::vector<bool> found(words.size(), false);
    bool title_matches = true;
    for (size_t i = 0; i < words.size(); i++) {
        found[i] = folded_title.find(words[i]) != std::string::npos;
        title_matches = title_matches && found[i];
    }
    std::vector<search_line> lines;
    size_t number = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        number++;
        start = end + 1;
        std::string folded = fold_case(line);
        if (!contains_any(folded, words))
            continue;
        for (size_t i = 0; i < words.size(); i++)
            found[i] = found[i] || folded.find(words[i]) != std::string::npos;
        lines.push_back({number, std::string(line)});
    }
    // A word still unmarked after title and text means no hit, and *hit is left untouched.
    if (std::find(found.begin(), found.end(), false) != found.end())
        return false;
    *hit = {std::string(title), title_matches, std::move(lines)};
    return true;
}

} // namespace

std::string fold_case(std::string_view text)
{
    if (text.empty())
        return {};
    // Folding and composing change nothing in ASCII but its capitals.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return fold_ascii(text);
    // Composing makes an accented letter equal whether it was typed as one code point or as a
    // letter with a combining mark. A negative result other than lack of memory, such as for
    // invalid UTF-8, falls back to ASCII folding.
    utf8proc_uint8_t *mapped = nullptr;
    utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t *>(text.data()),
                                      static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                                      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                                                     UTF8PROC_CASEFOLD));
    // The buffer comes from malloc, so it is owned before the result is checked and freed on each
    // return and throw.
    std::unique_ptr<utf8proc_uint8_t, decltype(&free)> owned(mapped, free);
    if (n == UTF8PROC_ERROR_NOMEM)
        throw std::bad_alloc();
    if (n < 0)
        return fold_ascii(text);
    return std::string(reinterpret_cast<const char *>(mapped), static_cast<size_t>(n));
}

std::vector<std::string> search_words(std::string_view query)
{
    std::vector<std::string> words;
    for (size_t at = 0; at < query.size();) {
        while (at < query.size() && is_space(query[at]))
            at++;
        size_t end = at;
        while (end < query.size() && !is_space(query[end]))
            end++;
        // The range is empty when only white space was left, so trailing blanks add no empty word,
        // which would match every line.
        if (end > at)
            words.push_back(fold_case(query.substr(at, end - at)));
        at = end;
    }
    return words;
}

std::vector<search_hit> search_pages(lorvan_handle *wiki, std::string_view query, std::string_view prefix)
{
    std::vector<search_hit> hits;
    std::vector<std::string> words = search_words(query);
    if (words.empty())
        return hits;
    // A string_view need not end in a null byte, so the prefix is copied before it goes to the C
    // interface.
    std::string prefix_text(prefix);
    const char *listing = lorvan_list_pages_json(wiki, prefix_text.empty() ? nullptr : prefix_text.c_str());
    if (lorvan_last_error()[0] != '\0')
        throw std::runtime_error(lorvan_last_error());
    nlohmann::json titles = nlohmann::json::parse(listing, nullptr, false);
    if (titles.is_discarded() || !titles.is_array())
        throw std::runtime_error("the page list is not a JSON array");
    for (const auto &entry : titles) {
        if (!entry.is_string())
            continue;
        const std::string &title = entry.get_ref<const std::string &>();
        // A page removed since the listing has no text left to search.
        const char *text = lorvan_get_page(wiki, title.c_str());
        search_hit hit;
        if (search_page(title, text != nullptr ? text : "", words, &hit))
            hits.push_back(std::move(hit));
    }
    std::stable_sort(hits.begin(), hits.end(), [](const search_hit &a, const search_hit &b) {
        if (a.title_matches != b.title_matches)
            return a.title_matches;
        return a.title < b.title;
    });
    return hits;
}

// `lorvan search WORDS...`: the pages the search index ranks for a query,
// with the same words, syntax and order as the web server's search, since
// both ask the same index (tools/index). The index is brought up to date
// with HEAD first, or built when it is missing.
#include "search_command.h"

#include "index.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

struct search_args {
    std::vector<std::string> words;
    size_t page = 1, per_page = 20;
    bool as_json = false;
};
search_args args;

const CLI::Validator page_count(
    [](std::string &value) -> std::string {
        if (value.empty() || value.size() > 6 || value.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(value) == 0)
            return "not a number from 1: " + value;
        return {};
    },
    "N");

void declare_search(CLI::App &sub)
{
    sub.add_option("WORDS", args.words,
                   "The query: words (each also matching words it begins), \"a phrase\", -word, "
                   "a OR b, title:word")
        ->required();
    sub.add_option("--page", args.page, "Which page of results (default: 1)")->check(page_count);
    sub.add_option("--per-page", args.per_page, "Results on a page (default: 20)")->check(page_count);
    sub.add_flag("--json", args.as_json, "Print the results as JSON");
}

struct index_closer {
    void operator()(page_index *index) const { index_close(index); }
};

nlohmann::ordered_json as_json(const index_results &results)
{
    nlohmann::ordered_json hits = nlohmann::ordered_json::array();
    for (const index_hit &hit : results.hits) {
        nlohmann::ordered_json snippet = nlohmann::ordered_json::array();
        for (const snippet_part &part : hit.snippet)
            snippet.push_back({{"text", part.text}, {"marked", part.marked}});
        hits.push_back({{"title", hit.title}, {"title_matches", hit.title_matches}, {"snippet", snippet}});
    }
    return {{"total", results.total},     {"page", args.page},  {"per_page", args.per_page},
            {"suggestion", results.suggestion}, {"hits", hits}};
}

// The snippet's lines, indented, the matched words in bold on a terminal.
void print_snippet(const index_hit &hit, bool bold)
{
    std::string out = "    ";
    for (const snippet_part &part : hit.snippet) {
        if (part.text == "\n") {
            out += "\n    ";
            continue;
        }
        out += part.marked && bold ? "\x1b[1m" + one_line(part.text) + "\x1b[0m" : one_line(part.text);
    }
    std::cout << out << "\n";
}

int run_search(command_context &ctx)
{
    std::string query;
    for (const std::string &word : args.words)
        query += (query.empty() ? "" : " ") + word;
    std::string error;
    std::unique_ptr<page_index, index_closer> index(index_open(ctx.wiki_dir, ctx.wiki, &error));
    if (!index)
        return fail(error);
    if (args.per_page > 1000)
        args.per_page = 1000;
    index_results results = index_search(*index, query, (args.page - 1) * args.per_page, args.per_page);
    if (args.as_json) {
        std::cout << as_json(results).dump() << "\n";
        return results.total == 0 ? EXIT_FAILED : EXIT_OK;
    }
    if (!results.suggestion.empty())
        std::cerr << "lorvan: did you mean: " << results.suggestion << "\n";
    if (results.total == 0)
        return EXIT_FAILED;
    start_pager();
    bool bold = output_is_terminal();
    for (const index_hit &hit : results.hits) {
        std::cout << hit.title << "\n";
        if (!hit.snippet.empty())
            print_snippet(hit, bold);
    }
    size_t first = (args.page - 1) * args.per_page + 1, pages = (results.total + args.per_page - 1) / args.per_page;
    std::cout << "\n" << results.total << (results.total == 1 ? " page matches" : " pages match");
    if (!results.hits.empty() && pages > 1)
        std::cout << "; " << first << " to " << first + results.hits.size() - 1 << " here, page " << args.page << " of "
                  << pages;
    std::cout << ".\n";
    return EXIT_OK;
}

} // namespace

const command search_command = {"search", "Search the pages through the index, ranked as the web server ranks them",
                                true, declare_search, run_search};

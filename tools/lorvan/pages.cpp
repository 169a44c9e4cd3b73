// The page subcommands: init, save, show, rm, rollback, log, diff, ls,
// recent, grep and version. Each is a declare function for its options and
// a run function; the values parsed live in `args` below.
#include "pages.h"

#include "../common/search.h"
#include "table.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The parsed values of whichever page subcommand runs.
struct page_args {
    std::string title, file, message, author, revision, from_rev, to_rev, prefix;
    std::vector<std::string> words;
    bool as_json = false;
    int limit = 0;
};
page_args args;

const char *optional(const std::string &text)
{
    return text.empty() ? nullptr : text.c_str();
}

void add_title(CLI::App &sub, const char *help = "The page's title")
{
    sub.add_option("title", args.title, help)->required();
}

void add_author(CLI::App &sub)
{
    sub.add_option("--author", args.author, "The author: \"Name <mail>\" or a bare name");
}

void add_json(CLI::App &sub)
{
    sub.add_flag("--json", args.as_json, "Print the library's JSON unchanged");
}

bool read_all(std::istream &in, std::string *text)
{
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

std::string short_hash(const nlohmann::json &change)
{
    return change.value("hash", "").substr(0, 7);
}

// One line of a subject, so a table row stays one line.
std::string one_line(std::string text)
{
    for (char &c : text)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    return text;
}

// Prints a listing: the library's JSON unchanged, or a table built from it.
int print_listing(const char *json_text, const std::vector<std::string> &header,
                  std::vector<std::string> (*row_of)(const nlohmann::json &))
{
    if (lorvan_last_error()[0] != '\0')
        return fail_with_last_error();
    if (args.as_json) {
        std::cout << json_text << "\n";
        return EXIT_OK;
    }
    nlohmann::json listing = nlohmann::json::parse(json_text, nullptr, false);
    if (listing.is_discarded() || !listing.is_array())
        return fail("the library returned a listing that is not a JSON array");
    if (listing.empty())
        return EXIT_OK;
    std::vector<std::vector<std::string>> rows;
    if (!header.empty())
        rows.push_back(header);
    for (const auto &item : listing)
        rows.push_back(row_of(item));
    std::cout << format_table(rows);
    return EXIT_OK;
}

std::vector<std::string> page_history_row(const nlohmann::json &c)
{
    return {short_hash(c), c.value("date", ""), one_line(c.value("author", "")),
            std::to_string(c.value("size", 0L)), one_line(c.value("summary", ""))};
}

std::vector<std::string> wiki_history_row(const nlohmann::json &c)
{
    return {short_hash(c), c.value("date", ""), one_line(c.value("author", "")),
            one_line(c.value("summary", ""))};
}

std::vector<std::string> recent_row(const nlohmann::json &c)
{
    return {short_hash(c), c.value("date", ""), one_line(c.value("author", "")),
            one_line(c.value("page", "")), one_line(c.value("summary", ""))};
}

std::vector<std::string> page_row(const nlohmann::json &title)
{
    return {one_line(title.is_string() ? title.get<std::string>() : "")};
}

void declare_nothing(CLI::App &) {}

int run_init(command_context &ctx)
{
    if (lorvan_last_error()[0] != '\0')
        warn(lorvan_last_error());
    std::cout << "Wiki ready in " << ctx.wiki_dir << "\n";
    return EXIT_OK;
}

void declare_save(CLI::App &sub)
{
    add_title(sub);
    sub.add_option("file", args.file, "Read the text from this file ('-' or none: standard input)");
    sub.add_option("-m,--message", args.message, "The commit message (default: Update TITLE)");
    add_author(sub);
}

int run_save(command_context &ctx)
{
    std::string content;
    if (args.file.empty() || args.file == "-") {
        if (!read_all(std::cin, &content))
            return fail("cannot read standard input");
    } else {
        std::ifstream in(args.file, std::ios::binary);
        if (!in || !read_all(in, &content))
            return fail("cannot read " + args.file);
    }
    if (content.find('\0') != std::string::npos)
        return fail("a page text cannot contain a NUL byte: " + (args.file.empty() ? "standard input" : args.file));
    if (lorvan_save_page(ctx.wiki, args.title.c_str(), content.c_str(), optional(args.author),
                         optional(args.message)) != 0)
        return fail_with_last_error();
    return EXIT_OK;
}

void declare_show(CLI::App &sub)
{
    add_title(sub);
    sub.add_option("revision", args.revision, "A revision (default: the working tree)");
}

int run_show(command_context &ctx)
{
    const char *text = args.revision.empty()
                           ? lorvan_get_page(ctx.wiki, args.title.c_str())
                           : lorvan_get_revision(ctx.wiki, args.title.c_str(), args.revision.c_str());
    if (text == nullptr)
        return fail_with_last_error();
    start_pager();
    std::cout << text;
    return EXIT_OK;
}

void declare_rm(CLI::App &sub)
{
    add_title(sub);
    sub.add_option("-m,--message", args.message, "The commit message (default: Delete TITLE)");
    add_author(sub);
}

int run_rm(command_context &ctx)
{
    if (lorvan_delete_page(ctx.wiki, args.title.c_str(), optional(args.author), optional(args.message)) != 0)
        return fail_with_last_error();
    return EXIT_OK;
}

void declare_rollback(CLI::App &sub)
{
    add_title(sub);
    sub.add_option("revision", args.revision, "The revision to take the text from")->required();
    add_author(sub);
}

int run_rollback(command_context &ctx)
{
    if (lorvan_rollback(ctx.wiki, args.title.c_str(), args.revision.c_str(), optional(args.author)) != 0)
        return fail_with_last_error();
    return EXIT_OK;
}

void declare_log(CLI::App &sub)
{
    sub.add_option("title", args.title, "The page's title (default: the whole wiki)");
    add_json(sub);
}

int run_log(command_context &ctx)
{
    const char *text = lorvan_get_history_json(ctx.wiki, optional(args.title));
    if (args.title.empty())
        return print_listing(text, {"COMMIT", "DATE", "AUTHOR", "SUMMARY"}, wiki_history_row);
    return print_listing(text, {"COMMIT", "DATE", "AUTHOR", "SIZE", "SUMMARY"}, page_history_row);
}

void declare_diff(CLI::App &sub)
{
    add_title(sub);
    sub.add_option("from", args.from_rev, "The older revision")->required();
    sub.add_option("to", args.to_rev, "The newer revision")->required();
}

int run_diff(command_context &ctx)
{
    const char *text = lorvan_get_diff(ctx.wiki, args.title.c_str(), args.from_rev.c_str(), args.to_rev.c_str());
    if (lorvan_last_error()[0] != '\0')
        return fail_with_last_error();
    std::cout << text;
    return EXIT_OK;
}

void declare_ls(CLI::App &sub)
{
    sub.add_option("prefix", args.prefix, "Only titles that begin with this");
    add_json(sub);
}

int run_ls(command_context &ctx)
{
    return print_listing(lorvan_list_pages_json(ctx.wiki, optional(args.prefix)), {}, page_row);
}

void declare_recent(CLI::App &sub)
{
    sub.add_option("-n,--limit", args.limit, "How many commits (default: 50)");
    add_json(sub);
}

int run_recent(command_context &ctx)
{
    return print_listing(lorvan_get_recent_changes_json(ctx.wiki, args.limit),
                         {"COMMIT", "DATE", "AUTHOR", "PAGE", "SUMMARY"}, recent_row);
}

void declare_grep(CLI::App &sub)
{
    sub.add_option("words", args.words, "Every word must be in the page's title or text")->required();
}

int run_grep(command_context &ctx)
{
    std::string query;
    for (const std::string &word : args.words)
        query += word + " ";
    std::vector<search_hit> hits = search_pages(ctx.wiki, query);
    for (const search_hit &hit : hits) {
        if (hit.lines.empty())
            std::cout << hit.title << "\n";
        for (const search_line &line : hit.lines)
            std::cout << hit.title << ":" << line.number << ": " << line.text << "\n";
    }
    return hits.empty() ? EXIT_FAILED : EXIT_OK;
}

int run_version(command_context &)
{
    std::cout << "lorvan version " << lorvan_version() << "\n";
    return EXIT_OK;
}

} // namespace

const command init_command = {"init", "Create the wiki (or repair its settings)", true, declare_nothing, run_init};
const command save_command = {"save", "Save a page from FILE or standard input, as one commit", true, declare_save,
                              run_save};
const command show_command = {"show", "Print a page's text, now or at a revision", true, declare_show, run_show};
const command rm_command = {"rm", "Delete a page, as one commit", true, declare_rm, run_rm};
const command rollback_command = {"rollback", "Give a page back its text at a revision, as one commit", true,
                                  declare_rollback, run_rollback};
const command log_command = {"log", "List the commits of a page, or of the whole wiki", true, declare_log, run_log};
const command diff_command = {"diff", "Print git's diff of a page between two revisions", true, declare_diff,
                              run_diff};
const command ls_command = {"ls", "List the pages, optionally those whose title begins with PREFIX", true, declare_ls,
                            run_ls};
const command recent_command = {"recent", "List the page changes of the latest commits", true, declare_recent,
                                run_recent};
const command grep_command = {"grep", "List the pages whose title or text contains every word", true, declare_grep,
                              run_grep};
const command version_command = {"version", "Print the library's version", false, declare_nothing, run_version};

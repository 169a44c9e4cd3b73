// The page subcommands: init, save, show, rm, mv, rollback, log, diff, ls,
// recent, grep and version. Each is a declare function for its options and
// a run function; the values parsed live in `args` below.
#include "pages.h"

#include "../common/errors.h"
#include "../common/search.h"
#include "import.h"
#include "table.h"
#include "wiki_root.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Keeps the library's key order when a listing is printed again.
using json = nlohmann::ordered_json;

// The parsed values of whichever page subcommand runs.
struct page_args {
    std::string title, new_title, file, message, author, revision, from_rev, to_rev, prefix;
    std::vector<std::string> words;
    std::string color = "auto";
    bool as_json = false, oneline = false, patch = false, ignore_case = false, titles_only = false;
    bool update_links = false;
    int limit = 0;      // recent: commits to read (0: the library's default)
    int max_count = -1; // log: entries to show (-1: all)
};
page_args args;

void add_title(CLI::App &sub)
{
    sub.add_option("TITLE", args.title, "The page's title")->required();
}

void add_author(CLI::App &sub)
{
    sub.add_option("--author", args.author, "The author: \"Name <mail>\" or a bare name");
}

CLI::Option *add_json(CLI::App &sub)
{
    return sub.add_flag("--json", args.as_json, "Print the library's JSON unchanged");
}

// A count of commits: digits only, so "-1" and "many" are usage errors.
const CLI::Validator commit_count(
    [](std::string &value) -> std::string {
        if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos)
            return "not a number of commits: " + value;
        return {};
    },
    "N");

// The text to save: FILE, or standard input for none or "-". An empty
// standard input is refused, so a forgotten redirection cannot empty a page.
int read_text(std::string *content)
{
    if (is_stdin(args.file) && isatty(STDIN_FILENO) == 1)
        std::cerr << "Type the text of " << args.title << "; end with Ctrl-D." << std::endl;
    if (int status = read_input(args.file, content); status != EXIT_OK)
        return status;
    if (content->find('\0') != std::string::npos)
        return fail("a page text cannot contain a NUL byte: " + (is_stdin(args.file) ? "standard input" : args.file));
    if (is_stdin(args.file) && content->empty())
        return fail("standard input is empty; to save an empty page, give an empty FILE");
    return EXIT_OK;
}

// git's own words in a library message that passes them on ("git command
// failed (exit code 128): fatal: ..."), or "" for a message of the library's.
std::string git_words(std::string_view message)
{
    size_t words = message.find("): ");
    if (kind_of_error(message) != error_kind::git_failed || words == std::string_view::npos)
        return "";
    return trim_end(std::string(message.substr(words + 3)));
}

// A failure told in the page's terms, with git's words on a line of their own.
int fail_as_git_said(const std::string &message, const std::string &git_said)
{
    fail(message);
    return fail("git said: " + git_said);
}

// Whether git knows `revision`: a diff of the page between it and itself is
// empty then, and git's error output otherwise.
bool revision_known(lorvan_handle *wiki, const std::string &revision)
{
    const char *diff = lorvan_get_diff(wiki, args.title.c_str(), revision.c_str(), revision.c_str());
    return lorvan_last_error()[0] == '\0' && diff[0] == '\0';
}

bool existed_at(lorvan_handle *wiki, const std::string &revision)
{
    return lorvan_get_revision(wiki, args.title.c_str(), revision.c_str()) != nullptr;
}

// Whether the page is there now: its file can be read, or the page list
// names it (a file that cannot be read is still a page).
bool page_exists(lorvan_handle *wiki)
{
    if (lorvan_get_page(wiki, args.title.c_str()) != nullptr)
        return true;
    std::string title = args.title;
    for (char &c : title)
        if (c == '\\')
            c = '/';
    json listing = json::parse(lorvan_list_pages_json(wiki, title.c_str()), nullptr, false);
    if (!listing.is_array())
        return false;
    for (const auto &listed : listing)
        if (listed.is_string() && listed.get<std::string>() == title)
            return true;
    return false;
}

// After a read or a rollback at `revision` failed: an unknown revision, or
// one where the page did not exist, said so; any other failure as it came.
int fail_at_revision(lorvan_handle *wiki, const std::string &revision)
{
    const std::string message = trim_end(lorvan_last_error());
    // The library refuses a revision that git would take for an option.
    if (kind_of_error(message) == error_kind::invalid_parameters && revision.starts_with("-"))
        return fail("unknown revision " + revision);
    const std::string git_said = git_words(message);
    if (git_said.empty())
        return fail_with_last_error();
    if (!revision_known(wiki, revision))
        return fail_as_git_said("unknown revision " + revision, git_said);
    if (!existed_at(wiki, revision))
        return fail_as_git_said(args.title + " did not exist at " + revision, git_said);
    return fail(message);
}

std::string short_hash(const json &change)
{
    return change.value("hash", "").substr(0, 7);
}

// How a listing is printed.
struct listing_format {
    std::vector<std::string> header;                          // none for a bare list
    std::vector<std::string> (*row_of)(const json &);
    bool fit_terminal;  // cut the last column (a summary) to the terminal's width
    int limit;          // at most this many entries; -1 for all
};

// Room a summary keeps on a narrow terminal before other columns give way.
constexpr size_t summary_room = 24;

// The columns a table needs on a line: the widest cell of each column but
// the last, two blanks after each, and up to summary_room of the last.
size_t needed_width(const std::vector<std::vector<std::string>> &rows)
{
    std::vector<size_t> widths;
    for (const auto &row : rows)
        for (size_t i = 0; i < row.size(); i++) {
            widths.resize(std::max(widths.size(), row.size()), 0);
            widths[i] = std::max(widths[i], display_width(row[i]));
        }
    size_t needed = 0;
    for (size_t i = 0; i + 1 < widths.size(); i++)
        needed += widths[i] + 2;
    return widths.empty() ? 0 : needed + std::min(widths.back(), summary_room);
}

// A table too wide for the terminal gives way column by column, the
// summary last (format_table cuts it): the date to its day, the size goes,
// the author and the page are cut, then the date and the author go. No
// line is ever wider than the terminal, so none wraps.
void narrow_table(std::vector<std::vector<std::string>> &rows, size_t width)
{
    if (width == 0 || rows.empty())
        return;
    auto column = [&](const char *name) {
        const auto &header = rows.front();
        return static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
    };
    auto each_cell = [&](const char *name, auto change) {
        size_t at = column(name);
        if (at < rows.front().size())
            for (auto &row : rows)
                change(row, at);
    };
    auto cut = [](size_t columns) {
        return [columns](std::vector<std::string> &row, size_t at) { row[at] = cut_to_width(row[at], columns); };
    };
    auto drop = [](std::vector<std::string> &row, size_t at) { row.erase(row.begin() + static_cast<long>(at)); };
    const std::pair<const char *, std::function<void(std::vector<std::string> &, size_t)>> steps[] = {
        {"DATE", [](std::vector<std::string> &row, size_t at) { row[at] = row[at].substr(0, 10); }},
        {"SIZE", drop},
        {"AUTHOR", cut(12)},
        {"PAGE", cut(24)},
        {"DATE", drop},
        {"AUTHOR", drop},
        {"PAGE", cut(12)},
    };
    for (const auto &[name, change] : steps) {
        if (needed_width(rows) <= width)
            return;
        each_cell(name, change);
    }
}

// Prints a listing: the library's JSON unchanged (the first `limit` entries
// of it with a limit), or a table built from it.
int print_listing(const char *json_text, const listing_format &format)
{
    if (lorvan_last_error()[0] != '\0')
        return fail_with_last_error();
    if (args.as_json && format.limit < 0) {
        std::cout << json_text << "\n";
        return EXIT_OK;
    }
    json listing = json::parse(json_text, nullptr, false);
    if (listing.is_discarded() || !listing.is_array())
        return fail("the library returned a listing that is not a JSON array");
    if (format.limit >= 0 && listing.size() > static_cast<size_t>(format.limit))
        listing.erase(listing.begin() + format.limit, listing.end());
    if (args.as_json) {
        std::cout << listing.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
        return EXIT_OK;
    }
    if (listing.empty())
        return EXIT_OK;
    std::vector<std::vector<std::string>> rows;
    if (!format.header.empty())
        rows.push_back(format.header);
    for (const auto &item : listing)
        rows.push_back(format.row_of(item));
    if (format.fit_terminal)
        narrow_table(rows, terminal_width());
    std::cout << format_table(rows, format.fit_terminal ? terminal_width() : 0);
    return EXIT_OK;
}

std::vector<std::string> page_history_row(const json &c)
{
    return {short_hash(c), c.value("date", ""), one_line(c.value("author", "")),
            std::to_string(c.value("size", 0L)), one_line(c.value("summary", ""))};
}

std::vector<std::string> wiki_history_row(const json &c)
{
    return {short_hash(c), c.value("date", ""), one_line(c.value("author", "")),
            one_line(c.value("summary", ""))};
}

std::vector<std::string> recent_row(const json &c)
{
    return {short_hash(c), c.value("date", ""), one_line(c.value("author", "")),
            one_line(c.value("page", "")), one_line(c.value("summary", ""))};
}

std::vector<std::string> page_row(const json &title)
{
    return {one_line(title.is_string() ? title.get<std::string>() : "")};
}

void declare_nothing(CLI::App &) {}

int run_init(command_context &ctx)
{
    // A repository kept for something else is told what changes in it.
    if (root_kind_of(ctx.wiki_dir) == root_kind::git_repository)
        std::cout << ctx.wiki_dir << " is a git repository; making it a wiki adds the folders pages/ and meta/ "
                     "and sets user.name, user.email, commit.gpgsign, core.autocrlf and core.quotepath in its "
                     ".git/config\n";
    wiki_ptr wiki;
    int status = make_wiki(ctx.wiki_dir, &wiki);
    if (status != EXIT_OK)
        return status;
    // A wiki whose settings could not be written may refuse its first commit.
    if (lorvan_last_error()[0] != '\0')
        return fail("the wiki in " + ctx.wiki_dir + " is not ready: its settings could not be written");
    std::cout << "Wiki ready in " << ctx.wiki_dir << "\n";
    // A folder of notes becomes an empty wiki beside them: say how they
    // become its pages.
    if (const std::vector<std::string> notes = notes_in(ctx.wiki_dir); !notes.empty())
        std::cout << "Found " << notes.size() << (notes.size() == 1 ? " note" : " notes") << " (" << notes.front()
                  << (notes.size() > 1 ? ", ..." : "") << "); 'lorvan --wiki " << ctx.wiki_dir << " import "
                  << ctx.wiki_dir << "' saves them as pages\n";
    return EXIT_OK;
}

void declare_save(CLI::App &sub)
{
    add_title(sub);
    sub.add_option("FILE", args.file, "Read the text from this file ('-' or none: standard input)");
    sub.add_option("-m,--message", args.message, "The commit message (default: Update TITLE)");
    add_author(sub);
}

int run_save(command_context &ctx)
{
    if (int status = check_author(args.author); status != EXIT_OK)
        return status;
    std::string content;
    if (int status = read_text(&content); status != EXIT_OK)
        return status;
    const std::string head = head_commit(ctx.wiki_dir);
    if (lorvan_save_page(ctx.wiki, args.title.c_str(), content.c_str(), optional(args.author),
                         optional(args.message)) != 0)
        return fail_with_last_error();
    return say_committed(ctx.wiki_dir, head, "nothing to save: " + args.title + " is unchanged");
}

void declare_show(CLI::App &sub)
{
    add_title(sub);
    sub.add_option("REVISION", args.revision, "A revision (default: the working tree)");
}

int run_show(command_context &ctx)
{
    const char *text = args.revision.empty()
                           ? lorvan_get_page(ctx.wiki, args.title.c_str())
                           : lorvan_get_revision(ctx.wiki, args.title.c_str(), args.revision.c_str());
    if (text == nullptr)
        return args.revision.empty() ? fail_with_last_error() : fail_at_revision(ctx.wiki, args.revision);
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
    if (int status = check_author(args.author); status != EXIT_OK)
        return status;
    // The library counts deleting a missing page as done; a person is told.
    if (!page_exists(ctx.wiki))
        return fail("no page " + args.title);
    const std::string head = head_commit(ctx.wiki_dir);
    if (lorvan_delete_page(ctx.wiki, args.title.c_str(), optional(args.author), optional(args.message)) != 0)
        return fail_with_last_error();
    return say_committed(ctx.wiki_dir, head, "nothing to delete: " + args.title + " was not committed");
}

void declare_mv(CLI::App &sub)
{
    add_title(sub);
    sub.add_option("NEW_TITLE", args.new_title, "The page's new title")->required();
    sub.add_option("-m,--message", args.message, "The commit message (default: Rename TITLE to NEW_TITLE)");
    sub.add_flag("--update-links", args.update_links,
                 "Also rewrite [[TITLE]] and [[TITLE|label]] in the pages that link here, in the same commit");
    add_author(sub);
}

int run_mv(command_context &ctx)
{
    if (int status = check_author(args.author); status != EXIT_OK)
        return status;
    const std::string head = head_commit(ctx.wiki_dir);
    auto rename = args.update_links ? lorvan_rename_page_and_links : lorvan_rename_page;
    if (rename(ctx.wiki, args.title.c_str(), args.new_title.c_str(), optional(args.author), optional(args.message)) != 0)
        return fail_with_last_error();
    return say_committed(ctx.wiki_dir, head, "nothing to rename");
}

void declare_rollback(CLI::App &sub)
{
    add_title(sub);
    sub.add_option("REVISION", args.revision, "The revision to take the text from")->required();
    sub.add_option("-m,--message", args.message, "The commit message (default: Rollback TITLE to REVISION)");
    add_author(sub);
}

int run_rollback(command_context &ctx)
{
    if (int status = check_author(args.author); status != EXIT_OK)
        return status;
    const std::string head = head_commit(ctx.wiki_dir);
    const std::string unchanged = "nothing to save: " + args.title + " is already as at " + args.revision;
    if (args.message.empty()) {
        if (lorvan_rollback(ctx.wiki, args.title.c_str(), args.revision.c_str(), optional(args.author)) != 0)
            return fail_at_revision(ctx.wiki, args.revision);
        return say_committed(ctx.wiki_dir, head, unchanged);
    }
    // The library's rollback writes its own message: one of the person's is
    // the same change, saved as the text at the revision.
    const char *text = lorvan_get_revision(ctx.wiki, args.title.c_str(), args.revision.c_str());
    if (text == nullptr)
        return fail_at_revision(ctx.wiki, args.revision);
    if (lorvan_save_page(ctx.wiki, args.title.c_str(), text, optional(args.author), args.message.c_str()) != 0)
        return fail_with_last_error();
    return say_committed(ctx.wiki_dir, head, unchanged);
}

void declare_diff(CLI::App &sub)
{
    add_title(sub);
    sub.add_option("FROM", args.from_rev,
                   "The older revision, or FROM..TO (default: the page's last change; alone: FROM to now)");
    sub.add_option("TO", args.to_rev, "The newer revision (default: HEAD)");
    sub.add_option("--color", args.color, "Colour the diff: auto (on a terminal, unless NO_COLOR is set), always, never")
        ->expected(0, 1)
        ->default_str("always")
        ->check(CLI::IsMember({"auto", "always", "never"}));
}

// git's colours: the file header bold, hunk headers cyan, removed lines
// red, added lines green; each coloured line ends with a reset.
std::string color_diff(std::string_view diff)
{
    std::string out;
    bool in_header = false;
    for (size_t start = 0; start < diff.size();) {
        size_t end = diff.find('\n', start);
        end = end == std::string_view::npos ? diff.size() : end + 1;
        std::string_view line = diff.substr(start, end - start);
        start = end;
        std::string_view body = line, newline;
        if (!body.empty() && body.back() == '\n') {
            body.remove_suffix(1);
            newline = "\n";
        }
        if (body.rfind("diff --git ", 0) == 0)
            in_header = true;
        else if (body.rfind("@@", 0) == 0)
            in_header = false;
        const char *color = nullptr;
        if (in_header)
            color = "\033[1m";
        else if (body.rfind("@@", 0) == 0)
            color = "\033[36m";
        else if (!body.empty() && body[0] == '-')
            color = "\033[31m";
        else if (!body.empty() && body[0] == '+')
            color = "\033[32m";
        if (color == nullptr || body.empty()) {
            out += line;
            continue;
        }
        out += color;
        out += body;
        out += "\033[m";
        out += newline;
    }
    return out;
}

bool diff_in_color()
{
    if (args.color == "always")
        return true;
    if (args.color == "never")
        return false;
    const char *no_color = getenv("NO_COLOR");
    return output_is_terminal() && (no_color == nullptr || no_color[0] == '\0');
}

// git's tree with nothing in it: what a page's first commit changed from.
constexpr char empty_tree[] = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// The commits of the page, newest first, as the library lists them; an
// empty array when it has none.
json page_history(lorvan_handle *wiki)
{
    json history = json::parse(lorvan_get_history_json(wiki, args.title.c_str()), nullptr, false);
    return history.is_array() ? history : json::array();
}

// The revisions a diff compares, as git takes them: none (the page's last
// change), FROM alone (from it to now), FROM..TO, or FROM TO. Returns
// EXIT_OK, or EXIT_FAILED with the reason printed.
int diff_range(lorvan_handle *wiki)
{
    if (size_t dots = args.from_rev.find(".."); dots != std::string::npos && args.to_rev.empty()) {
        args.to_rev = args.from_rev.substr(dots + 2);
        args.from_rev.erase(dots);
        for (std::string *side : {&args.from_rev, &args.to_rev})
            if (side->empty())
                *side = "HEAD";
        return EXIT_OK;
    }
    if (!args.from_rev.empty()) {
        if (args.to_rev.empty())
            args.to_rev = "HEAD";
        return EXIT_OK;
    }
    json history = page_history(wiki);
    if (history.empty() || !history[0].is_object())
        return page_exists(wiki) ? fail(args.title + " has no commits") : fail("no page " + args.title);
    args.to_rev = history[0].value("hash", "");
    // The wiki's first commit has no parent.
    args.from_rev = args.to_rev + "~1";
    if (!revision_known(wiki, args.from_rev))
        args.from_rev = empty_tree;
    return EXIT_OK;
}

int run_diff(command_context &ctx)
{
    if (int status = diff_range(ctx.wiki); status != EXIT_OK)
        return status;
    // A copy: the checks below ask for more diffs, which replace the text.
    const std::string diff = lorvan_get_diff(ctx.wiki, args.title.c_str(), args.from_rev.c_str(),
                                             args.to_rev.c_str());
    if (lorvan_last_error()[0] != '\0')
        return fail_with_last_error();
    // The library hands back git's error output in place of a diff.
    if (!diff.empty() && diff.rfind("diff --git ", 0) != 0) {
        for (const std::string &revision : {args.from_rev, args.to_rev})
            if (!revision_known(ctx.wiki, revision))
                return fail_as_git_said("unknown revision " + revision, trim_end(diff));
        return fail(trim_end(diff));
    }
    // The library counts a page that is in neither revision as no change.
    if (diff.empty() && !existed_at(ctx.wiki, args.from_rev) && !existed_at(ctx.wiki, args.to_rev)) {
        if (!page_exists(ctx.wiki))
            return fail("no page " + args.title);
        return fail(args.title + " did not exist at " + args.from_rev + " or at " + args.to_rev);
    }
    start_pager();
    std::cout << (diff_in_color() ? color_diff(diff) : std::string(diff));
    return EXIT_OK;
}

void declare_log(CLI::App &sub)
{
    sub.add_option("TITLE", args.title, "The page's title (default: the whole wiki)");
    sub.add_option("-n,--max-count", args.max_count, "Only the newest N commits (also -N)")->check(commit_count);
    sub.add_flag("--oneline", args.oneline, "One line a commit: its short hash and summary");
    sub.add_flag("-p,--patch", args.patch, "Each commit's diff of the page after it (needs TITLE)");
    add_json(sub)->excludes("--oneline")->excludes("--patch");
}

// `log --oneline` and `log -p`: git's own layouts rather than a table.
int print_commits(lorvan_handle *wiki, const char *json_text)
{
    json listing = json::parse(json_text, nullptr, false);
    if (!listing.is_array())
        return fail("the library returned a listing that is not a JSON array");
    if (args.max_count >= 0 && listing.size() > static_cast<size_t>(args.max_count))
        listing.erase(listing.begin() + args.max_count, listing.end());
    for (const auto &c : listing) {
        const std::string hash = c.value("hash", "");
        if (args.oneline)
            std::cout << short_hash(c) << " " << one_line(c.value("summary", "")) << "\n";
        else
            std::cout << "commit " << hash << "\nAuthor: " << one_line(c.value("author", ""))
                      << "\nDate:   " << c.value("date", "") << "\n\n    " << one_line(c.value("summary", ""))
                      << "\n\n";
        if (!args.patch)
            continue;
        std::string parent = hash + "~1";
        if (!revision_known(wiki, parent))
            parent = empty_tree;
        const std::string diff = lorvan_get_diff(wiki, args.title.c_str(), parent.c_str(), hash.c_str());
        std::cout << (diff_in_color() ? color_diff(diff) : diff);
        if (args.oneline || &c == &listing.back())
            continue;
        std::cout << "\n";
    }
    return EXIT_OK;
}

int run_log(command_context &ctx)
{
    const char *text = lorvan_get_history_json(ctx.wiki, optional(args.title));
    // A page that never existed has no history, as show and diff say; a
    // deleted one still has its commits.
    if (!args.title.empty() && lorvan_last_error()[0] == '\0' && std::string_view(text) == "[]" &&
        !page_exists(ctx.wiki))
        return fail("no page " + args.title);
    if (args.patch && args.title.empty())
        return fail("log -p shows the diffs of one page: give its TITLE");
    if (lorvan_last_error()[0] == '\0')
        start_pager();
    if (lorvan_last_error()[0] == '\0' && (args.oneline || args.patch))
        return print_commits(ctx.wiki, text);
    const int limit = args.max_count;
    if (args.title.empty())
        return print_listing(text, {{"COMMIT", "DATE", "AUTHOR", "SUMMARY"}, wiki_history_row, true, limit});
    return print_listing(text, {{"COMMIT", "DATE", "AUTHOR", "SIZE", "SUMMARY"}, page_history_row, true, limit});
}

void declare_ls(CLI::App &sub)
{
    sub.add_option("PREFIX", args.prefix, "Only titles that begin with this");
    add_json(sub);
}

int run_ls(command_context &ctx)
{
    return print_listing(lorvan_list_pages_json(ctx.wiki, optional(args.prefix)), {{}, page_row, false, -1});
}

void declare_recent(CLI::App &sub)
{
    sub.add_option("-n,--limit", args.limit, "How many commits (default: 50)")->check(commit_count);
    add_json(sub);
}

int run_recent(command_context &ctx)
{
    return print_listing(lorvan_get_recent_changes_json(ctx.wiki, args.limit),
                         {{"COMMIT", "DATE", "AUTHOR", "PAGE", "SUMMARY"}, recent_row, true, -1});
}

void declare_grep(CLI::App &sub)
{
    sub.add_option("WORDS", args.words,
                   "Every word must be in the page's title or text, exactly as written apart from case")
        ->required();
    sub.add_flag("-i,--ignore-case", args.ignore_case, "Ignore case (as always: the words match in any case)");
    sub.add_flag("-l,--files-with-matches", args.titles_only, "Only the titles of the pages that match");
}

int run_grep(command_context &ctx)
{
    std::string query;
    for (const std::string &word : args.words)
        query += word + " ";
    std::vector<search_hit> hits = search_pages(ctx.wiki, query);
    for (const search_hit &hit : hits) {
        if (args.titles_only) {
            std::cout << hit.title << "\n";
            continue;
        }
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

const command init_command = {"init", "Create the wiki (or repair its settings)", false, declare_nothing, run_init};
const command save_command = {"save", "Save a page from FILE or standard input, as one commit", true, declare_save,
                              run_save};
const command show_command = {"show", "Print a page's text, now or at a revision", true, declare_show, run_show};
const command rm_command = {"rm", "Delete a page, as one commit", true, declare_rm, run_rm};
const command mv_command = {"mv", "Rename a page, keeping its history, as one commit", true, declare_mv, run_mv};
const command rollback_command = {"rollback", "Give a page back its text at a revision, as one commit", true,
                                  declare_rollback, run_rollback};
const command log_command = {"log", "List the commits of a page, or of the whole wiki", true, declare_log, run_log};
const command diff_command = {"diff", "Print git's diff of a page between two revisions", true, declare_diff,
                              run_diff};
const command ls_command = {"ls", "List the pages, optionally those whose title begins with PREFIX", true, declare_ls,
                            run_ls};
const command recent_command = {"recent", "List the page changes of the latest commits", true, declare_recent,
                                run_recent};
const command grep_command = {"grep",
                              "List the lines that contain every word, a scan of every page by exact substring "
                              "(`lorvan search` asks the index)",
                              true, declare_grep, run_grep};
const command version_command = {"version", "Print the library's version", false, declare_nothing, run_version};

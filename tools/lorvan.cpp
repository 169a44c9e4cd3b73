// lorvan: the command-line host of liblorvan.
//
//   lorvan [--wiki DIR] COMMAND [ARGS...]
//
// Exit status: 0 on success, 1 when the operation failed (the library's
// message goes to standard error), 2 for a usage error.
#include <lorvan.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Turns one parsed command line into a library call, and the result into text and an exit status.
// main binds the options to its own variables, parses, reads the text for save, opens the wiki and
// then takes the branch of the subcommand that was parsed. Listings go through print_listing,
// which hands each JSON item to a row function and the finished rows to print_table. Depending on
// the call, failure shows as a null pointer, a nonzero result or a non-empty lorvan_last_error(),
// so the message is read right after the call it belongs to.
enum { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

int fail(const std::string &what)
{
    std::cerr << "lorvan: " << what << "\n";
    return EXIT_FAILED;
}

// The generic text keeps the line from ending after "lorvan: " when a call failed but left no
// message.
int fail_with_last_error()
{
    const char *message = lorvan_last_error();
    return fail(message[0] != '\0' ? message : "operation failed");
}

// Lets wiki_ptr close the handle on every return from main. unique_ptr skips the deleter for null,
// so a failed open closes nothing.
struct wiki_closer {
    void operator()(lorvan_handle *handle) const { lorvan_close(handle); }
};
using wiki_ptr = std::unique_ptr<lorvan_handle, wiki_closer>;

// Replaces *text with everything up to the end of the stream. Reaching the end is no failure, so
// empty input gives true and an empty text; only bad(), a read error, gives false.
bool read_all(std::istream &in, std::string *text)
{
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// A table for a person: columns padded to their widest cell, two blanks
// apart; the last column is not padded.
void print_table(const std::vector<std::vector<std::string>> &rows)
{
    std::vector<size_t> widths;
    for (const auto &row : rows) {
        // Rows may differ in length: the list of widths only grows, and a new column starts at 0.
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (size_t i = 0; i < row.size(); i++)
            widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto &row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); i++) {
            line += row[i];
            // With a widest cell of 7, "COMMIT" (6) gets 7 - 6 + 2 = 3 blanks and a 7-character
            // hash gets 2, so the next column starts at offset 9 in both rows. The subtraction
            // cannot wrap, since the first pass made each width at least as large as its cells.
            if (i + 1 < row.size())
                line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        std::cout << line << "\n";
    }
}

// The first 7 characters of the hash; a shorter hash comes back whole, and a missing one as "".
std::string short_hash(const nlohmann::json &change)
{
    return change.value("hash", "").substr(0, 7);
}

// One line of a subject, so a table row stays one line.
std::string one_line(std::string text)
{
    // Each character is replaced one for one, so "a\r\nb" becomes "a", two blanks and "b".
    for (char &c : text)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    return text;
}

// Prints a listing: the library's JSON unchanged, or a table built from it.
int print_listing(const char *json_text, bool as_json,
                  const std::vector<std::string> &header,
                  std::vector<std::string> (*row_of)(const nlohmann::json &))
{
    // The error is checked before json_text is looked at. The callers pass the library call as an
    // argument, so it has already run and the message is its own.
    if (lorvan_last_error()[0] != '\0')
        return fail_with_last_error();
    if (as_json) {
        std::cout << json_text << "\n";
        return EXIT_OK;
    }
    // The false turns exceptions off: malformed text gives a discarded value, which the next test
    // catches.
    nlohmann::json listing = nlohmann::json::parse(json_text, nullptr, false);
    if (listing.is_discarded() || !listing.is_array())
        return fail("the library returned a listing that is not a JSON array");
    // An empty listing prints nothing, not even the header, and still succeeds.
    if (listing.empty())
        return EXIT_OK;
    std::vector<std::vector<std::string>> rows;
    // ls passes no header, so its output is bare titles, one to a line.
    if (!header.empty())
        rows.push_back(header);
    for (const auto &item : listing)
        rows.push_back(row_of(item));
    print_table(rows);
    return EXIT_OK;
}

// The cells must stand in the order of the header main passes for a page's log; nothing checks
// that the two agree. A missing key gives an empty cell, or 0 for the size.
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

// Differs from the wiki's history by the page cell before the summary, which the header for recent
// has in the same place.
std::vector<std::string> recent_row(const nlohmann::json &c)
{
    return {short_hash(c), c.value("date", ""), one_line(c.value("author", "")),
            one_line(c.value("page", "")), one_line(c.value("summary", ""))};
}

// Items of the page listing are plain strings, not objects as in the histories. An item of another
// type becomes an empty row.
std::vector<std::string> page_row(const nlohmann::json &title)
{
    return {one_line(title.is_string() ? title.get<std::string>() : "")};
}

// An option given as "" therefore counts as not given. The pointer belongs to text and is good
// only while that string lives unchanged.
const char *optional(const std::string &text)
{
    return text.empty() ? nullptr : text.c_str();
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"lorvan: the pages of a wiki, kept in git.", "lorvan"};
    // Exactly one subcommand: `lorvan` alone is a parse error and ends with status 2.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("lorvan version ") + lorvan_version());
    std::string wiki_dir = "wiki";
    app.add_option("--wiki", wiki_dir, "The wiki's root directory (default: ./wiki)");

    // Several subcommands share these variables, which works because one run parses only one of
    // them. CLI11 writes to them during parse(), so they must outlive it.
    std::string title, file, message, author, revision, from_rev, to_rev, prefix;
    bool as_json = false;
    // Without -n, the library is handed 0.
    int limit = 0;

    auto *init = app.add_subcommand("init", "Create the wiki (or repair its settings)");
    auto *save = app.add_subcommand("save", "Save a page from FILE or standard input, as one commit");
    save->add_option("title", title, "The page's title")->required();
    save->add_option("file", file, "Read the text from this file ('-' or none: standard input)");
    save->add_option("-m,--message", message, "The commit message (default: Update TITLE)");
    save->add_option("--author", author, "The author: \"Name <mail>\" or a bare name");
    auto *show = app.add_subcommand("show", "Print a page's text, now or at a revision");
    show->add_option("title", title, "The page's title")->required();
    show->add_option("revision", revision, "A revision (default: the working tree)");
    auto *rm = app.add_subcommand("rm", "Delete a page, as one commit");
    rm->add_option("title", title, "The page's title")->required();
    rm->add_option("-m,--message", message, "The commit message (default: Delete TITLE)");
    rm->add_option("--author", author, "The author: \"Name <mail>\" or a bare name");
    auto *rollback = app.add_subcommand("rollback", "Give a page back its text at a revision, as one commit");
    rollback->add_option("title", title, "The page's title")->required();
    rollback->add_option("revision", revision, "The revision to take the text from")->required();
    rollback->add_option("--author", author, "The author: \"Name <mail>\" or a bare name");
    auto *log = app.add_subcommand("log", "List the commits of a page, or of the whole wiki");
    log->add_option("title", title, "The page's title (default: the whole wiki)");
    log->add_flag("--json", as_json, "Print the library's JSON unchanged");
    auto *diff = app.add_subcommand("diff", "Print git's diff of a page between two revisions");
    diff->add_option("title", title, "The page's title")->required();
    diff->add_option("from", from_rev, "The older revision")->required();
    diff->add_option("to", to_rev, "The newer revision")->required();
    auto *ls = app.add_subcommand("ls", "List the pages, optionally those whose title begins with PREFIX");
    ls->add_option("prefix", prefix, "Only titles that begin with this");
    ls->add_flag("--json", as_json, "Print the library's JSON unchanged");
    auto *recent = app.add_subcommand("recent", "List the page changes of the latest commits");
    recent->add_option("-n,--limit", limit, "How many commits (default: 50)");
    recent->add_flag("--json", as_json, "Print the library's JSON unchanged");
    auto *version = app.add_subcommand("version", "Print the library's version");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // --help and --version also arrive here as exceptions, with code 0. exit() prints the help
        // or the error; CLI11's other codes all become 2.
        int code = app.exit(e);
        return code == 0 ? EXIT_OK : EXIT_USAGE;
    }

    // Answered before the wiki is opened, so it works where there is none.
    if (version->parsed()) {
        std::cout << "lorvan version " << lorvan_version() << "\n";
        return EXIT_OK;
    }

    std::string content;
    if (save->parsed()) {
        // Read the text before touching the wiki: a missing file changes nothing.
        if (file.empty() || file == "-") {
            if (!read_all(std::cin, &content))
                return fail("cannot read standard input");
        } else {
            std::ifstream in(file, std::ios::binary);
            if (!in || !read_all(in, &content))
                return fail("cannot read " + file);
        }
        // The text is passed on as a C string, which ends at the first NUL: "ab", NUL, "cd" would
        // be saved as "ab".
        if (content.find('\0') != std::string::npos)
            return fail("a page text cannot contain a NUL byte: " + (file.empty() ? "standard input" : file));
    }

    wiki_ptr wiki(lorvan_open(wiki_dir.c_str()));
    if (!wiki)
        return fail_with_last_error();

    if (init->parsed()) {
        // Beside a valid handle a message is only a warning here, and init still exits with 0.
        if (lorvan_last_error()[0] != '\0')
            std::cerr << "lorvan: warning: " << lorvan_last_error() << "\n";
        std::cout << "Wiki ready in " << wiki_dir << "\n";
        return EXIT_OK;
    }
    if (save->parsed()) {
        if (lorvan_save_page(wiki.get(), title.c_str(), content.c_str(), optional(author), optional(message)) != 0)
            return fail_with_last_error();
        return EXIT_OK;
    }
    if (show->parsed()) {
        const char *text = revision.empty() ? lorvan_get_page(wiki.get(), title.c_str())
                                            : lorvan_get_revision(wiki.get(), title.c_str(), revision.c_str());
        // Null alone means failure, so an empty page prints nothing and succeeds.
        if (text == nullptr)
            return fail_with_last_error();
        std::cout << text;
        return EXIT_OK;
    }
    if (rm->parsed()) {
        if (lorvan_delete_page(wiki.get(), title.c_str(), optional(author), optional(message)) != 0)
            return fail_with_last_error();
        return EXIT_OK;
    }
    if (rollback->parsed()) {
        if (lorvan_rollback(wiki.get(), title.c_str(), revision.c_str(), optional(author)) != 0)
            return fail_with_last_error();
        return EXIT_OK;
    }
    if (diff->parsed()) {
        const char *text = lorvan_get_diff(wiki.get(), title.c_str(), from_rev.c_str(), to_rev.c_str());
        // Success is judged by the message, not by the text, so a diff with nothing in it is no
        // error.
        if (lorvan_last_error()[0] != '\0')
            return fail_with_last_error();
        std::cout << text;
        return EXIT_OK;
    }
    if (log->parsed()) {
        // Without a title the library gets nullptr and lists the whole wiki. The same test then
        // picks the header and row function, as only a page's history shows a size.
        const char *text = lorvan_get_history_json(wiki.get(), optional(title));
        if (title.empty())
            return print_listing(text, as_json, {"COMMIT", "DATE", "AUTHOR", "SUMMARY"}, wiki_history_row);
        return print_listing(text, as_json, {"COMMIT", "DATE", "AUTHOR", "SIZE", "SUMMARY"}, page_history_row);
    }
    if (ls->parsed())
        return print_listing(lorvan_list_pages_json(wiki.get(), optional(prefix)), as_json, {}, page_row);
    if (recent->parsed())
        return print_listing(lorvan_get_recent_changes_json(wiki.get(), limit), as_json,
                             {"COMMIT", "DATE", "AUTHOR", "PAGE", "SUMMARY"}, recent_row);
    // Not reached after a normal parse, since one subcommand is required and each has a branch
    // above.
    return EXIT_USAGE;
}

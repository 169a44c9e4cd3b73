// The web server's index of the wiki: each page's title and text for
// ranked full-text search, and the links between pages for backlinks. It is
// an SQLite database (FTS5) in the repository's .git directory, where git
// never looks, and records the commit it reflects.
//
// How a host uses it:
//   1. index_open() once: it opens the file, rebuilds it when it is missing,
//      of another format or damaged, and catches it up with HEAD.
//   2. After each change it makes, index_update_pages() with the titles the
//      change touched: their rows are read again from the working tree at
//      once, before the change's response goes out.
//   3. Before reading, index_refresh() notices, from the file system alone,
//      a HEAD moved by someone else (a command, a replica's pull); the
//      index's own thread then catches up from git's list of changed pages,
//      never by reading the whole wiki.
//   4. index_search() and index_backlinks() from any thread; index_close().
// A query that finds the file damaged marks it so, and the next refresh
// rebuilds it. Any number of processes may open and write one wiki's
// index: every transaction moves a change counter in the file, and what a
// process keeps in memory (rankings, words) serves only the snapshot whose
// counter it was made from.
#ifndef LORVAN_INDEX_INDEX_H
#define LORVAN_INDEX_INDEX_H

#include <lorvan.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The index's file, relative to the wiki's root.
inline constexpr const char *index_file = ".git/lorvan-index.sqlite";

struct page_index;

// How far a build has come (progress.h), for a host that serves while it runs.
struct index_progress;

// Opens the index of the wiki at root, read through wiki (which the index
// uses only during this call), building or catching it up as needed; a
// build counts its pages in *progress when given. Returns nullptr with
// *error when SQLite cannot open or write the file.
page_index *index_open(const std::string &root, lorvan_handle *wiki, std::string *error,
                       index_progress *progress = nullptr);
void index_close(page_index *index);

// Catches up with HEAD now: from git's list of the pages changed since the
// recorded commit, or by a rebuild when that commit is unknown or the file
// was found damaged. False with *error when git or SQLite failed.
bool index_catch_up(page_index &index, lorvan_handle *wiki, std::string *error);

// When HEAD's stamp (headstamp.h) moved since the last catch-up, or the
// file was found damaged, wakes the index's thread to catch up and waits
// for it at most `wait`; otherwise returns at once, having run no git.
void index_refresh(page_index &index, std::chrono::milliseconds wait = std::chrono::milliseconds(0));

// Reads the pages again from the working tree: a page that is gone leaves
// the index, with its links. For changes this host has just made.
void index_update_pages(page_index &index, lorvan_handle *wiki, const std::vector<std::string> &titles);

// Gives back the memory that idle connections hold for cached pages: for
// after a burst of queries.
void index_release_memory(page_index &index);

// A piece of a snippet: text as it is in the page, marked where it matched.
struct snippet_part {
    std::string text;
    bool marked = false;
};

struct index_hit {
    std::string title;
    bool title_matches = false;            // every word is in the title
    std::vector<snippet_part> snippet;     // the lines around the matches, at most three; empty when only the title matched
};

struct index_results {
    std::vector<index_hit> hits;           // at most `limit`, from `offset`
    size_t total = 0;                      // every page that matches
    // When nothing matches: the query with each word that no page holds
    // replaced by the nearest word the index holds, or "" for none.
    std::string suggestion;
};

// Pages whose title or text has every term of the query, ignoring case
// and accents: a word matches itself or a word it begins; "a phrase" its
// words adjacent; -term excludes pages that match it; OR between terms
// takes either; title:term matches the title alone. Anything else is
// words. Pages whose title holds every
// word come first; then BM25, where a title counts more than the text and
// a whole word more than a prefix. Words are split on white space, and
// only the first 32 count; a query without words finds nothing. The
// ranking of a query is kept (a few dozen, up to 16 MB) until the next
// change, so its later pages and repeats read only the pages they show.
// The words it reads stay in memory (up to 64 MB, the least used going
// first) and follow every change, so a later query of the same words,
// in any pairing, ranks without a full-text match. Throws
// std::runtime_error when SQLite fails.
index_results index_search(page_index &index, std::string_view query, size_t offset, size_t limit);

// The pages whose text links to title ([[title]], [[title|label]] or a
// Markdown link to /wiki/title), sorted, from offset, at most limit; the
// page itself is left out. Throws std::runtime_error when SQLite fails.
std::vector<std::string> index_backlinks(page_index &index, std::string_view title, size_t offset = 0,
                                         size_t limit = SIZE_MAX);
size_t index_backlink_count(page_index &index, std::string_view title);

// The link targets written in one page's text, each as the title it names,
// in order, without repeats. Exposed for the tests.
std::vector<std::string> page_links(std::string_view text);

// What the doctor says about the index, from the file alone (it is opened
// read-only and never repaired here).
struct index_report {
    enum { missing, damaged, current, behind } state = missing;
    std::string commit;                    // the commit it reflects
    size_t pages = 0;
    std::string problem;                   // for damaged: what SQLite said
};
index_report index_inspect(const std::string &root);

#endif

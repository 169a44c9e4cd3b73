// The index's words in memory: for each word searched lately, the pages
// that hold it as a whole word and as a prefix, with how often in the title
// and in the text, and every page's length. A search of words that many
// pages hold then ranks from these lists, with the score FTS5's bm25()
// gives, where a full-text match would walk every hit's positions again.
//
// The lists follow every change: the index hands each change over once it
// is committed (words_apply), and they are updated from the pages' new text
// as FTS5's own tokenizer splits it. Everything kept belongs to one value
// of the file's change counter, which every writer of the file moves, in
// any process: a query whose snapshot reads another value ranks without
// the lists, and a change made elsewhere is never missed. A list read from
// the file by a query is kept only when no change was applied while it was
// read.
//
// Private to the index (index.cpp).
#ifndef LORVAN_INDEX_WORDS_H
#define LORVAN_INDEX_WORDS_H

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// The index's tokenizer, as its table is declared.
inline constexpr const char *index_tokenizer = "unicode61 remove_diacritics 2";

// BM25's constants, as FTS5's bm25() has them.
inline constexpr double bm25_k1 = 1.2, bm25_b = 0.75;
// The weight of a match in the title and in the text.
inline constexpr double title_weight = 10.0, body_weight = 1.0;

// One page a query matches, as it ranks.
struct ranked_row {
    sqlite3_int64 id;
    double score;                           // lower ranks first, as bm25()
    bool in_title;                          // the title holds every word
};

// How often a page holds a word: both 0 once the page has left the list.
// Eight bytes, so that a word most of 100,000 pages hold takes under a
// megabyte; a page whose id or counts do not fit is never kept.
struct word_row {
    uint32_t id;
    uint16_t title, body;
};
struct word_list {
    std::vector<word_row> rows;             // by id
    size_t pages = 0;                       // rows with a count
    std::atomic<uint64_t> used{0};          // when a query last read it
};

// A page as a committed change left it: `removed` left the index, `added`
// came in with this title and text (-1: none).
struct page_change {
    sqlite3_int64 removed = -1, added = -1;
    std::string title, body;
};

struct word_lists;
void words_close(word_lists &words);

// Invariant: everything below `lock` changes only under it held
// exclusively, and each change moves `version`. The lengths and lists are
// those of the file when its change counter read `file_changes`.
struct word_lists {
    std::shared_mutex lock;
    uint64_t version = 0;
    sqlite3_int64 file_changes = -1;
    bool lengths_read = false;
    std::vector<std::pair<uint32_t, int32_t>> lengths;  // by id; -1: gone
    sqlite3_int64 pages = 0, tokens = 0;                // FTS5's row count and total size
    std::unordered_map<std::string, word_list> lists;  // '=' or '*' then the token
    size_t bytes = 0;
    std::atomic<uint64_t> clock{0};
    // FTS5's tokenizer, from a connection of its own.
    std::mutex tokenizer_lock;
    sqlite3 *db = nullptr;
    fts5_tokenizer tokenizer{};
    Fts5Tokenizer *instance = nullptr;

    word_lists() = default;
    ~word_lists() { words_close(*this); }
    word_lists(const word_lists &) = delete;
    word_lists &operator=(const word_lists &) = delete;
};

// False with *error when SQLite has no FTS5 tokenizer to give.
// words_close runs when the lists go.
bool words_open(word_lists &words, std::string *error);

// The one token FTS5 makes of a query's word; false when it makes none or
// several (a phrase), which only a full-text match can rank.
bool words_token(word_lists &words, std::string_view word, std::string *token);

// The number of tokens FTS5 counts in a page's title and text, as its
// length; -1 when the tokenizer fails.
int words_length(word_lists &words, std::string_view title, std::string_view body);

// After a commit that moved the file's change counter from `before` to
// `after`: every change the index made in it, in order. `complete` false
// (too many to keep), or lists that were not the file's at `before` (a
// change from another process came between), forgets every list instead.
// The caller holds words.lock exclusively.
void words_apply(word_lists &words, const std::vector<page_change> &changes, bool complete, sqlite3_int64 before,
                 sqlite3_int64 after);
// Forgets every list and length: after the file was replaced, or a change
// failed part-way.
void words_forget(word_lists &words);

// Lists read for one query and not kept, by the same names.
using query_lists = std::unordered_map<std::string, word_list>;

// The rows of the pages that hold every token (as a whole word or a
// prefix), scored as bm25(text, 10, 1) scores a match of ("w" OR "w"*)
// AND ... in the order the tokens are given, in the snapshot where the
// file's change counter reads `changes`. A token's lists are the kept
// ones, else those in `own`. False when a token has none, or the lengths
// are not in memory, or what is kept belongs to another value of the
// counter.
bool words_rank(word_lists &words, const std::vector<std::string> &tokens, const query_lists &own,
                sqlite3_int64 changes, std::vector<ranked_row> *rows);

// Appends the ids of the pages that hold the token, as a whole word or a
// prefix, from the kept lists or `own`, in the snapshot whose change
// counter reads `changes`; false when neither has its list.
bool words_pages(word_lists &words, const std::string &token, const query_lists &own, sqlite3_int64 changes,
                 std::vector<sqlite3_int64> *ids);

// Reads what words_rank lacks for these words (each a query's word as
// written and its token) through a reading connection of the index's file
// on which words_register ran, in a snapshot where the change counter
// reads `changes`; what is kept from another value is forgotten first.
// It keeps the lengths (from the index's own table of them), and the lists of a
// word that at least a sixty-fourth of the pages hold; a rarer word, which
// a match finds at little cost, goes into *own for this query alone. False
// when it could not (the lists lacking are more than one list may be, 16
// MB, or a change came while they were read). Throws std::runtime_error
// when SQLite fails.
bool words_read(word_lists &words, sqlite3 *db, const std::vector<std::pair<std::string, std::string>> &wanted,
                sqlite3_int64 changes, query_lists *own);
// Gives a connection the FTS5 function words_read runs.
void words_register(sqlite3 *db);

// A connection's FTS5, or nullptr when SQLite was built without it.
fts5_api *fts5_of(sqlite3 *db);

#endif

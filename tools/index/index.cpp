#include "index.h"
#include "progress.h"

#include "decode.h"
#include "headstamp.h"
#include "process.h"
#include "words.h"

#include <md4c.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

// The file's layout, in PRAGMA user_version: another number means another
// layout, and the file is built again.
constexpr int index_format = 2;

// What searches keep between queries, for one value of the file's change
// counter: the ranked pages of recent queries, and how many pages hold each
// phrase (the rarity BM25 weighs a word by). Bounded; emptied on any change.
struct ranked_pages {
    // Titles holding every word first, then by score, then by id: rows
    // that rank alike are put in the order of their titles only when
    // shown (it takes their titles). Only the first `sorted` are in that
    // order, with every row that ranks alike with the last of them; the
    // rest, all ranking after, are put in order when a page reaches them.
    std::vector<sqlite3_int64> ids;
    std::vector<double> scores;
    size_t title_hits = 0;                  // the first ones
    size_t sorted = 0;
    // Already in title order within its ties: made so, and kept again, the
    // first time a page of results falls in a run of ties longer than a few
    // pages, which would otherwise read every tied title for each page.
    bool titled = false;
    ranked_row row(size_t i) const { return {ids[i], scores[i], i < title_hits}; }
};
struct search_cache {
    sqlite3_int64 generation = -1;          // the change counter it belongs to
    std::list<std::pair<std::string, std::shared_ptr<const ranked_pages>>> recent;  // most recent first
    size_t bytes = 0;
    std::unordered_map<std::string, sqlite3_int64> phrase_pages;
};

// Invariants: `gate` is held shared by every query and update, and
// exclusively while the file is replaced, so no connection outlives its
// file. `writer` is used only under `writer_lock`, which also guards
// `commit`. Idle reading connections wait in `idle`; `readers_busy` counts
// those in use.
struct page_index {
    std::string root;
    std::string path;
    std::shared_mutex gate;
    std::mutex writer_lock;
    sqlite3 *writer = nullptr;
    std::string commit;
    std::mutex pool_lock;
    std::vector<sqlite3 *> idle;
    size_t readers_busy = 0;
    std::atomic<bool> damaged{false};
    // The file the connections have open: another process that builds the
    // index anew replaces it, and connections to the old one would read it
    // for ever. Written under writer_lock.
    std::atomic<uint64_t> file_device{0}, file_inode{0};
    // The catch-up thread: woken by index_refresh() when the stamp of HEAD
    // (headstamp.h) is not the one it last caught up from.
    std::mutex follow_lock;
    std::condition_variable follow_wake;
    std::string stamp;                      // under follow_lock
    bool follow_due = false, stopping = false;
    uint64_t follows = 0;                   // catch-ups done, for waiters
    std::thread follower;
    std::mutex cache_lock;
    search_cache cache;                     // under cache_lock
    // The words searched lately, in memory (words.h), and the changes of
    // the transaction under way, handed to them once it is committed; past
    // `pending_kept` they are forgotten instead. Under `writer_lock`.
    word_lists words;
    std::vector<page_change> pending;
    bool pending_complete = true;
};

namespace {

// git's empty tree: what an index built before the first commit reflects.
constexpr const char *empty_tree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
// A reading connection keeps at most this much of the file in memory
// (negative: KiB); the operating system's cache holds the rest.
constexpr const char *reader_cache = "PRAGMA cache_size=-2048";
constexpr size_t idle_readers_kept = 16;

bool is_damage(int code)
{
    code &= 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

[[noreturn]] void fail(page_index *index, sqlite3 *db, int code)
{
    if (index != nullptr && is_damage(code))
        index->damaged = true;
    throw std::runtime_error(std::string("search index: ") + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code)));
}

struct statement {
    page_index *index;
    sqlite3 *db;
    sqlite3_stmt *stmt = nullptr;

    statement(page_index *owner, sqlite3 *connection, const char *sql) : index(owner), db(connection)
    {
        int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        if (rc != SQLITE_OK)
            fail(index, db, rc);
    }
    ~statement() { sqlite3_finalize(stmt); }
    statement(const statement &) = delete;
    statement &operator=(const statement &) = delete;

    statement &bind(int at, std::string_view text)
    {
        sqlite3_bind_text(stmt, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    statement &bind(int at, sqlite3_int64 number)
    {
        sqlite3_bind_int64(stmt, at, number);
        return *this;
    }
    // True while there is a row; false when done.
    bool step()
    {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            fail(index, db, rc);
        return false;
    }
    void run()
    {
        step();
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
    std::string text(int column) const
    {
        const unsigned char *value = sqlite3_column_text(stmt, column);
        return value != nullptr ? std::string(reinterpret_cast<const char *>(value),
                                              static_cast<size_t>(sqlite3_column_bytes(stmt, column)))
                                : std::string();
    }
    sqlite3_int64 number(int column) const { return sqlite3_column_int64(stmt, column); }
};

void exec(page_index *index, sqlite3 *db, const char *sql)
{
    char *message = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string text = message != nullptr ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        if (is_damage(rc) && index != nullptr)
            index->damaged = true;
        throw std::runtime_error("search index: " + text);
    }
}

// Before SQLite opens its first connection, which fixes its settings.
void configure_sqlite()
{
    // SQLite counts every allocation under one global mutex unless told
    // not to; searches in many threads would queue on it.
    static std::once_flag configured;
    std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

sqlite3 *open_connection(const std::string &path, int flags)
{
    configure_sqlite();
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        throw std::runtime_error("search index: " + message);
    }
    sqlite3_busy_timeout(db, 10000);
    return db;
}

int user_version(page_index *index, sqlite3 *db)
{
    statement s(index, db, "PRAGMA user_version");
    return s.step() ? static_cast<int>(s.number(0)) : 0;
}

// The title a link or a path names, as the library reads it: "\" is "/",
// and empty and "." parts name nothing. "" when no page could have it.
std::string normal_title(std::string_view title)
{
    std::string out;
    size_t at = 0;
    while (at <= title.size()) {
        size_t end = title.find_first_of("/\\", at);
        if (end == std::string_view::npos)
            end = title.size();
        std::string_view part = title.substr(at, end - at);
        if (!part.empty() && part != ".") {
            if (!out.empty())
                out += '/';
            out += part;
        }
        at = end + 1;
    }
    return title_problem(out) == nullptr ? out : std::string();
}

struct link_reader {
    std::vector<std::string> targets;
    void add(std::string title)
    {
        if (!title.empty() && std::find(targets.begin(), targets.end(), title) == targets.end())
            targets.push_back(std::move(title));
    }
};

int link_span(MD_SPANTYPE type, void *detail, void *userdata)
{
    auto &reader = *static_cast<link_reader *>(userdata);
    if (type == MD_SPAN_WIKILINK) {
        const MD_ATTRIBUTE &target = static_cast<MD_SPAN_WIKILINK_DETAIL *>(detail)->target;
        reader.add(normal_title(std::string_view(target.text, target.size)));
    } else if (type == MD_SPAN_A) {
        const MD_ATTRIBUTE &href = static_cast<MD_SPAN_A_DETAIL *>(detail)->href;
        std::string_view url(href.text, href.size);
        if (!url.starts_with("/wiki/"))
            return 0;
        url.remove_prefix(6);
        url = url.substr(0, url.find_first_of("?#"));
        std::string title;
        if (percent_decode(url, &title))
            reader.add(normal_title(title));
    }
    return 0;
}

int ignore_block(MD_BLOCKTYPE, void *, void *) { return 0; }
int ignore_span(MD_SPANTYPE, void *, void *) { return 0; }
int ignore_text(MD_TEXTTYPE, const MD_CHAR *, MD_SIZE, void *) { return 0; }

void create_schema(page_index *index, sqlite3 *db)
{
    exec(index, db,
         "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
         "CREATE TABLE IF NOT EXISTS pages(id INTEGER PRIMARY KEY, title TEXT NOT NULL UNIQUE);"
         "CREATE VIRTUAL TABLE IF NOT EXISTS text USING fts5(title, body,"
         " tokenize='unicode61 remove_diacritics 2', prefix='2 3');"
         "CREATE TABLE IF NOT EXISTS links(source INTEGER NOT NULL, target TEXT NOT NULL);"
         "CREATE INDEX IF NOT EXISTS links_by_target ON links(target);"
         "CREATE INDEX IF NOT EXISTS links_by_source ON links(source);"
         "CREATE TABLE IF NOT EXISTS lengths(id INTEGER PRIMARY KEY, tokens INTEGER NOT NULL);"
         "CREATE VIRTUAL TABLE IF NOT EXISTS vocabulary USING fts5vocab(text, row);"
         "PRAGMA user_version=2;");
    // The change counter starts anywhere, so that a file made anew is never
    // taken for the one it replaced by what another process kept of it.
    std::random_device seed;
    sqlite3_int64 start = static_cast<sqlite3_int64>((uint64_t{seed()} << 16) ^ seed());
    statement(index, db, "INSERT OR IGNORE INTO meta(key, value) VALUES('changes', ?1)").bind(1, start).run();
}

// The change counter: every transaction that writes the file moves it, in
// whatever process it runs, so that what is kept in memory from the file
// can be told apart from the file as it now is.
sqlite3_int64 file_changes(page_index *index, sqlite3 *db)
{
    statement s(index, db, "SELECT CAST(value AS INTEGER) FROM meta WHERE key='changes'");
    return s.step() ? s.number(0) : -1;
}

std::string recorded_commit(page_index *index, sqlite3 *db)
{
    statement s(index, db, "SELECT value FROM meta WHERE key='commit'");
    return s.step() ? s.text(0) : std::string();
}

void record_commit(page_index &index, const std::string &commit)
{
    statement s(&index, index.writer, "INSERT OR REPLACE INTO meta(key, value) VALUES('commit', ?1)");
    s.bind(1, commit).run();
    index.commit = commit;
}

// Beyond this many changes in one transaction (a rebuild, a large pull),
// the words in memory are forgotten rather than brought up to date.
constexpr size_t pending_kept = 1024;

void note_change(page_index &index, page_change change)
{
    if (!index.pending_complete)
        return;
    if (index.pending.size() >= pending_kept) {
        index.pending_complete = false;
        index.pending = {};
        return;
    }
    index.pending.push_back(std::move(change));
}

// The id the page had, or -1 when it had none.
sqlite3_int64 drop_page(page_index &index, std::string_view title)
{
    statement find(&index, index.writer, "SELECT id FROM pages WHERE title=?1");
    find.bind(1, title);
    if (!find.step())
        return -1;
    sqlite3_int64 id = find.number(0);
    statement(&index, index.writer, "DELETE FROM text WHERE rowid=?1").bind(1, id).run();
    statement(&index, index.writer, "DELETE FROM links WHERE source=?1").bind(1, id).run();
    statement(&index, index.writer, "DELETE FROM pages WHERE id=?1").bind(1, id).run();
    statement(&index, index.writer, "DELETE FROM lengths WHERE id=?1").bind(1, id).run();
    return id;
}

void remove_page(page_index &index, std::string_view title)
{
    if (sqlite3_int64 id = drop_page(index, title); id >= 0)
        note_change(index, {id, -1, {}, {}});
}

void put_page(page_index &index, std::string_view title, std::string_view text)
{
    sqlite3_int64 old = drop_page(index, title);
    statement(&index, index.writer, "INSERT INTO pages(title) VALUES(?1)").bind(1, title).run();
    sqlite3_int64 id = sqlite3_last_insert_rowid(index.writer);
    statement(&index, index.writer, "INSERT INTO text(rowid, title, body) VALUES(?1, ?2, ?3)")
        .bind(1, id)
        .bind(2, title)
        .bind(3, text)
        .run();
    int length = words_length(index.words, title, text);
    if (length < 0)
        throw std::runtime_error("search index: the tokenizer failed");
    statement(&index, index.writer, "INSERT INTO lengths(id, tokens) VALUES(?1, ?2)").bind(1, id).bind(2, sqlite3_int64{length}).run();
    statement link(&index, index.writer, "INSERT INTO links(source, target) VALUES(?1, ?2)");
    for (const std::string &target : page_links(text))
        link.bind(1, id).bind(2, target).run();
    note_change(index, {old, id, std::string(title), std::string(text)});
}

// The page as it is in the working tree, or gone from the index.
void reread_page(page_index &index, lorvan_handle *wiki, const std::string &title)
{
    const char *text = lorvan_get_page(wiki, title.c_str());
    if (text != nullptr)
        put_page(index, title, text);
    else
        remove_page(index, title);
}

// After a change: no answer cached before it is given again.
void forget_searches(page_index &index, sqlite3_int64 changes = -1)
{
    std::lock_guard<std::mutex> lock(index.cache_lock);
    index.cache = search_cache{};
    index.cache.generation = changes;
}

// One transaction on the writer, moving the change counter; rolled back
// when the body throws.
template <typename F> void in_transaction(page_index &index, F body)
{
    index.pending.clear();
    index.pending_complete = true;
    exec(&index, index.writer, "BEGIN IMMEDIATE");
    sqlite3_int64 before = -1, after = -1;
    try {
        before = file_changes(&index, index.writer);
        body();
        exec(&index, index.writer, "UPDATE meta SET value = CAST(value AS INTEGER) + 1 WHERE key='changes'");
        after = file_changes(&index, index.writer);
        // Held across the commit, so that a query whose snapshot has the
        // change finds the words in memory with it too.
        std::unique_lock<std::shared_mutex> words(index.words.lock);
        exec(&index, index.writer, "COMMIT");
        words_apply(index.words, index.pending, index.pending_complete, before, after);
    } catch (...) {
        sqlite3_exec(index.writer, "ROLLBACK", nullptr, nullptr, nullptr);
        index.pending.clear();
        words_forget(index.words);
        forget_searches(index);
        throw;
    }
    index.pending.clear();
    forget_searches(index, after);
}

// HEAD's commit, "" before the first commit.
std::string head_commit(const std::string &root)
{
    process_result r = run_git_in(root, {"rev-parse", "--verify", "-q", "HEAD^{commit}"});
    return r.ok() ? first_line(r.output) : std::string();
}

std::vector<std::string> all_titles(lorvan_handle *wiki)
{
    const char *listing = lorvan_list_pages_json(wiki, nullptr);
    if (lorvan_last_error()[0] != '\0')
        throw std::runtime_error(lorvan_last_error());
    nlohmann::json list = nlohmann::json::parse(listing, nullptr, false);
    std::vector<std::string> titles;
    if (list.is_array())
        for (const auto &entry : list)
            if (entry.is_string())
                titles.push_back(entry.get<std::string>());
    return titles;
}

void open_writer(page_index &index)
{
    index.writer = open_connection(index.path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // The index can always be built again from the wiki: it needs no sync.
    exec(&index, index.writer, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF");
    struct stat st;
    if (stat(index.path.c_str(), &st) == 0) {
        index.file_device = st.st_dev;
        index.file_inode = st.st_ino;
    }
}

void close_connections(page_index &index);

// Whether the path names another file than the one open (another process
// built the index anew); false while it names none.
bool file_replaced(const page_index &index)
{
    struct stat st;
    return stat(index.path.c_str(), &st) == 0 && (st.st_dev != index.file_device || st.st_ino != index.file_inode);
}

// Opens the file another process put in the place of ours, forgetting
// everything kept from the old one.
void follow_replaced_file(page_index &index)
{
    if (!file_replaced(index))
        return;
    std::unique_lock<std::shared_mutex> gate(index.gate);
    std::lock_guard<std::mutex> writer(index.writer_lock);
    if (!file_replaced(index))
        return;
    close_connections(index);
    open_writer(index);
    index.commit = recorded_commit(&index, index.writer);
    words_forget(index.words);
    forget_searches(index);
}

void close_connections(page_index &index)
{
    std::lock_guard<std::mutex> pool(index.pool_lock);
    for (sqlite3 *db : index.idle)
        sqlite3_close(db);
    index.idle.clear();
    sqlite3_close(index.writer);
    index.writer = nullptr;
}

// With the gate held exclusively and the writer lock: a new, empty file.
void replace_file(page_index &index)
{
    close_connections(index);
    for (const char *suffix : {"", "-wal", "-shm"})
        unlink((index.path + suffix).c_str());
    open_writer(index);
    create_schema(&index, index.writer);
    index.commit.clear();
    index.damaged = false;
    words_forget(index.words);
    forget_searches(index);
}

// With the gate held exclusively and the writer lock: every page read anew.
void rebuild(page_index &index, lorvan_handle *wiki, index_progress *progress = nullptr)
{
    replace_file(index);
    std::string head = head_commit(index.root);
    std::vector<std::string> titles = all_titles(wiki);
    if (progress != nullptr)
        progress->pages = titles.size();
    in_transaction(index, [&] {
        for (const std::string &title : titles) {
            reread_page(index, wiki, title);
            if (progress != nullptr)
                progress->read++;
        }
        record_commit(index, head);
    });
}

// The titles of the pages git lists as changed between two commits; false
// when git cannot compare them (a commit it no longer has).
bool changed_titles(const std::string &root, const std::string &from, const std::string &to,
                    std::vector<std::string> *titles)
{
    process_result r = run_git_in(root, {"diff", "--name-status", "-z", "--no-renames", "--no-textconv",
                                          from.empty() ? empty_tree : from, to, "--", "pages"});
    if (!r.ok())
        return false;
    std::string_view out = r.output;
    // Pairs of NUL-ended fields: the status, then the path.
    for (size_t at = 0; at < out.size();) {
        size_t status_end = out.find('\0', at);
        if (status_end == std::string_view::npos)
            break;
        size_t path_end = out.find('\0', status_end + 1);
        if (path_end == std::string_view::npos)
            break;
        std::string_view path = out.substr(status_end + 1, path_end - status_end - 1);
        at = path_end + 1;
        if (path.starts_with("pages/") && path.ends_with(".wiki") && path.size() > 11)
            titles->emplace_back(path.substr(6, path.size() - 11));
    }
    return true;
}

// Ranking. FTS5's bm25() reads each hit's length with one look-up of the
// table of lengths, and counts each phrase's pages with one more pass over
// its list, at every query: for a word nearly every page holds, most of a
// search. `lorvan_rank` gives the same score, reading the lengths in one
// forward pass beside the hits (which come in rowid order) and taking the
// phrases' page counts from the cache; it also tells whether the title
// holds every word, from the positions the match already has, in place of
// a second match over the titles.

// Bounds of the cache of ranked pages; a list longer than a cached entry
// may be is not kept.
constexpr size_t cached_lists = 64;
constexpr size_t cached_bytes = 16 << 20;
constexpr size_t cached_phrases = 4096;

// One ranking query, handed to `lorvan_rank` as a pointer argument.
struct rank_query {
    page_index *index = nullptr;
    sqlite3_int64 generation = -1;
    std::vector<std::string> phrases;       // word i's whole word is 2i, its prefix 2i + 1
    std::vector<ranked_row> rows;
    bool plain = false;                     // words alone, each a whole word then a prefix
    bool titles_unknown = false;            // not plain, or the match's phrases were not the expected ones
    // Per query, set at its first row.
    bool started = false;
    double average_length = 1;
    std::vector<double> idf;
    sqlite3_stmt *lengths = nullptr;        // "id >= ?": walked forward with the hits
    sqlite3_int64 length_at = -1;           // the id of the row `lengths` is on, -1 for none
    rank_query() = default;
    rank_query(const rank_query &) = delete;
    rank_query &operator=(const rank_query &) = delete;
    ~rank_query() { sqlite3_finalize(lengths); }
};
constexpr const char *rank_query_type = "lorvan_rank_query";

int count_row(const Fts5ExtensionApi *, Fts5Context *, void *count)
{
    ++*static_cast<sqlite3_int64 *>(count);
    return SQLITE_OK;
}

// How many pages hold phrase i, from the cache or from one pass over its list.
int phrase_pages(const Fts5ExtensionApi *api, Fts5Context *fts, rank_query &q, int i, sqlite3_int64 *pages)
{
    const std::string *key = static_cast<size_t>(i) < q.phrases.size() ? &q.phrases[static_cast<size_t>(i)] : nullptr;
    page_index &index = *q.index;
    if (key != nullptr) {
        std::lock_guard<std::mutex> lock(index.cache_lock);
        if (index.cache.generation == q.generation)
            if (auto found = index.cache.phrase_pages.find(*key); found != index.cache.phrase_pages.end()) {
                *pages = found->second;
                return SQLITE_OK;
            }
    }
    *pages = 0;
    int rc = api->xQueryPhrase(fts, i, pages, count_row);
    if (rc == SQLITE_OK && key != nullptr) {
        std::lock_guard<std::mutex> lock(index.cache_lock);
        if (index.cache.generation == q.generation && index.cache.phrase_pages.size() < cached_phrases)
            index.cache.phrase_pages.emplace(*key, *pages);
    }
    return rc;
}

// The row's length in tokens, every column: from the forward pass over the
// index's own table of lengths, or else as FTS5 reads it.
int row_length(const Fts5ExtensionApi *api, Fts5Context *fts, rank_query &q, sqlite3_int64 row, int *length)
{
    // A short gap is walked; a longer one, or a row behind, is sought.
    constexpr sqlite3_int64 walked = 32;
    if (q.lengths != nullptr) {
        if (q.length_at < 0 || row < q.length_at || row - q.length_at > walked) {
            sqlite3_reset(q.lengths);
            sqlite3_bind_int64(q.lengths, 1, row);
            q.length_at = sqlite3_step(q.lengths) == SQLITE_ROW ? sqlite3_column_int64(q.lengths, 0) : -1;
        }
        while (q.length_at >= 0 && q.length_at < row)
            q.length_at = sqlite3_step(q.lengths) == SQLITE_ROW ? sqlite3_column_int64(q.lengths, 0) : -1;
        if (q.length_at == row) {
            *length = static_cast<int>(std::clamp<sqlite3_int64>(sqlite3_column_int64(q.lengths, 1), 0, INT32_MAX));
            return SQLITE_OK;
        }
    }
    return api->xColumnSize(fts, -1, length);
}

// lorvan_rank(text, query): adds the row to the query's rows; returns NULL.
void lorvan_rank(const Fts5ExtensionApi *api, Fts5Context *fts, sqlite3_context *context, int arguments,
                 sqlite3_value **values)
{
    auto *q = arguments == 1 ? static_cast<rank_query *>(sqlite3_value_pointer(values[0], rank_query_type)) : nullptr;
    if (q == nullptr) {
        sqlite3_result_error(context, "lorvan_rank: no query", -1);
        return;
    }
    int phrases = api->xPhraseCount(fts);
    int rc = SQLITE_OK;
    if (!q->started) {
        q->started = true;
        q->titles_unknown = !q->plain || static_cast<size_t>(phrases) != q->phrases.size();
        sqlite3_int64 rows = 0, tokens = 0;
        rc = api->xRowCount(fts, &rows);
        if (rc == SQLITE_OK)
            rc = api->xColumnTotalSize(fts, -1, &tokens);
        q->average_length = rows > 0 && tokens > 0 ? static_cast<double>(tokens) / static_cast<double>(rows) : 1;
        for (int i = 0; rc == SQLITE_OK && i < phrases; i++) {
            sqlite3_int64 pages = 0;
            rc = phrase_pages(api, fts, *q, i, &pages);
            double idf = std::log((static_cast<double>(rows - pages) + 0.5) / (static_cast<double>(pages) + 0.5));
            q->idf.push_back(idf > 0 ? idf : 1e-6);
        }
        // Without it, lengths come from FTS5 itself.
        sqlite3_prepare_v2(sqlite3_context_db_handle(context), "SELECT id, tokens FROM lengths WHERE id >= ?1", -1,
                           &q->lengths, nullptr);
    }
    sqlite3_int64 row = api->xRowid(fts);
    int length = 0;
    if (rc == SQLITE_OK)
        rc = row_length(api, fts, *q, row, &length);
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(context, rc);
        return;
    }
    double score = 0;
    double norm = bm25_k1 * (1 - bm25_b + bm25_b * length / q->average_length);
    bool in_title = !q->titles_unknown;
    bool word_in_title = false;
    for (int i = 0; i < phrases; i++) {
        double frequency = 0;
        Fts5PhraseIter at;
        int column = 0, offset = 0;
        if (i % 2 == 0)
            word_in_title = false;
        for (api->xPhraseFirst(fts, i, &at, &column, &offset); column >= 0; api->xPhraseNext(fts, &at, &column, &offset)) {
            frequency += column == 0 ? title_weight : body_weight;
            word_in_title = word_in_title || column == 0;
        }
        if (i % 2 == 1 && !word_in_title)
            in_title = false;
        score += q->idf[static_cast<size_t>(i)] * (frequency * (bm25_k1 + 1)) / (frequency + norm);
    }
    q->rows.push_back({row, -score, in_title});
    sqlite3_result_null(context);
}

void register_rank(sqlite3 *db)
{
    fts5_api *api = fts5_of(db);
    if (api == nullptr || api->xCreateFunction(api, "lorvan_rank", nullptr, lorvan_rank, nullptr) != SQLITE_OK)
        throw std::runtime_error("search index: SQLite has no FTS5 ranking");
}

bool ranks_before(const ranked_row &a, const ranked_row &b)
{
    if (a.in_title != b.in_title)
        return a.in_title;
    return a.score < b.score;
}

// The rows of the query's words from the words in memory, reading what
// they lack; false when the match must rank them (a word that is a phrase,
// a list too large to keep, the file failing, a change meanwhile).
// The ids of the pages that hold any of the excluded words, in *excluded,
// from the same lists.
bool rank_from_memory(page_index &index, sqlite3 *db, const std::vector<std::string> &words,
                      const std::vector<std::string> &excluded_words, sqlite3_int64 changes,
                      std::vector<ranked_row> *rows, std::vector<sqlite3_int64> *excluded)
{
    std::vector<std::pair<std::string, std::string>> wanted;
    std::vector<std::string> tokens, excluded_tokens;
    for (const std::string &word : words) {
        std::string token;
        if (!words_token(index.words, word, &token))
            return false;
        wanted.emplace_back(word, token);
        tokens.push_back(std::move(token));
    }
    for (const std::string &word : excluded_words) {
        std::string token;
        if (!words_token(index.words, word, &token))
            return false;
        wanted.emplace_back(word, token);
        excluded_tokens.push_back(std::move(token));
    }
    query_lists own;
    auto from_lists = [&] {
        if (!words_rank(index.words, tokens, own, changes, rows))
            return false;
        excluded->clear();
        for (const std::string &token : excluded_tokens)
            if (!words_pages(index.words, token, own, changes, excluded))
                return false;
        return true;
    };
    if (from_lists())
        return true;
    try {
        return words_read(index.words, db, wanted, changes, &own) && from_lists();
    } catch (const std::runtime_error &) {
        return false; // the match meets the same failure, and tells it
    }
}

// ranks_before, then by id.
bool in_order(const ranked_row &a, const ranked_row &b)
{
    if (a.in_title != b.in_title)
        return a.in_title;
    if (a.score != b.score)
        return a.score < b.score;
    return a.id < b.id;
}

// Puts in order the first rows, at least `shown` of them, and those that
// rank alike with the last; the rest after them, titles holding every word
// first. Returns how many are in order. Most searches show their first
// page alone, and sorting every hit cost more than ranking them.
size_t order_rows(std::vector<ranked_row> &rows, size_t shown)
{
    constexpr size_t at_least = 256;
    size_t n = std::max(shown, at_least);
    if (n >= rows.size()) {
        std::sort(rows.begin(), rows.end(), in_order);
        return rows.size();
    }
    auto first = rows.begin(), nth = rows.begin() + static_cast<std::ptrdiff_t>(n);
    std::nth_element(first, nth, rows.end(), in_order);
    std::sort(first, nth, in_order);
    const ranked_row last = *(nth - 1);
    auto ties = std::partition(nth, rows.end(), [&](const ranked_row &r) { return !ranks_before(last, r); });
    std::sort(nth, ties, in_order);
    std::partition(ties, rows.end(), [](const ranked_row &r) { return r.in_title; });
    return static_cast<size_t>(ties - first);
}

// Every page the expression matches, in the order shown: titles holding
// every word first, then by score, then by title; in order as far as
// order_rows puts it, for a first page of `shown` rows.
// The rows without those of the pages that match `negative`. A page the
// expression's NOT leaves in scores as it would without the NOT: its
// phrases have no hit there.
void drop_excluded(page_index &index, sqlite3 *db, const std::string &negative, std::vector<ranked_row> *rows)
{
    statement excluded(&index, db, "SELECT rowid FROM text WHERE text MATCH ?1");
    excluded.bind(1, negative);
    std::vector<sqlite3_int64> ids;
    while (excluded.step())
        ids.push_back(excluded.number(0));
    std::sort(ids.begin(), ids.end());
    std::erase_if(*rows, [&](const ranked_row &r) { return std::binary_search(ids.begin(), ids.end(), r.id); });
}

ranked_pages rank_pages(page_index &index, sqlite3 *db, const std::string &expression,
                        const std::string &title_expression, const std::string &negative,
                        std::vector<std::string> phrases, const std::vector<std::string> &words,
                        const std::vector<std::string> &excluded_words, sqlite3_int64 generation, size_t shown)
{
    rank_query q;
    std::vector<ranked_row> &rows = q.rows;
    std::vector<sqlite3_int64> excluded;
    if (!words.empty() && rank_from_memory(index, db, words, excluded_words, generation, &rows, &excluded)) {
        if (!excluded_words.empty()) {
            std::sort(excluded.begin(), excluded.end());
            std::erase_if(rows, [&](const ranked_row &r) { return std::binary_search(excluded.begin(), excluded.end(), r.id); });
        } else if (!negative.empty()) {
            drop_excluded(index, db, negative, &rows);
        }
    } else {
        q.index = &index;
        q.plain = !words.empty() && negative.empty();
        q.generation = generation;
        q.phrases = std::move(phrases);
        rows.clear();
        statement ranking(&index, db, "SELECT lorvan_rank(text, ?2) FROM text WHERE text MATCH ?1");
        ranking.bind(1, expression);
        sqlite3_bind_pointer(ranking.stmt, 2, &q, rank_query_type, nullptr);
        while (ranking.step()) {
        }
    }
    if (q.titles_unknown) {
        statement titled(&index, db, "SELECT rowid FROM text WHERE text MATCH ?1");
        titled.bind(1, title_expression);
        std::vector<sqlite3_int64> ids;
        while (titled.step())
            ids.push_back(titled.number(0));
        std::sort(ids.begin(), ids.end());
        for (ranked_row &r : rows)
            r.in_title = std::binary_search(ids.begin(), ids.end(), r.id);
    }
    size_t sorted = order_rows(rows, shown);
    ranked_pages ranked;
    ranked.ids.reserve(rows.size());
    ranked.scores.reserve(rows.size());
    for (const ranked_row &r : rows) {
        ranked.ids.push_back(r.id);
        ranked.scores.push_back(r.score);
        ranked.title_hits += r.in_title ? 1 : 0;
    }
    ranked.sorted = sorted;
    return ranked;
}

// The ranking with every row in order.
ranked_pages sorted_ranking(const ranked_pages &ranked)
{
    std::vector<ranked_row> rest;
    for (size_t i = ranked.sorted; i < ranked.ids.size(); i++)
        rest.push_back(ranked.row(i));
    std::sort(rest.begin(), rest.end(), in_order);
    ranked_pages out = ranked;
    for (size_t i = 0; i < rest.size(); i++) {
        out.ids[ranked.sorted + i] = rest[i].id;
        out.scores[ranked.sorted + i] = rest[i].score;
    }
    out.sorted = out.ids.size();
    return out;
}

std::shared_ptr<const ranked_pages> cached_ranking(page_index &index, const std::string &expression,
                                                   sqlite3_int64 generation)
{
    std::lock_guard<std::mutex> lock(index.cache_lock);
    search_cache &cache = index.cache;
    if (cache.generation != generation)
        return nullptr;
    for (auto at = cache.recent.begin(); at != cache.recent.end(); ++at)
        if (at->first == expression) {
            cache.recent.splice(cache.recent.begin(), cache.recent, at);
            return at->second;
        }
    return nullptr;
}

size_t cached_size(const std::string &expression, const ranked_pages &ranked)
{
    return expression.size() + ranked.ids.size() * (sizeof(sqlite3_int64) + sizeof(double)) + 128;
}

// A ranking larger than a quarter of the bound is not kept.
bool keepable(const std::string &expression, const ranked_pages &ranked)
{
    return cached_size(expression, ranked) <= cached_bytes / 4;
}

void keep_ranking(page_index &index, const std::string &expression, sqlite3_int64 generation,
                  std::shared_ptr<const ranked_pages> ranked)
{
    if (!keepable(expression, *ranked))
        return;
    size_t size = cached_size(expression, *ranked);
    std::lock_guard<std::mutex> lock(index.cache_lock);
    search_cache &cache = index.cache;
    // The file moved on, by another process: what was kept is of before.
    if (cache.generation != generation && generation > cache.generation) {
        cache = search_cache{};
        cache.generation = generation;
    }
    if (cache.generation != generation)
        return;
    for (auto &entry : cache.recent)
        if (entry.first == expression) {
            // The same ranking, put in title order or further in order:
            // it takes the place.
            if (ranked->titled || ranked->sorted > entry.second->sorted)
                entry.second = std::move(ranked);
            return;
        }
    cache.recent.emplace_front(expression, std::move(ranked));
    cache.bytes += size;
    while (cache.recent.size() > cached_lists || cache.bytes > cached_bytes) {
        cache.bytes -= cached_size(cache.recent.back().first, *cache.recent.back().second);
        cache.recent.pop_back();
    }
}

// `rows` with every run of ties in title order; a page removed since
// (it has no title) goes last in its run.
ranked_pages titled_ranking(page_index &index, sqlite3 *db, const ranked_pages &rows)
{
    std::vector<std::string> titles(rows.ids.size());
    statement title(&index, db, "SELECT title FROM pages WHERE id = ?1");
    for (size_t i = 0; i < rows.ids.size(); i++) {
        title.bind(1, rows.ids[i]);
        if (title.step())
            titles[i] = title.text(0);
        sqlite3_reset(title.stmt);
    }
    std::vector<size_t> order(rows.ids.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        ranked_row ra = rows.row(a), rb = rows.row(b);
        if (ranks_before(ra, rb) || ranks_before(rb, ra))
            return ranks_before(ra, rb);
        if (titles[a].empty() != titles[b].empty())
            return titles[b].empty();
        return titles[a] < titles[b];
    });
    ranked_pages out;
    out.ids.reserve(order.size());
    out.scores.reserve(order.size());
    for (size_t i : order) {
        out.ids.push_back(rows.ids[i]);
        out.scores.push_back(rows.scores[i]);
    }
    out.title_hits = rows.title_hits;
    out.sorted = out.ids.size();
    out.titled = true;
    return out;
}

// A read transaction on a reading connection, ended on every way out.
struct read_transaction {
    sqlite3 *db;
    read_transaction(page_index *index, sqlite3 *connection) : db(connection) { exec(index, db, "BEGIN"); }
    ~read_transaction() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
    read_transaction(const read_transaction &) = delete;
    read_transaction &operator=(const read_transaction &) = delete;
};

struct reader {
    page_index &index;
    sqlite3 *db;
    std::shared_lock<std::shared_mutex> gate;

    explicit reader(page_index &owner) : index(owner), db(nullptr), gate(owner.gate)
    {
        {
            std::lock_guard<std::mutex> pool(index.pool_lock);
            index.readers_busy++;
            if (!index.idle.empty()) {
                db = index.idle.back();
                index.idle.pop_back();
            }
        }
        if (db == nullptr) {
            try {
                db = open_connection(index.path, SQLITE_OPEN_READONLY);
                exec(&index, db, reader_cache);
                register_rank(db);
                words_register(db);
            } catch (...) {
                sqlite3_close(db);
                std::lock_guard<std::mutex> pool(index.pool_lock);
                index.readers_busy--;
                throw;
            }
        }
    }
    ~reader()
    {
        std::lock_guard<std::mutex> pool(index.pool_lock);
        index.readers_busy--;
        if (index.idle.size() < idle_readers_kept)
            index.idle.push_back(db);
        else
            sqlite3_close(db);
    }
    reader(const reader &) = delete;
    reader &operator=(const reader &) = delete;
};

bool word_character(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}

// A query's terms beyond these are ignored: each adds a full-text match.
constexpr size_t max_query_words = 32;

// One term of a query: a word (matching itself or any word it begins), or
// a quoted phrase (its words adjacent, in order), in the title and text or
// in the title alone.
struct query_term {
    std::string text;
    bool phrase = false, title_only = false;
};

// A query as people type it: terms that must all match, each of them one
// term or several joined by OR, and terms that must not (-word). Anything
// else is words.
struct parsed_query {
    std::vector<std::vector<query_term>> all;
    std::vector<query_term> none;
    // What must match is words alone, which the words in memory can rank.
    bool plain_words() const
    {
        return std::all_of(all.begin(), all.end(), [](const std::vector<query_term> &any) {
            return any.size() == 1 && !any[0].phrase && !any[0].title_only;
        });
    }
};

bool has_word_character(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return word_character(static_cast<unsigned char>(c)); });
}

parsed_query parse_query(std::string_view query)
{
    struct piece {
        query_term term;
        bool excluded = false, or_word = false;
    };
    std::vector<piece> pieces;
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    for (size_t at = 0; at < query.size() && pieces.size() < 2 * max_query_words;) {
        while (at < query.size() && space(query[at]))
            at++;
        if (at == query.size())
            break;
        piece p;
        if (query[at] == '-' && at + 1 < query.size() && !space(query[at + 1])) {
            p.excluded = true;
            at++;
        }
        if (query.substr(at).starts_with("title:") && at + 6 < query.size() && !space(query[at + 6])) {
            p.term.title_only = true;
            at += 6;
        }
        size_t end;
        if (query[at] == '"') {
            end = query.find('"', at + 1);
            if (end == std::string_view::npos)
                end = query.size();
            p.term.text = query.substr(at + 1, end - at - 1);
            p.term.phrase = true;
            at = end < query.size() ? end + 1 : end;
        } else {
            end = at;
            while (end < query.size() && !space(query[end]))
                end++;
            p.term.text = query.substr(at, end - at);
            at = end;
        }
        p.or_word = !p.excluded && !p.term.title_only && !p.term.phrase && p.term.text == "OR";
        if (has_word_character(p.term.text))
            pieces.push_back(std::move(p));
    }
    parsed_query parsed;
    size_t terms = 0;
    for (size_t i = 0; i < pieces.size() && terms < max_query_words; i++) {
        piece &p = pieces[i];
        // OR between two terms joins them; anywhere else it is a word.
        bool joins = p.or_word && !parsed.all.empty() && i > 0 && !pieces[i - 1].excluded && i + 1 < pieces.size() &&
                     !pieces[i + 1].excluded && !pieces[i + 1].or_word;
        if (joins) {
            parsed.all.back().push_back(std::move(pieces[++i].term));
        } else if (p.excluded) {
            parsed.none.push_back(std::move(p.term));
        } else {
            parsed.all.push_back({std::move(p.term)});
        }
        terms++;
    }
    // Only what must not match finds nothing.
    if (parsed.all.empty())
        parsed.none.clear();
    return parsed;
}

std::string quoted_string(std::string_view text)
{
    std::string quoted = "\"";
    for (char c : text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + '"';
}

// The FTS5 expression of one term; *phrases gets its phrases in the order
// FTS5 numbers them, as the cache of their page counts names them.
std::string term_expression(const query_term &term, std::vector<std::string> *phrases)
{
    std::string quoted = quoted_string(term.text), column = term.title_only ? "{title} : " : "";
    if (term.phrase) {
        phrases->push_back(column + quoted);
        return column + quoted;
    }
    phrases->push_back(column + quoted);
    phrases->push_back(column + quoted + "*");
    return column + "(" + quoted + " OR " + quoted + "*)";
}

// An FTS5 expression for a parsed query: every quoted string is a string,
// so no word is read as an operator; a word matches as a whole word or a
// prefix, and the whole word scores twice. "" for no terms. *phrases gets
// the phrases in FTS5's order; *words the words that must match, when
// they are words alone; *title_expression, the expression a title holding
// every term matches; *negative, what must not match ("" for nothing).
std::string match_expression(const parsed_query &parsed, std::vector<std::string> *phrases,
                             std::vector<std::string> *words, std::string *title_expression, std::string *negative)
{
    std::string positive;
    for (const std::vector<query_term> &any : parsed.all) {
        if (!positive.empty())
            positive += " AND ";
        if (any.size() == 1) {
            positive += term_expression(any[0], phrases);
        } else {
            positive += "(";
            for (size_t i = 0; i < any.size(); i++)
                positive += (i > 0 ? " OR " : "") + term_expression(any[i], phrases);
            positive += ")";
        }
        if (parsed.plain_words())
            words->push_back(any[0].text);
    }
    if (positive.empty())
        return {};
    *title_expression = "{title} : (" + positive + ")";
    if (parsed.none.empty())
        return positive;
    for (const query_term &term : parsed.none)
        *negative += (negative->empty() ? "" : " OR ") + term_expression(term, phrases);
    return "(" + positive + ") NOT (" + *negative + ")";
}

// A piece of text as the tokenizer compares it: case folded and without
// accents (decomposed, marks dropped).
std::string folded_token(std::string_view text)
{
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string lower(text);
        for (char &c : lower)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return lower;
    }
    utf8proc_uint8_t *mapped = nullptr;
    utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t *>(text.data()),
                                      static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                                      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE |
                                                                     UTF8PROC_CASEFOLD | UTF8PROC_STRIPMARK));
    std::unique_ptr<utf8proc_uint8_t, decltype(&free)> owned(mapped, free);
    if (n < 0)
        return std::string(text);
    return std::string(reinterpret_cast<const char *>(mapped), static_cast<size_t>(n));
}

// Where the tokens of a text are, as the index's tokenizer splits them:
// runs of letters, digits and marks.
struct token_span {
    size_t start, end;
};
std::vector<token_span> tokens_of(std::string_view text)
{
    std::vector<token_span> spans;
    size_t at = 0, start = std::string_view::npos;
    while (at < text.size()) {
        utf8proc_int32_t c;
        utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t *>(text.data() + at),
                                              static_cast<utf8proc_ssize_t>(text.size() - at), &c);
        if (n <= 0) {
            n = 1;
            c = -1;
        }
        bool part = false;
        if (c >= 0) {
            switch (utf8proc_category(c)) {
            case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
            case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
            case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
            case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_CO:
                part = true;
                break;
            default:
                break;
            }
        }
        if (part && start == std::string_view::npos)
            start = at;
        if (!part && start != std::string_view::npos) {
            spans.push_back({start, at});
            start = std::string_view::npos;
        }
        at += static_cast<size_t>(n);
    }
    if (start != std::string_view::npos)
        spans.push_back({start, text.size()});
    return spans;
}

// The folded tokens of the terms that must match, each marking a token of
// the text that begins with it.
std::vector<std::string> query_tokens(const parsed_query &parsed)
{
    std::vector<std::string> found;
    for (const std::vector<query_term> &any : parsed.all)
        for (const query_term &term : any)
            for (const token_span &t : tokens_of(term.text))
                found.push_back(folded_token(std::string_view(term.text).substr(t.start, t.end - t.start)));
    return found;
}

// The character an entity names, for the common and numeric ones; others
// stay as written.
std::string entity_text(std::string_view entity)
{
    static const std::pair<std::string_view, std::string_view> named[] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&nbsp;", " "}};
    for (const auto &[name, character] : named)
        if (entity == name)
            return std::string(character);
    if (entity.size() > 3 && entity[1] == '#') {
        bool hex = entity[2] == 'x' || entity[2] == 'X';
        std::string digits(entity.substr(hex ? 3 : 2, entity.size() - (hex ? 4 : 3)));
        char *end = nullptr;
        long code = std::strtol(digits.c_str(), &end, hex ? 16 : 10);
        utf8proc_uint8_t out[4];
        if (!digits.empty() && *end == '\0' && utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(code)) && code > 0)
            return std::string(reinterpret_cast<char *>(out),
                               static_cast<size_t>(utf8proc_encode_char(static_cast<utf8proc_int32_t>(code), out)));
    }
    return std::string(entity);
}

// A page's text as its reader sees it, without Markdown's syntax: a line
// for each line of a paragraph, heading, item, code line or table row;
// links as their labels.
std::string plain_text(std::string_view markdown)
{
    struct plain {
        std::string out;
        void end_line()
        {
            if (!out.empty() && out.back() != '\n')
                out += '\n';
        }
    } reader;
    MD_PARSER parser{};
    parser.flags = MD_DIALECT_GITHUB | MD_FLAG_WIKILINKS | MD_FLAG_NOHTML;
    parser.enter_block = [](MD_BLOCKTYPE type, void *, void *userdata) {
        if (type == MD_BLOCK_TD || type == MD_BLOCK_TH) {
            auto &out = static_cast<plain *>(userdata)->out;
            if (!out.empty() && out.back() != '\n')
                out += "  ";
        }
        return 0;
    };
    parser.leave_block = [](MD_BLOCKTYPE type, void *, void *userdata) {
        if (type != MD_BLOCK_TD && type != MD_BLOCK_TH)
            static_cast<plain *>(userdata)->end_line();
        return 0;
    };
    parser.enter_span = ignore_span;
    parser.leave_span = ignore_span;
    parser.text = [](MD_TEXTTYPE type, const MD_CHAR *text, MD_SIZE size, void *userdata) {
        auto &reader = *static_cast<plain *>(userdata);
        // A line of the source stays a line: snippets show the lines that match.
        if (type == MD_TEXT_BR || type == MD_TEXT_SOFTBR)
            reader.end_line();
        else if (type == MD_TEXT_NULLCHAR)
            reader.out += "\xEF\xBF\xBD";
        else if (type == MD_TEXT_ENTITY)
            reader.out += entity_text(std::string_view(text, size));
        else
            reader.out.append(text, size);
        return 0;
    };
    md_parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, &reader);
    return reader.out;
}

constexpr size_t snippet_line_bytes = 240;

// The lines of the text that hold a word of the query, at most three, the
// words marked; a long line is cut to the stretch around its first match.
std::vector<snippet_part> snippet_of(std::string_view text, const std::vector<std::string> &words)
{
    std::vector<snippet_part> parts;
    size_t kept = 0;
    for (size_t at = 0; at < text.size() && kept < 3;) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::vector<token_span> marks;
        for (const token_span &t : tokens_of(line)) {
            std::string folded = folded_token(line.substr(t.start, t.end - t.start));
            for (const std::string &word : words)
                if (!word.empty() && folded.starts_with(word)) {
                    marks.push_back(t);
                    break;
                }
        }
        if (marks.empty())
            continue;
        size_t from = 0, to = line.size();
        if (line.size() > snippet_line_bytes) {
            from = marks.front().start > snippet_line_bytes / 3 ? marks.front().start - snippet_line_bytes / 3 : 0;
            to = std::min(line.size(), from + snippet_line_bytes);
            // Cut on whole UTF-8 characters.
            while (from > 0 && (static_cast<unsigned char>(line[from]) & 0xC0) == 0x80)
                from--;
            while (to < line.size() && (static_cast<unsigned char>(line[to]) & 0xC0) == 0x80)
                to++;
        }
        if (kept++ > 0)
            parts.push_back({"\n", false});
        if (from > 0)
            parts.push_back({"\xE2\x80\xA6", false});
        size_t shown = from;
        for (const token_span &m : marks) {
            if (m.start < from || m.end > to)
                continue;
            if (m.start > shown)
                parts.push_back({std::string(line.substr(shown, m.start - shown)), false});
            parts.push_back({std::string(line.substr(m.start, m.end - m.start)), true});
            shown = m.end;
        }
        if (to > shown)
            parts.push_back({std::string(line.substr(shown, to - shown)), false});
        if (to < line.size())
            parts.push_back({"\xE2\x80\xA6", false});
    }
    return parts;
}

// The edit distance of two words in bytes, or `bound` + 1 once it is
// beyond `bound`.
size_t edit_distance(std::string_view a, std::string_view b, size_t bound)
{
    if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > bound)
        return bound + 1;
    std::vector<size_t> row(b.size() + 1), next(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        next[0] = i;
        size_t least = next[0];
        for (size_t j = 1; j <= b.size(); j++) {
            next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            least = std::min(least, next[j]);
        }
        if (least > bound)
            return bound + 1;
        std::swap(row, next);
    }
    return std::min(row[b.size()], bound + 1);
}

// The indexed word nearest to a token no page holds: among those that
// begin with its first character, the fewest edits (at most one for a
// short word, two for a longer one), then the most pages. "" for none.
std::string nearest_word(page_index &index, sqlite3 *db, const std::string &token)
{
    // Enough for the words of one first letter in a large wiki; a longer
    // walk would make a mistyped search slow.
    constexpr size_t walked = 200000;
    size_t first = 1;
    while (first < token.size() && (static_cast<unsigned char>(token[first]) & 0xC0) == 0x80)
        first++;
    std::string low = token.substr(0, first), high = low;
    if (static_cast<unsigned char>(high.back()) == 0xFF)
        return {};
    high.back() = static_cast<char>(high.back() + 1);
    size_t bound = token.size() <= 4 ? 1 : 2;
    statement s(&index, db, "SELECT term, doc FROM vocabulary WHERE term >= ?1 AND term < ?2");
    s.bind(1, low).bind(2, high);
    std::string best;
    size_t best_distance = bound + 1;
    sqlite3_int64 best_pages = 0;
    for (size_t n = 0; n < walked && s.step(); n++) {
        std::string term = s.text(0);
        size_t distance = edit_distance(token, term, bound);
        if (distance == 0 || distance > bound)
            continue;
        sqlite3_int64 pages = s.number(1);
        if (distance < best_distance || (distance == best_distance && pages > best_pages)) {
            best = std::move(term);
            best_distance = distance;
            best_pages = pages;
        }
    }
    return best;
}

// The query with each of its words that no page holds replaced by the
// nearest indexed word; "" when no word was replaced.
std::string suggested_query(page_index &index, sqlite3 *db, const parsed_query &parsed, std::string_view query)
{
    std::string suggestion(query);
    bool replaced = false;
    size_t searched_from = 0;
    for (const std::vector<query_term> &any : parsed.all)
        for (const query_term &term : any) {
            std::string token;
            if (term.phrase || !words_token(index.words, term.text, &token))
                continue;
            std::vector<std::string> ignored;
            statement held(&index, db, "SELECT 1 FROM text WHERE text MATCH ?1 LIMIT 1");
            held.bind(1, term_expression({term.text, false, false}, &ignored));
            if (held.step())
                continue;
            std::string nearest = nearest_word(index, db, token);
            size_t at = suggestion.find(term.text, searched_from);
            if (nearest.empty() || at == std::string::npos)
                continue;
            suggestion.replace(at, term.text.size(), nearest);
            searched_from = at + nearest.size();
            replaced = true;
        }
    return replaced ? suggestion : std::string();
}

// What the index holds as the wiki's state: the commit at open.
void open_file(page_index &index, lorvan_handle *wiki, index_progress *progress)
{
    bool rebuild_needed = false;
    try {
        open_writer(index);
        int version = user_version(&index, index.writer);
        if (version == 0) {
            create_schema(&index, index.writer);
            rebuild_needed = true;
        } else if (version != index_format) {
            rebuild_needed = true;
        } else {
            statement check(&index, index.writer, "PRAGMA quick_check");
            rebuild_needed = !check.step() || check.text(0) != "ok";
            if (!rebuild_needed)
                index.commit = recorded_commit(&index, index.writer);
        }
    } catch (const std::runtime_error &) {
        // A file SQLite cannot read as a database is made again.
        rebuild_needed = true;
    }
    if (rebuild_needed)
        rebuild(index, wiki, progress);
}

} // namespace

std::vector<std::string> page_links(std::string_view text)
{
    link_reader reader;
    MD_PARSER parser{};
    parser.flags = MD_DIALECT_GITHUB | MD_FLAG_WIKILINKS | MD_FLAG_NOHTML;
    parser.enter_block = ignore_block;
    parser.leave_block = ignore_block;
    parser.enter_span = link_span;
    parser.leave_span = ignore_span;
    parser.text = ignore_text;
    md_parse(text.data(), static_cast<MD_SIZE>(text.size()), &parser, &reader);
    return reader.targets;
}

page_index *index_open(const std::string &root, lorvan_handle *wiki, std::string *error, index_progress *progress)
{
    auto index = std::make_unique<page_index>();
    index->root = root;
    index->path = root + "/" + index_file;
    configure_sqlite();
    if (!words_open(index->words, error))
        return nullptr;
    try {
        {
            std::unique_lock<std::shared_mutex> gate(index->gate);
            std::lock_guard<std::mutex> writer(index->writer_lock);
            open_file(*index, wiki, progress);
        }
        if (!index_catch_up(*index, wiki, error)) {
            close_connections(*index);
            return nullptr;
        }
    } catch (const std::exception &e) {
        *error = e.what();
        close_connections(*index);
        return nullptr;
    }
    index->stamp = head_stamp(root + "/.git");
    page_index *raw = index.get();
    raw->follower = std::thread([raw] {
        // Opened at the first catch-up: opening runs git, and a server that
        // nobody changes from outside never needs it.
        lorvan_handle *own = nullptr;
        std::unique_lock<std::mutex> lock(raw->follow_lock);
        while (!raw->stopping) {
            if (!raw->follow_due) {
                raw->follow_wake.wait(lock);
                continue;
            }
            raw->follow_due = false;
            // The stamp before the catch-up: a move during it is seen next time.
            std::string stamp = head_stamp(raw->root + "/.git");
            lock.unlock();
            std::string ignored;
            if (own == nullptr)
                own = lorvan_open(raw->root.c_str());
            if (own != nullptr)
                index_catch_up(*raw, own, &ignored);
            lock.lock();
            raw->stamp = stamp;
            raw->follows++;
            raw->follow_wake.notify_all();
        }
        lock.unlock();
        lorvan_close(own);
    });
    return index.release();
}

void index_close(page_index *index)
{
    if (index == nullptr)
        return;
    if (index->follower.joinable()) {
        {
            std::lock_guard<std::mutex> lock(index->follow_lock);
            index->stopping = true;
        }
        index->follow_wake.notify_all();
        index->follower.join();
    }
    close_connections(*index);
    delete index;
}

bool index_catch_up(page_index &index, lorvan_handle *wiki, std::string *error)
{
    try {
        if (!index.damaged) {
            std::shared_lock<std::shared_mutex> gate(index.gate);
            std::lock_guard<std::mutex> writer(index.writer_lock);
            std::string head = head_commit(index.root);
            // Another process may have caught the file up already.
            index.commit = recorded_commit(&index, index.writer);
            if (head == index.commit)
                return true;
            std::vector<std::string> titles;
            if (changed_titles(index.root, index.commit, head, &titles)) {
                in_transaction(index, [&] {
                    for (const std::string &title : titles)
                        reread_page(index, wiki, title);
                    record_commit(index, head);
                });
                return true;
            }
        }
    } catch (const std::exception &e) {
        if (!index.damaged) {
            *error = e.what();
            return false;
        }
    }
    // Damaged, or the recorded commit is unknown to git: read every page.
    try {
        std::unique_lock<std::shared_mutex> gate(index.gate);
        std::lock_guard<std::mutex> writer(index.writer_lock);
        rebuild(index, wiki);
        return true;
    } catch (const std::exception &e) {
        *error = e.what();
        return false;
    }
}

void index_refresh(page_index &index, std::chrono::milliseconds wait)
{
    std::string stamp = head_stamp(index.root + "/.git");
    std::unique_lock<std::mutex> lock(index.follow_lock);
    if (stamp == index.stamp && !index.damaged)
        return;
    if (!index.follow_due) {
        index.follow_due = true;
        index.follow_wake.notify_all();
    }
    uint64_t seen = index.follows;
    index.follow_wake.wait_for(lock, wait, [&] { return index.follows > seen || index.stopping; });
}

void index_update_pages(page_index &index, lorvan_handle *wiki, const std::vector<std::string> &titles)
{
    try {
        std::shared_lock<std::shared_mutex> gate(index.gate);
        std::lock_guard<std::mutex> writer(index.writer_lock);
        in_transaction(index, [&] {
            for (const std::string &title : titles)
                if (std::string normal = normal_title(title); !normal.empty())
                    reread_page(index, wiki, normal);
        });
    } catch (const std::exception &) {
        // A failed update leaves the rows to the next catch-up, which reads
        // every page git lists as changed since the recorded commit.
    }
}

void index_release_memory(page_index &index)
{
    std::lock_guard<std::mutex> pool(index.pool_lock);
    for (sqlite3 *db : index.idle)
        sqlite3_db_release_memory(db);
}

index_results index_search(page_index &index, std::string_view query, size_t offset, size_t limit)
{
    follow_replaced_file(index);
    index_results results;
    std::vector<std::string> phrases, words;
    std::string title_expression, negative;
    parsed_query parsed = parse_query(query);
    std::string expression = match_expression(parsed, &phrases, &words, &title_expression, &negative);
    // Excluded words alone come from the words in memory too.
    std::vector<std::string> excluded_words;
    if (std::none_of(parsed.none.begin(), parsed.none.end(),
                     [](const query_term &t) { return t.phrase || t.title_only; }))
        for (const query_term &term : parsed.none)
            excluded_words.push_back(term.text);
    if (expression.empty())
        return results;
    reader r(index);
    // One snapshot for the ranking and every title and text shown, where
    // each look-up would take and drop the file's lock. What is kept in
    // memory is used only when it belongs to the snapshot's change counter.
    read_transaction snapshot(&index, r.db);
    sqlite3_int64 generation = file_changes(&index, r.db);
    std::shared_ptr<const ranked_pages> ranked = cached_ranking(index, expression, generation);
    if (ranked == nullptr) {
        ranked = std::make_shared<const ranked_pages>(rank_pages(index, r.db, expression, title_expression, negative, std::move(phrases), words, excluded_words, generation,
                                                                   limit > SIZE_MAX - offset ? SIZE_MAX : offset + limit));
        keep_ranking(index, expression, generation, ranked);
    }
    size_t count = ranked->ids.size();
    results.total = count;
    if (count == 0)
        results.suggestion = suggested_query(index, r.db, parsed, query);
    if (offset >= count || limit == 0)
        return results;
    size_t to = offset + std::min(limit, count - offset);
    if (to > ranked->sorted) {
        ranked = std::make_shared<const ranked_pages>(sorted_ranking(*ranked));
        keep_ranking(index, expression, generation, ranked);
    }
    // The shown rows and those that rank alike with the first and the
    // last, put in the order of their titles.
    size_t from = offset, end = to;
    if (!ranked->titled) {
        while (from > 0 && !ranks_before(ranked->row(from - 1), ranked->row(offset)))
            from--;
        while (end < count && !ranks_before(ranked->row(to - 1), ranked->row(end)))
            end++;
        // Worth it only for a ranking that is kept to be asked again.
        if ((end - from) / 4 > limit && keepable(expression, *ranked)) {
            ranked = std::make_shared<const ranked_pages>(titled_ranking(index, r.db, *ranked));
            keep_ranking(index, expression, generation, ranked);
            from = offset;
            end = to;
        }
    }
    const ranked_pages &rows = *ranked;
    struct shown {
        ranked_row row;
        std::string title;
    };
    std::vector<shown> window;
    statement title(&index, r.db, "SELECT title FROM pages WHERE id = ?1");
    for (size_t i = from; i < end; i++) {
        title.bind(1, rows.ids[i]);
        // A page removed since the ranking was kept is left out.
        if (title.step())
            window.push_back({rows.row(i), title.text(0)});
        sqlite3_reset(title.stmt);
    }
    std::sort(window.begin(), window.end(), [](const shown &a, const shown &b) {
        return ranks_before(a.row, b.row) || (!ranks_before(b.row, a.row) && a.title < b.title);
    });
    // Snippets from the stored text: asking FTS5 for them would match the
    // whole query again for each hit.
    std::vector<std::string> marked = query_tokens(parsed);
    statement body(&index, r.db, "SELECT body FROM text WHERE rowid = ?1");
    for (size_t i = offset - from; i < window.size() && i < to - from; i++) {
        body.bind(1, window[i].row.id);
        std::vector<snippet_part> snippet;
        if (body.step())
            snippet = snippet_of(plain_text(body.text(0)), marked);
        sqlite3_reset(body.stmt);
        results.hits.push_back({std::move(window[i].title), window[i].row.in_title, std::move(snippet)});
    }
    return results;
}

std::vector<std::string> index_backlinks(page_index &index, std::string_view title, size_t offset, size_t limit)
{
    std::vector<std::string> sources;
    std::string target = normal_title(title);
    follow_replaced_file(index);
    reader r(index);
    statement s(&index, r.db,
                "SELECT p.title FROM links l JOIN pages p ON p.id = l.source WHERE l.target = ?1 AND p.title <> ?1"
                " ORDER BY p.title LIMIT ?2 OFFSET ?3");
    s.bind(1, target)
        .bind(2, static_cast<sqlite3_int64>(std::min<size_t>(limit, INT64_MAX)))
        .bind(3, static_cast<sqlite3_int64>(offset));
    while (s.step())
        sources.push_back(s.text(0));
    return sources;
}

size_t index_backlink_count(page_index &index, std::string_view title)
{
    std::string target = normal_title(title);
    follow_replaced_file(index);
    reader r(index);
    statement s(&index, r.db,
                "SELECT count(*) FROM links l JOIN pages p ON p.id = l.source WHERE l.target = ?1 AND p.title <> ?1");
    s.bind(1, target);
    return s.step() ? static_cast<size_t>(s.number(0)) : 0;
}

index_report index_inspect(const std::string &root)
{
    index_report report;
    std::string path = root + "/" + index_file;
    if (access(path.c_str(), F_OK) != 0)
        return report;
    sqlite3 *db = nullptr;
    try {
        db = open_connection(path, SQLITE_OPEN_READONLY);
        if (user_version(nullptr, db) != index_format)
            throw std::runtime_error("not an index of this version");
        statement check(nullptr, db, "PRAGMA quick_check");
        if (!check.step() || check.text(0) != "ok")
            throw std::runtime_error(check.text(0));
        report.commit = recorded_commit(nullptr, db);
        statement count(nullptr, db, "SELECT count(*) FROM pages");
        report.pages = count.step() ? static_cast<size_t>(count.number(0)) : 0;
        report.state = report.commit == head_commit(root) ? index_report::current : index_report::behind;
    } catch (const std::exception &e) {
        report.state = index_report::damaged;
        report.problem = e.what();
    }
    sqlite3_close(db);
    return report;
}

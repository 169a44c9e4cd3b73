#include "index.h"

#include "decode.h"
#include "headstamp.h"
#include "process.h"

#include <md4c.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <unistd.h>

// The file's layout, in PRAGMA user_version: another number means another
// layout, and the file is built again.
constexpr int index_format = 1;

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
    // The catch-up thread: woken by index_refresh() when the stamp of HEAD
    // (headstamp.h) is not the one it last caught up from.
    std::mutex follow_lock;
    std::condition_variable follow_wake;
    std::string stamp;                      // under follow_lock
    bool follow_due = false, stopping = false;
    uint64_t follows = 0;                   // catch-ups done, for waiters
    std::thread follower;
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

sqlite3 *open_connection(const std::string &path, int flags)
{
    // SQLite counts every allocation under one global mutex unless told
    // not to; searches in many threads would queue on it.
    static std::once_flag configured;
    std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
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
         "PRAGMA user_version=1;");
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

void remove_page(page_index &index, std::string_view title)
{
    statement find(&index, index.writer, "SELECT id FROM pages WHERE title=?1");
    find.bind(1, title);
    if (!find.step())
        return;
    sqlite3_int64 id = find.number(0);
    statement(&index, index.writer, "DELETE FROM text WHERE rowid=?1").bind(1, id).run();
    statement(&index, index.writer, "DELETE FROM links WHERE source=?1").bind(1, id).run();
    statement(&index, index.writer, "DELETE FROM pages WHERE id=?1").bind(1, id).run();
}

void put_page(page_index &index, std::string_view title, std::string_view text)
{
    remove_page(index, title);
    statement(&index, index.writer, "INSERT INTO pages(title) VALUES(?1)").bind(1, title).run();
    sqlite3_int64 id = sqlite3_last_insert_rowid(index.writer);
    statement(&index, index.writer, "INSERT INTO text(rowid, title, body) VALUES(?1, ?2, ?3)")
        .bind(1, id)
        .bind(2, title)
        .bind(3, text)
        .run();
    statement link(&index, index.writer, "INSERT INTO links(source, target) VALUES(?1, ?2)");
    for (const std::string &target : page_links(text))
        link.bind(1, id).bind(2, target).run();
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

// One transaction on the writer; rolled back when the body throws.
template <typename F> void in_transaction(page_index &index, F body)
{
    exec(&index, index.writer, "BEGIN IMMEDIATE");
    try {
        body();
        exec(&index, index.writer, "COMMIT");
    } catch (...) {
        sqlite3_exec(index.writer, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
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
}

// With the gate held exclusively and the writer lock: every page read anew.
void rebuild(page_index &index, lorvan_handle *wiki)
{
    replace_file(index);
    std::string head = head_commit(index.root);
    std::vector<std::string> titles = all_titles(wiki);
    in_transaction(index, [&] {
        for (const std::string &title : titles)
            reread_page(index, wiki, title);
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

// A query's words beyond these are ignored: each adds a full-text match.
constexpr size_t max_query_words = 32;

// An FTS5 expression for the words: each, as a quoted string (so no word is
// read as an operator), matches as a whole word or a prefix; the whole word
// scores twice. "" for no words.
std::string match_expression(std::string_view query)
{
    std::string expression;
    size_t count = 0;
    for (size_t at = 0; at < query.size() && count < max_query_words;) {
        while (at < query.size() && std::isspace(static_cast<unsigned char>(query[at])))
            at++;
        size_t end = at;
        while (end < query.size() && !std::isspace(static_cast<unsigned char>(query[end])))
            end++;
        std::string_view word = query.substr(at, end - at);
        at = end;
        if (std::none_of(word.begin(), word.end(), [](char c) { return word_character(static_cast<unsigned char>(c)); }))
            continue;
        std::string quoted = "\"";
        for (char c : word)
            quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        quoted += '"';
        if (count++ > 0)
            expression += " AND ";
        expression += "(" + quoted + " OR " + quoted + "*)";
    }
    return expression;
}

// A piece of text as the tokenizer compares it: case folded and without
// accents (decomposed, marks dropped).
std::string folded_token(std::string_view text)
{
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

// The folded tokens of the query's words, each matching a token of the
// text that begins with it.
std::vector<std::string> query_tokens(std::string_view query)
{
    std::vector<std::string> found;
    for (const token_span &t : tokens_of(query))
        found.push_back(folded_token(query.substr(t.start, t.end - t.start)));
    return found;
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

// What the index holds as the wiki's state: the commit at open.
void open_file(page_index &index, lorvan_handle *wiki)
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
        rebuild(index, wiki);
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

page_index *index_open(const std::string &root, lorvan_handle *wiki, std::string *error)
{
    auto index = std::make_unique<page_index>();
    index->root = root;
    index->path = root + "/" + index_file;
    try {
        {
            std::unique_lock<std::shared_mutex> gate(index->gate);
            std::lock_guard<std::mutex> writer(index->writer_lock);
            open_file(*index, wiki);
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
    index_results results;
    std::string expression = match_expression(query);
    if (expression.empty())
        return results;
    std::string in_title = "{title} : (" + expression + ")";
    reader r(index);
    {
        statement count(&index, r.db, "SELECT count(*) FROM text WHERE text MATCH ?1");
        count.bind(1, expression);
        results.total = count.step() ? static_cast<size_t>(count.number(0)) : 0;
    }
    if (offset >= results.total)
        return results;
    statement ranked(&index, r.db,
                     "SELECT text.rowid, p.title, text.rowid IN (SELECT rowid FROM text WHERE text MATCH ?2) AS in_title"
                     " FROM text JOIN pages p ON p.id = text.rowid WHERE text MATCH ?1"
                     " ORDER BY in_title DESC, bm25(text, 10.0, 1.0), p.title LIMIT ?3 OFFSET ?4");
    ranked.bind(1, expression)
        .bind(2, in_title)
        .bind(3, static_cast<sqlite3_int64>(std::min<size_t>(limit, INT64_MAX)))
        .bind(4, static_cast<sqlite3_int64>(offset));
    std::vector<sqlite3_int64> ids;
    while (ranked.step()) {
        ids.push_back(ranked.number(0));
        results.hits.push_back({ranked.text(1), ranked.number(2) != 0, {}});
    }
    // Snippets from the stored text: asking FTS5 for them would match the
    // whole query again for each hit.
    std::vector<std::string> words = query_tokens(query);
    statement body(&index, r.db, "SELECT body FROM text WHERE rowid = ?1");
    for (size_t i = 0; i < ids.size(); i++) {
        body.bind(1, ids[i]);
        if (body.step())
            results.hits[i].snippet = snippet_of(body.text(0), words);
        sqlite3_reset(body.stmt);
    }
    return results;
}

std::vector<std::string> index_backlinks(page_index &index, std::string_view title, size_t offset, size_t limit)
{
    std::vector<std::string> sources;
    std::string target = normal_title(title);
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

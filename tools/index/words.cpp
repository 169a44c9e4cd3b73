#include "words.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <stdexcept>

namespace {

// What the lists may hold in all, and one list at most (a word's list
// beyond it ranks through the full-text match instead), and how many.
constexpr size_t kept_bytes = 64 << 20;
constexpr size_t list_bytes = kept_bytes / 4;
constexpr size_t kept_lists = 4096;
// FTS5 indexes a longer token as its first this many bytes.
constexpr size_t max_token_bytes = 32768;
// What a word_row holds.
constexpr sqlite3_int64 max_id = UINT32_MAX;
constexpr uint32_t max_count = UINT16_MAX;

std::string key(char kind, std::string_view token) { return kind + std::string(token); }

size_t list_size(const std::string &name, const word_list &list)
{
    return name.size() + list.rows.capacity() * sizeof(word_row) + 64;
}

void count_bytes(word_lists &words)
{
    words.bytes = words.lengths.capacity() * sizeof(words.lengths[0]);
    for (const auto &[name, list] : words.lists)
        words.bytes += list_size(name, list);
}

// Whether a word that `pages` of the wiki's pages hold is worth keeping.
bool worth_keeping(size_t pages, sqlite3_int64 total)
{
    return pages > 0 && static_cast<sqlite3_int64>(pages) * 64 >= total;
}

void clear(word_lists &words)
{
    words.lengths_read = false;
    words.lengths = {};
    words.pages = words.tokens = 0;
    words.lists.clear();
    words.bytes = 0;
}

// Runs FTS5's tokenizer over text, calling on_token(token) for each.
template <typename F> bool tokenize(word_lists &words, int flags, std::string_view text, F on_token)
{
    auto call = [](void *context, int, const char *token, int size, int, int) {
        (*static_cast<F *>(context))(std::string_view(token, std::min(static_cast<size_t>(size), max_token_bytes)));
        return SQLITE_OK;
    };
    std::lock_guard<std::mutex> lock(words.tokenizer_lock);
    if (words.instance == nullptr)
        return false;
    return words.tokenizer.xTokenize(words.instance, &on_token, flags, text.data(), static_cast<int>(text.size()),
                                     call) == SQLITE_OK;
}

// The first row of `rows`, from `at` on, whose id is not below `id`.
// Gallops, so a long list walked beside a short one costs little.
size_t seek(const std::vector<word_row> &rows, size_t at, sqlite3_int64 id)
{
    size_t step = 1, low = at;
    while (low + step < rows.size() && rows[low + step].id < id) {
        low += step;
        step *= 2;
    }
    auto end = rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), low + step + 1));
    return static_cast<size_t>(
        std::lower_bound(rows.begin() + static_cast<std::ptrdiff_t>(low), end, id,
                         [](const word_row &r, sqlite3_int64 wanted) { return r.id < wanted; }) -
        rows.begin());
}

template <typename Row, typename Id> auto find_row(std::vector<Row> &rows, sqlite3_int64 id, Id id_of)
{
    return std::lower_bound(rows.begin(), rows.end(), id,
                            [&](const Row &r, sqlite3_int64 wanted) { return id_of(r) < wanted; });
}

// Sets a page's counts in a list (id and counts within what a row holds):
// counts of 0 take it out.
void set_row(word_list &list, sqlite3_int64 id, uint32_t title, uint32_t body)
{
    // A new page's id is above every other.
    if ((title | body) == 0 && (list.rows.empty() || list.rows.back().id < id))
        return;
    auto at = find_row(list.rows, id, [](const word_row &r) { return r.id; });
    bool present = at != list.rows.end() && at->id == id;
    bool was = present && (at->title | at->body) != 0, now = (title | body) != 0;
    word_row row{static_cast<uint32_t>(id), static_cast<uint16_t>(title), static_cast<uint16_t>(body)};
    if (present)
        *at = row;
    else if (now)
        list.rows.insert(at, row);
    list.pages = list.pages + (now ? 1 : 0) - (was ? 1 : 0);
}

void set_length(word_lists &words, sqlite3_int64 id, int length)
{
    auto &rows = words.lengths;
    auto at = find_row(rows, id, [](const std::pair<uint32_t, int32_t> &r) { return r.first; });
    bool present = at != rows.end() && at->first == id;
    if (present && at->second >= 0) {
        words.pages--;
        words.tokens -= at->second;
    }
    if (length >= 0) {
        words.pages++;
        words.tokens += length;
    }
    if (present)
        at->second = length;
    else if (length >= 0)
        rows.insert(at, {static_cast<uint32_t>(id), length});
}

// Drops the rows of pages that left, once they are many.
void compact(word_lists &words)
{
    size_t live = static_cast<size_t>(std::max<sqlite3_int64>(words.pages, 0));
    if (words.lengths.size() > 2 * live + 64)
        std::erase_if(words.lengths, [](const auto &r) { return r.second < 0; });
    for (auto &[name, list] : words.lists)
        if (list.rows.size() > 2 * list.pages + 64)
            std::erase_if(list.rows, [](const word_row &r) { return (r.title | r.body) == 0; });
}

// False when the page's id or a count does not fit a row, or the
// tokenizer failed.
bool add_page(word_lists &words, const page_change &change)
{
    if (change.added > max_id)
        return false;
    // Each list's counts in this page, title then text.
    std::unordered_map<word_list *, std::pair<uint32_t, uint32_t>> counts;
    int length = 0;
    std::string name;
    for (int column = 0; column < 2; column++) {
        auto on_token = [&](std::string_view token) {
            length++;
            auto count = [&](char kind, std::string_view part) {
                name.assign(1, kind).append(part);
                if (auto found = words.lists.find(name); found != words.lists.end()) {
                    auto &[title, body] = counts[&found->second];
                    (column == 0 ? title : body)++;
                }
            };
            count('=', token);
            for (size_t n = 1; n <= token.size(); n++)
                count('*', token.substr(0, n));
        };
        if (!tokenize(words, FTS5_TOKENIZE_DOCUMENT, column == 0 ? change.title : change.body, on_token))
            return false;
    }
    for (const auto &[list, count] : counts)
        if (count.first > max_count || count.second > max_count)
            return false;
    set_length(words, change.added, length);
    for (auto &[name_of, list] : words.lists) {
        auto found = counts.find(&list);
        if (found != counts.end())
            set_row(list, change.added, found->second.first, found->second.second);
        else
            set_row(list, change.added, 0, 0);
    }
    return true;
}

// The counts of the words of a match "w" OR "w"* OR "v" OR "v"* ..., as
// FTS5 matches them: one pass over every page that holds any of them.
struct word_reading {
    std::vector<word_row> whole, prefix;
};
struct words_reading {
    std::vector<word_reading> words;
    bool wrong = false;                     // not the phrases asked for, or a row that does not fit
    size_t rows = 0;                        // in all the lists, at most list_bytes' worth
    bool too_large = false;
};
constexpr const char *word_reading_type = "lorvan_words_reading";

void word_counts(const Fts5ExtensionApi *api, Fts5Context *fts, sqlite3_context *context, int arguments,
                 sqlite3_value **values)
{
    auto *reading =
        arguments == 1 ? static_cast<words_reading *>(sqlite3_value_pointer(values[0], word_reading_type)) : nullptr;
    if (reading == nullptr) {
        sqlite3_result_error(context, "lorvan_word_counts: no reading", -1);
        return;
    }
    sqlite3_result_null(context);
    int phrases = api->xPhraseCount(fts);
    if (static_cast<size_t>(phrases) != 2 * reading->words.size()) {
        reading->wrong = true;
        return;
    }
    sqlite3_int64 id = api->xRowid(fts);
    for (int i = 0; i < phrases && !reading->wrong; i++) {
        uint32_t title = 0, body = 0;
        Fts5PhraseIter at;
        int column = 0, offset = 0;
        for (api->xPhraseFirst(fts, i, &at, &column, &offset); column >= 0; api->xPhraseNext(fts, &at, &column, &offset))
            (column == 0 ? title : body)++;
        if ((title | body) == 0)
            continue;
        if (id < 0 || id > max_id || title > max_count || body > max_count) {
            reading->wrong = true;
            return;
        }
        word_reading &word = reading->words[static_cast<size_t>(i / 2)];
        std::vector<word_row> &list = i % 2 == 0 ? word.whole : word.prefix;
        list.push_back({static_cast<uint32_t>(id), static_cast<uint16_t>(title), static_cast<uint16_t>(body)});
        reading->too_large = reading->too_large || ++reading->rows * sizeof(word_row) > list_bytes;
    }
}

// A statement of words_read, finalized on every way out.
struct sql {
    sqlite3 *db;
    sqlite3_stmt *stmt = nullptr;
    sql(sqlite3 *connection, const char *text) : db(connection)
    {
        if (sqlite3_prepare_v2(db, text, -1, &stmt, nullptr) != SQLITE_OK)
            fail();
    }
    ~sql() { sqlite3_finalize(stmt); }
    sql(const sql &) = delete;
    sql &operator=(const sql &) = delete;
    bool step()
    {
        int rc = sqlite3_step(stmt);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            fail();
        return rc == SQLITE_ROW;
    }
    [[noreturn]] void fail() { throw std::runtime_error(std::string("search index: ") + sqlite3_errmsg(db)); }
};

std::string quoted(std::string_view word)
{
    std::string out = "\"";
    for (char c : word)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + '"';
}

void evict(word_lists &words)
{
    while (words.lists.size() > kept_lists || words.bytes > kept_bytes) {
        auto oldest = words.lists.end();
        for (auto at = words.lists.begin(); at != words.lists.end(); ++at)
            if (oldest == words.lists.end() || at->second.used < oldest->second.used)
                oldest = at;
        if (oldest == words.lists.end())
            return;
        words.bytes -= list_size(oldest->first, oldest->second);
        words.lists.erase(oldest);
    }
}

} // namespace

fts5_api *fts5_of(sqlite3 *db)
{
    fts5_api *api = nullptr;
    sqlite3_stmt *get = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &get, nullptr) == SQLITE_OK) {
        sqlite3_bind_pointer(get, 1, static_cast<void *>(&api), "fts5_api_ptr", nullptr);
        sqlite3_step(get);
    }
    sqlite3_finalize(get);
    return api;
}

bool words_open(word_lists &words, std::string *error)
{
    fts5_api *api = nullptr;
    if (sqlite3_open_v2(":memory:", &words.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK)
        api = fts5_of(words.db);
    void *context = nullptr;
    const char *arguments[] = {"remove_diacritics", "2"};
    if (api == nullptr || api->xFindTokenizer(api, "unicode61", &context, &words.tokenizer) != SQLITE_OK ||
        words.tokenizer.xCreate(context, arguments, 2, &words.instance) != SQLITE_OK) {
        words.instance = nullptr;
        words_close(words);
        *error = "search index: SQLite has no FTS5 tokenizer";
        return false;
    }
    return true;
}

void words_close(word_lists &words)
{
    if (words.instance != nullptr)
        words.tokenizer.xDelete(words.instance);
    words.instance = nullptr;
    sqlite3_close(words.db);
    words.db = nullptr;
}

bool words_token(word_lists &words, std::string_view word, std::string *token)
{
    size_t count = 0;
    bool cut = false;
    auto on_token = [&](std::string_view t) {
        if (count++ == 0)
            token->assign(t);
        cut = cut || t.size() >= max_token_bytes;
    };
    return tokenize(words, FTS5_TOKENIZE_QUERY, word, on_token) && count == 1 && !cut;
}

int words_length(word_lists &words, std::string_view title, std::string_view body)
{
    int length = 0;
    auto on_token = [&](std::string_view) { length++; };
    for (std::string_view text : {title, body})
        if (!tokenize(words, FTS5_TOKENIZE_DOCUMENT, text, on_token))
            return -1;
    return length;
}

void words_apply(word_lists &words, const std::vector<page_change> &changes, bool complete, sqlite3_int64 before,
                 sqlite3_int64 after)
{
    words.version++;
    bool current = words.file_changes == before;
    words.file_changes = after;
    if (!complete || !current) {
        clear(words);
        return;
    }
    if (!words.lengths_read)
        return;
    // Lists brought part of the way would rank wrongly: a page that does
    // not fit, or memory running out, forgets them all.
    try {
        for (const page_change &change : changes) {
            if (change.removed >= 0) {
                set_length(words, change.removed, -1);
                for (auto &[name, list] : words.lists)
                    set_row(list, change.removed, 0, 0);
            }
            if (change.added >= 0 && !add_page(words, change)) {
                clear(words);
                return;
            }
        }
        compact(words);
    } catch (const std::bad_alloc &) {
        clear(words);
        return;
    }
    count_bytes(words);
}

void words_forget(word_lists &words)
{
    std::unique_lock<std::shared_mutex> lock(words.lock);
    words.version++;
    words.file_changes = -1;
    clear(words);
}

bool words_pages(word_lists &words, const std::string &token, const query_lists &own, sqlite3_int64 changes,
                 std::vector<sqlite3_int64> *ids)
{
    std::shared_lock<std::shared_mutex> lock(words.lock);
    if (!words.lengths_read || words.file_changes != changes)
        return false;
    std::string name = key('*', token);
    const word_list *list = nullptr;
    if (auto kept = words.lists.find(name); kept != words.lists.end()) {
        kept->second.used = ++words.clock;
        list = &kept->second;
    } else if (auto read = own.find(name); read != own.end()) {
        list = &read->second;
    } else {
        return false;
    }
    for (const word_row &row : list->rows)
        if ((row.title | row.body) != 0)
            ids->push_back(row.id);
    return true;
}

bool words_rank(word_lists &words, const std::vector<std::string> &tokens, const query_lists &own,
                sqlite3_int64 changes, std::vector<ranked_row> *rows)
{
    std::shared_lock<std::shared_mutex> lock(words.lock);
    if (!words.lengths_read || tokens.empty() || words.file_changes != changes)
        return false;
    // The phrases as the match numbers them: each word whole, then as a prefix.
    std::vector<const word_list *> phrases;
    for (const std::string &token : tokens)
        for (char kind : {'=', '*'}) {
            std::string name = key(kind, token);
            if (auto kept = words.lists.find(name); kept != words.lists.end()) {
                kept->second.used = ++words.clock;
                phrases.push_back(&kept->second);
            } else if (auto read = own.find(name); read != own.end()) {
                phrases.push_back(&read->second);
            } else {
                return false;
            }
        }
    double total = static_cast<double>(words.pages);
    double average = words.pages > 0 && words.tokens > 0 ? static_cast<double>(words.tokens) / total : 1;
    std::vector<double> idf;
    for (const word_list *list : phrases) {
        double pages = static_cast<double>(list->pages);
        double value = std::log((total - pages + 0.5) / (pages + 0.5));
        idf.push_back(value > 0 ? value : 1e-6);
    }
    // Walked beside the rarest word's pages.
    size_t lead = 1;
    for (size_t i = 3; i < phrases.size(); i += 2)
        if (phrases[i]->pages < phrases[lead]->pages)
            lead = i;
    std::vector<size_t> at(phrases.size(), 0);
    size_t length_at = 0;
    const auto &lengths = words.lengths;
    std::vector<uint32_t> title(phrases.size()), body(phrases.size());
    rows->clear();
    rows->reserve(phrases[lead]->pages);
    for (const word_row &candidate : phrases[lead]->rows) {
        if ((candidate.title | candidate.body) == 0)
            continue;
        sqlite3_int64 id = candidate.id;
        bool every = true;
        for (size_t i = 0; i < phrases.size(); i++) {
            const auto &list = phrases[i]->rows;
            at[i] = seek(list, at[i], id);
            bool here = at[i] < list.size() && list[at[i]].id == id;
            title[i] = here ? list[at[i]].title : 0;
            body[i] = here ? list[at[i]].body : 0;
            if (i % 2 == 1 && (title[i] | body[i]) == 0) {
                every = false;
                break;
            }
        }
        if (!every)
            continue;
        while (length_at < lengths.size() && lengths[length_at].first < id)
            length_at++;
        if (length_at == lengths.size() || lengths[length_at].first != id || lengths[length_at].second < 0)
            return false; // not as the file has it: the match ranks
        int length = lengths[length_at].second;
        double score = 0;
        double norm = bm25_k1 * (1 - bm25_b + bm25_b * length / average);
        bool in_title = true;
        for (size_t i = 0; i < phrases.size(); i++) {
            double frequency = title[i] * title_weight + body[i] * body_weight;
            score += idf[i] * (frequency * (bm25_k1 + 1)) / (frequency + norm);
            if (i % 2 == 1 && title[i] == 0)
                in_title = false;
        }
        rows->push_back({id, -score, in_title});
    }
    return true;
}

namespace {

// The lengths of all pages, from the index's own table; false when an id is out of
// range or they would take more than a list may.
bool read_lengths(sqlite3 *db, std::vector<std::pair<uint32_t, int32_t>> *lengths, sqlite3_int64 *pages,
                  sqlite3_int64 *tokens)
{
    sql read(db, "SELECT id, tokens FROM lengths ORDER BY id");
    while (read.step()) {
        int length = static_cast<int>(std::clamp<sqlite3_int64>(sqlite3_column_int64(read.stmt, 1), 0, INT32_MAX));
        sqlite3_int64 id = sqlite3_column_int64(read.stmt, 0);
        if (id < 0 || id > max_id)
            return false;
        lengths->push_back({static_cast<uint32_t>(id), length});
        (*pages)++;
        *tokens += length;
    }
    return lengths->size() * sizeof((*lengths)[0]) <= list_bytes;
}

// The lists of the missing words, whole and as prefixes, in one match;
// false when a page's counts are wrong or the lists grow too large.
bool read_missing(sqlite3 *db, const std::vector<std::pair<std::string, std::string>> &missing,
                  words_reading *reading)
{
    reading->words.resize(missing.size());
    if (missing.empty())
        return true;
    std::string expression;
    for (const auto &[word, token] : missing)
        expression += (expression.empty() ? "" : " OR ") + quoted(word) + " OR " + quoted(word) + "*";
    sql read(db, "SELECT lorvan_word_counts(text, ?2) FROM text WHERE text MATCH ?1");
    sqlite3_bind_text(read.stmt, 1, expression.data(), static_cast<int>(expression.size()), SQLITE_TRANSIENT);
    sqlite3_bind_pointer(read.stmt, 2, reading, word_reading_type, nullptr);
    while (read.step() && !reading->wrong && !reading->too_large) {
    }
    return !reading->wrong && !reading->too_large;
}

// Keeps the lists read for the words marked in `keep`, where no other
// search kept them first. The caller holds the lists' lock.
void keep_lists(word_lists &words, const std::vector<std::pair<std::string, std::string>> &missing,
                std::vector<word_reading> &readings, const std::vector<bool> &keep)
{
    for (size_t i = 0; i < missing.size(); i++) {
        if (!keep[i])
            continue;
        const std::string &token = missing[i].second;
        for (char kind : {'=', '*'}) {
            auto [at, added] = words.lists.try_emplace(key(kind, token));
            if (!added)
                continue;
            at->second.rows = std::move(kind == '=' ? readings[i].whole : readings[i].prefix);
            at->second.rows.shrink_to_fit();
            at->second.pages = at->second.rows.size();
            at->second.used = ++words.clock;
            words.bytes += list_size(at->first, at->second);
        }
    }
}

} // namespace

bool words_read(word_lists &words, sqlite3 *db, const std::vector<std::pair<std::string, std::string>> &wanted,
                sqlite3_int64 changes, query_lists *own)
{
    uint64_t version;
    bool need_lengths;
    sqlite3_int64 total;
    std::vector<std::pair<std::string, std::string>> missing;
    {
        std::shared_lock<std::shared_mutex> lock(words.lock);
        version = words.version;
        bool current = words.file_changes == changes;
        need_lengths = !words.lengths_read || !current;
        total = words.pages;
        for (const auto &[word, token] : wanted)
            if (!current || !words.lists.contains(key('=', token)) || !words.lists.contains(key('*', token)))
                missing.push_back({word, token});
    }
    if (!need_lengths && missing.empty())
        return true;
    std::vector<std::pair<uint32_t, int32_t>> lengths;
    sqlite3_int64 pages = 0, tokens = 0;
    if (need_lengths) {
        if (!read_lengths(db, &lengths, &pages, &tokens))
            return false;
        total = pages;
    }
    words_reading reading;
    if (!read_missing(db, missing, &reading))
        return false;
    std::vector<word_reading> &readings = reading.words;
    // A rare word's lists serve this query alone.
    std::vector<bool> keep(missing.size());
    bool keeping = need_lengths;
    for (size_t i = 0; i < missing.size(); i++) {
        keep[i] = worth_keeping(readings[i].prefix.size(), total);
        keeping = keeping || keep[i];
        for (char kind : {'=', '*'}) {
            if (keep[i])
                continue;
            word_list &list = (*own)[key(kind, missing[i].second)];
            list.rows = std::move(kind == '=' ? readings[i].whole : readings[i].prefix);
            list.pages = list.rows.size();
        }
    }
    if (!keeping)
        return true;
    std::unique_lock<std::shared_mutex> lock(words.lock);
    if (words.version != version)
        return false;
    if (words.file_changes != changes) {
        // Another process changed the file since the lists were made.
        clear(words);
        words.version++;
        words.file_changes = changes;
    }
    if (need_lengths && !words.lengths_read) {
        words.lengths = std::move(lengths);
        words.pages = pages;
        words.tokens = tokens;
        words.lengths_read = true;
        words.bytes += words.lengths.capacity() * sizeof(words.lengths[0]);
    }
    keep_lists(words, missing, readings, keep);
    evict(words);
    return true;
}

void words_register(sqlite3 *db)
{
    fts5_api *api = fts5_of(db);
    if (api == nullptr || api->xCreateFunction(api, "lorvan_word_counts", nullptr, word_counts, nullptr) != SQLITE_OK)
        throw std::runtime_error("search index: SQLite has no FTS5 functions");
}

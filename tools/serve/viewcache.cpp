#include "viewcache.h"

#include "headstamp.h"
#include "reading.h"

#include <lorvan.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace {

struct rendered_entry {
    std::string text;
    std::shared_ptr<const rendered_page> page;
};

struct snapshot {
    std::string stamp;                                   // of the repository it was read from
    std::string head;                                    // the newest commit that changed a page, "" for none
    std::unordered_map<std::string, cached_change> last;   // by title
    std::set<std::string> titles;                        // the pages now, sorted for folders
    std::unordered_map<std::string, rendered_entry> rendered;
    std::unordered_map<std::string, std::string> special; // by the special page's title; "" when it has none
    uint64_t generation = 0;                             // counts the changes applied since it was read
    // Backlink counts by title, each with when it was counted.
    std::unordered_map<std::string, std::pair<size_t, std::chrono::steady_clock::time_point>> backlinks;
    // The renames: by the old title, each title whose newest change was
    // renaming it away (the new title and the commit); by commit, every
    // rename it made (old and new title).
    std::unordered_map<std::string, std::pair<std::string, std::string>> renamed_away;
    std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> renames_in;
};

// Each page's newest change, and the newest commit, from the library's
// recent-changes listing of `limit` commits (newest first).
struct change_row {
    std::string page;
    cached_change change;
    std::string renamed_from;   // when the commit renamed that page to this one
};
std::vector<change_row> recent_rows(lorvan_handle *wiki, int limit)
{
    std::vector<change_row> rows;
    nlohmann::json list = nlohmann::json::parse(lorvan_get_recent_changes_json(wiki, limit), nullptr, false);
    if (!list.is_array())
        return rows;
    for (const auto &item : list) {
        if (!item.is_object())
            continue;
        cached_change change{item.value("hash", ""), item.value("author", ""), item.value("date", "")};
        rows.push_back({item.value("page", ""), std::move(change), item.value("renamed_from", "")});
    }
    return rows;
}

// Takes one row into the table of renames; rows come oldest first. The old
// page's own row of a rename (the same commit) keeps it renamed away; any
// other change to a title ends that.
void note_rename(snapshot &s, const change_row &row)
{
    auto away = s.renamed_away.find(row.page);
    if (away != s.renamed_away.end() && away->second.second != row.change.hash)
        s.renamed_away.erase(away);
    if (row.renamed_from.empty() || row.renamed_from == row.page)
        return;
    s.renamed_away[row.renamed_from] = {row.page, row.change.hash};
    s.renames_in[row.change.hash].emplace_back(row.renamed_from, row.page);
}

std::shared_ptr<snapshot> read_whole(lorvan_handle *wiki, const std::string &git_dir)
{
    auto s = std::make_shared<snapshot>();
    // The stamp before the reads: a commit that lands meanwhile leaves the
    // snapshot stale, never falsely fresh.
    s->stamp = head_stamp(git_dir);
    nlohmann::json titles = nlohmann::json::parse(lorvan_list_pages_json(wiki, ""), nullptr, false);
    if (titles.is_array())
        for (const auto &t : titles)
            if (t.is_string())
                s->titles.insert(t.get<std::string>());
    // The whole history in one run of git: each page's first row is its
    // newest change.
    std::vector<change_row> rows = recent_rows(wiki, INT_MAX);
    if (!rows.empty())
        s->head = rows.front().change.hash;
    for (size_t i = rows.size(); i-- > 0;)
        note_rename(*s, rows[i]);
    for (change_row &row : rows)
        s->last.try_emplace(row.page, std::move(row.change));
    return s;
}

} // namespace

struct view_cache {
    std::string git_dir;
    lorvan_handle *wiki = nullptr;           // used under refresh_lock only
    std::mutex refresh_lock;                 // one reader of the repository at a time
    std::shared_mutex lock;                  // guards current and what it holds
    std::shared_ptr<snapshot> current;
    // The thread that reads the whole when HEAD moved from outside.
    std::mutex wake_lock;
    std::condition_variable wake;
    std::condition_variable refreshed;       // after each update by the cache's thread
    bool wanted = false, stopping = false;
    // Changes through the server told and applied: a view waits until the
    // ones told before it are in, so that they show at once.
    uint64_t changes_told = 0, changes_applied = 0;
    std::thread refresher;
    ~view_cache()
    {
        {
            std::lock_guard<std::mutex> guard(wake_lock);
            stopping = true;
        }
        wake.notify_all();
        if (refresher.joinable())
            refresher.join();
        lorvan_close(wiki);
    }
};

namespace {

// Brings the cache to the repository's state: the commits since its newest,
// or the whole when those are too many.
void update(view_cache &cache)
{
    std::lock_guard<std::mutex> reading(cache.refresh_lock);
    std::string stamp = head_stamp(cache.git_dir);
    {
        std::shared_lock<std::shared_mutex> guard(cache.lock);
        if (cache.current->stamp == stamp)
            return;
    }
    // The commits since the cache's newest, oldest last; should there be
    // more than these (or the newest be gone, after a reset), the whole is
    // read again.
    constexpr int most_commits = 32;
    std::vector<change_row> rows = recent_rows(cache.wiki, most_commits);
    std::string head;
    {
        std::shared_lock<std::shared_mutex> guard(cache.lock);
        head = cache.current->head;
    }
    size_t since = 0;
    while (since < rows.size() && rows[since].change.hash != head)
        since++;
    if (since == rows.size() && !(head.empty() && rows.size() < static_cast<size_t>(most_commits))) {
        std::shared_ptr<snapshot> fresh = read_whole(cache.wiki, cache.git_dir);
        std::unique_lock<std::shared_mutex> guard(cache.lock);
        cache.current = std::move(fresh);
        return;
    }
    // Which of the changed pages exist now, read before the lock is taken.
    std::map<std::string, bool> exists;
    for (size_t i = 0; i < since; i++)
        exists.emplace(rows[i].page, false);
    for (auto &[title, there] : exists)
        there = lorvan_get_page(cache.wiki, title.c_str()) != nullptr;

    std::unique_lock<std::shared_mutex> guard(cache.lock);
    snapshot &s = *cache.current;
    bool titles_changed = false, special_changed = false;
    for (size_t i = since; i-- > 0;) {
        s.last[rows[i].page] = rows[i].change;
        note_rename(s, rows[i]);
    }
    for (const auto &[title, there] : exists) {
        bool was = s.titles.count(title) > 0;
        if (there != was) {
            titles_changed = true;
            if (there)
                s.titles.insert(title);
            else
                s.titles.erase(title);
        }
        s.rendered.erase(title);
        special_changed = special_changed || is_special_page(title);
    }
    // A page that came or went changes other pages' links to it.
    if (titles_changed)
        s.rendered.clear();
    if (titles_changed || special_changed)
        s.special.clear();
    // Any page's text may have changed its links.
    s.backlinks.clear();
    if (since > 0)
        s.head = rows[0].change.hash;
    s.stamp = stamp;
    s.generation++;
}

void refresher_loop(view_cache *cache)
{
    std::unique_lock<std::mutex> guard(cache->wake_lock);
    for (;;) {
        cache->wake.wait(guard, [cache] { return cache->wanted || cache->stopping; });
        if (cache->stopping)
            return;
        cache->wanted = false;
        uint64_t told = cache->changes_told;
        guard.unlock();
        update(*cache);
        guard.lock();
        cache->changes_applied = told;
        cache->refreshed.notify_all();
    }
}

void destroy(view_cache *cache)
{
    delete cache;
}

} // namespace

std::unique_ptr<view_cache, void (*)(view_cache *)> view_cache_start(const std::string &wiki_dir)
{
    std::unique_ptr<view_cache, void (*)(view_cache *)> cache(new view_cache, destroy);
    cache->git_dir = wiki_dir + "/.git";
    cache->wiki = lorvan_open(wiki_dir.c_str());
    if (cache->wiki == nullptr)
        return {nullptr, destroy};
    cache->current = read_whole(cache->wiki, cache->git_dir);
    cache->refresher = std::thread(refresher_loop, cache.get());
    return cache;
}

// The change's answer need not wait for the git run that reads it: the
// cache's thread reads it, and the views after it wait for that.
void view_cache_changed(view_cache &cache)
{
    std::lock_guard<std::mutex> guard(cache.wake_lock);
    cache.changes_told++;
    cache.wanted = true;
    cache.wake.notify_one();
}

bool view_cache_fresh(view_cache &cache, std::chrono::milliseconds wait)
{
    std::string stamp = head_stamp(cache.git_dir);
    auto matches = [&cache, &stamp] {
        std::shared_lock<std::shared_mutex> guard(cache.lock);
        return cache.current->stamp == stamp;
    };
    if (matches())
        return true;
    std::unique_lock<std::mutex> guard(cache.wake_lock);
    if (cache.changes_applied < cache.changes_told) {
        // Reading a few commits: bounded, but not by a view's short wait.
        uint64_t told = cache.changes_told;
        cache.refreshed.wait_for(guard, std::chrono::seconds(30), [&cache, told] {
            return cache.changes_applied >= told || cache.stopping;
        });
        stamp = head_stamp(cache.git_dir);
        if (matches())
            return true;
    }
    cache.wanted = true;
    cache.wake.notify_one();
    return cache.refreshed.wait_for(guard, wait, matches);
}

std::string view_cache_head(view_cache &cache)
{
    std::shared_lock<std::shared_mutex> guard(cache.lock);
    return cache.current->head;
}

std::optional<cached_change> view_cache_last_change(view_cache &cache, const std::string &title)
{
    std::shared_lock<std::shared_mutex> guard(cache.lock);
    auto found = cache.current->last.find(title);
    if (found == cache.current->last.end())
        return std::nullopt;
    return found->second;
}

bool view_cache_page_exists(view_cache &cache, const std::string &title)
{
    std::shared_lock<std::shared_mutex> guard(cache.lock);
    return cache.current->titles.count(title) > 0;
}

std::vector<std::string> view_cache_titles_under(view_cache &cache, const std::string &folder)
{
    std::vector<std::string> out;
    std::string prefix = folder + "/";
    std::shared_lock<std::shared_mutex> guard(cache.lock);
    const auto &titles = cache.current->titles;
    for (auto it = titles.lower_bound(prefix); it != titles.end() && it->starts_with(prefix); ++it)
        out.push_back(*it);
    return out;
}

std::shared_ptr<const rendered_page> view_cache_rendered(view_cache &cache, const std::string &title,
                                                         const std::string &text, const render_fn &render)
{
    std::shared_ptr<snapshot> s;
    uint64_t generation;
    {
        std::shared_lock<std::shared_mutex> guard(cache.lock);
        s = cache.current;
        generation = s->generation;
        auto found = s->rendered.find(title);
        if (found != s->rendered.end() && found->second.text == text)
            return found->second.page;
    }
    auto page = std::make_shared<const rendered_page>(render());
    std::unique_lock<std::shared_mutex> guard(cache.lock);
    // Kept only if no change came meanwhile: the links' marks were read
    // from the titles as they were.
    if (cache.current == s && s->generation == generation)
        s->rendered[title] = rendered_entry{text, page};
    return page;
}

std::string view_cache_special(view_cache &cache, const std::string &title, std::string_view name,
                               const special_fn &render_special)
{
    std::string nearest;
    std::shared_ptr<snapshot> s;
    uint64_t generation;
    {
        std::shared_lock<std::shared_mutex> guard(cache.lock);
        s = cache.current;
        generation = s->generation;
        for (const std::string &candidate : special_page_candidates(title, name))
            if (s->titles.count(candidate) > 0) {
                nearest = candidate;
                break;
            }
        if (nearest.empty())
            return {};
        auto found = s->special.find(nearest);
        if (found != s->special.end())
            return found->second;
    }
    std::string html = render_special(nearest);
    std::unique_lock<std::shared_mutex> guard(cache.lock);
    if (cache.current == s && s->generation == generation)
        s->special[nearest] = html;
    return html;
}

size_t view_cache_backlinks(view_cache &cache, const std::string &title, const count_fn &count)
{
    // The index follows a change from outside on its own time (it checks
    // HEAD once a second): a count is trusted this long at most.
    constexpr std::chrono::seconds longest(5);
    auto now = std::chrono::steady_clock::now();
    std::shared_ptr<snapshot> s;
    uint64_t generation;
    {
        std::shared_lock<std::shared_mutex> guard(cache.lock);
        s = cache.current;
        generation = s->generation;
        auto found = s->backlinks.find(title);
        if (found != s->backlinks.end() && now - found->second.second < longest)
            return found->second.first;
    }
    size_t n = count();
    std::unique_lock<std::shared_mutex> guard(cache.lock);
    if (cache.current == s && s->generation == generation)
        s->backlinks[title] = {n, now};
    return n;
}

std::string view_cache_renamed_to(view_cache &cache, const std::string &title, bool *exists)
{
    *exists = false;
    std::shared_lock<std::shared_mutex> guard(cache.lock);
    const snapshot &s = *cache.current;
    std::string to = title;
    std::set<std::string> seen{title};
    for (;;) {
        auto away = s.renamed_away.find(to);
        if (away == s.renamed_away.end())
            break;
        to = away->second.first;
        if (s.titles.count(to) > 0) {
            *exists = true;
            break;
        }
        // Round a loop of renames to no page.
        if (!seen.insert(to).second)
            return {};
    }
    return to == title ? std::string() : to;
}

std::string view_cache_renamed_from(view_cache &cache, const std::string &hash, const std::string &title)
{
    std::shared_lock<std::shared_mutex> guard(cache.lock);
    auto found = cache.current->renames_in.find(hash);
    if (found != cache.current->renames_in.end())
        for (const auto &[from, to] : found->second)
            if (to == title)
                return from;
    return {};
}

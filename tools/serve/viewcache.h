// What a page view needs beyond the page's own file, kept so that a view
// never runs git: each page's last change, the page titles, each page's
// rendered HTML, the rendered sidebars and footers, the backlink counts, and
// the renames (which title went where, read from the same listings).
//
// The cache belongs to one state of the repository, named by its stamp
// (the files through which git's HEAD moves). Its life:
//   1. view_cache_start() reads it whole (two runs of git).
//   2. After every change through the server, view_cache_changed() has the
//      cache's thread read the commits since (one run of git) and update
//      what they touched; the views that come after the change wait for
//      that, so the change shows at once, and its answer does not.
//   3. A view first calls view_cache_fresh(): when HEAD moved from outside
//      (a push, the replica's pull), the cache's thread reads the commits
//      since, or the whole again when they are many, and the view waits for
//      it a little while. Should that not be
//      enough (a large history), it answers false: the view renders from
//      the files and keeps the last changes the cache had.
// Every function may be called from any thread.
#ifndef LORVAN_SERVE_VIEWCACHE_H
#define LORVAN_SERVE_VIEWCACHE_H

#include "render.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct view_cache;

struct cached_change {
    std::string hash;
    std::string author;
    std::string date;   // git's ISO form
};

// Opens its own handle on the wiki and reads the whole. Returns nullptr
// when the wiki cannot be opened.
std::unique_ptr<view_cache, void (*)(view_cache *)> view_cache_start(const std::string &wiki_dir);

// After a change through the server.
void view_cache_changed(view_cache &cache);

// Whether the cache matches the repository, after waiting up to `wait`
// for a read of the whole when it did not; while false, the other calls
// answer from the old one.
// The newest commit that changed a page, as the cache last read it ("" for
// none); in step with the repository after view_cache_fresh() said true.
std::string view_cache_head(view_cache &cache);

bool view_cache_fresh(view_cache &cache, std::chrono::milliseconds wait = std::chrono::milliseconds(300));

std::optional<cached_change> view_cache_last_change(view_cache &cache, const std::string &title);
bool view_cache_page_exists(view_cache &cache, const std::string &title);
// Every title under "FOLDER/", sorted.
std::vector<std::string> view_cache_titles_under(view_cache &cache, const std::string &folder);

// Where a title went that a rename took away: the renames are followed
// one after another to the first title that is a page now (*exists), or to
// the last one when none is. "" when the title's newest change was not
// renaming it away, or when the renames go round to no page.
std::string view_cache_renamed_to(view_cache &cache, const std::string &title, bool *exists);
// The title that the commit renamed to `title`, or "" when it did not.
std::string view_cache_renamed_from(view_cache &cache, const std::string &hash, const std::string &title);

// The page rendered from `text`: the cached one when it was rendered from
// the same text, else render() now, kept for next time.
using render_fn = std::function<rendered_page()>;
std::shared_ptr<const rendered_page> view_cache_rendered(view_cache &cache, const std::string &title,
                                                         const std::string &text, const render_fn &render);

// The HTML of the nearest special page above the title (reading.h's
// candidates for `name`), or "" when there is none. `render_special` reads
// and renders a page; it is called only on a miss.
using special_fn = std::function<std::string(const std::string &title)>;
std::string view_cache_special(view_cache &cache, const std::string &title, std::string_view name,
                               const special_fn &render_special);

// How many pages link to the title, as count() finds it; kept until the
// next change, and a few seconds at most, as a popular page has thousands.
using count_fn = std::function<size_t()>;
size_t view_cache_backlinks(view_cache &cache, const std::string &title, const count_fn &count);

#endif

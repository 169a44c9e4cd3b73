#include "find.h"

#include "headstamp.h"
#include "html.h"
#include "search.h"

#include <chrono>
#include <stdexcept>

namespace {

constexpr size_t results_per_page = 50;
constexpr size_t backlinks_per_page = 100;
// How long a reader waits for the index to catch up with a HEAD moved
// under it (a command, a replica's pull) before it answers from the index
// as it stands: a catch-up takes tens of milliseconds, a rebuild of a large
// wiki seconds. Changes through this server are in at once.
constexpr std::chrono::milliseconds catch_up_wait{2000};

// A key for the limiter that no two different requests share: the parts
// cannot hold a NUL (dispatch refuses it in titles and queries).
std::string flight_key(std::initializer_list<std::string_view> parts)
{
    std::string key;
    for (std::string_view part : parts) {
        key += part;
        key += '\0';
    }
    return key;
}

// Asks the index; when it was found damaged, it is rebuilt at once and
// asked again.
template <typename F> auto from_index(request_state &rs, F ask)
{
    page_index &index = *ready_index(rs.server);
    index_refresh(index, catch_up_wait);
    try {
        return ask(index);
    } catch (const std::runtime_error &) {
        std::string error;
        index_catch_up(index, rs.wiki, &error);
        return ask(index);
    }
}

// While the index is first built, the search reads every page, as `lorvan
// grep` does; the page says so.
index_results scan(request_state &rs, const std::string &query, size_t offset)
{
    index_results results;
    std::vector<search_hit> hits = search_pages(rs.wiki, query);
    results.total = hits.size();
    for (size_t i = offset; i < hits.size() && i < offset + results_per_page; i++) {
        index_hit hit{hits[i].title, hits[i].title_matches, {}};
        for (size_t n = 0; n < hits[i].lines.size() && n < 3; n++)
            hit.snippet.push_back({(n > 0 ? "\n" : "") + hits[i].lines[n].text, false});
        results.hits.push_back(std::move(hit));
    }
    return results;
}

// What a search shows while there is no index: the scan's results while it
// is first built, nothing once an opening has failed (the scan's rule is
// not the index's); either way the page says why.
index_results without_index(request_state &rs, const std::string &query, size_t offset, std::string *notice)
{
    index_keeper &keeper = rs.server.index;
    index_start(rs.server);
    std::string problem;
    {
        std::lock_guard<std::mutex> lock(keeper.lock);
        problem = keeper.problem;
    }
    if (!problem.empty()) {
        *notice = "The search index cannot be used (" + problem + "); it is being built again. Search again soon.";
        return {};
    }
    size_t read = keeper.progress.read, pages = keeper.progress.pages;
    *notice = pages > 0 ? "The search index is being built: " + std::to_string(read) + " of " + std::to_string(pages) +
                              " pages read."
                        : std::string("The search index is being brought up to date.");
    *notice += " Until it is ready, these results come from reading every page, and match the words exactly as "
               "written.";
    return scan(rs, query, offset);
}

} // namespace

index_keeper::~index_keeper()
{
    if (opener.joinable())
        opener.join();
    index_close(ready.load());
}

void index_start(server_context &ctx)
{
    index_keeper &keeper = ctx.index;
    std::lock_guard<std::mutex> lock(keeper.lock);
    if (keeper.ready.load() != nullptr || keeper.opening)
        return;
    if (keeper.opener.joinable())
        keeper.opener.join(); // the last opening, which failed and has ended
    keeper.opening = true;
    keeper.progress.read = 0;
    keeper.progress.pages = 0;
    std::string root = ctx.options.wiki_dir;
    keeper.opener = std::thread([&keeper, root] {
        std::string error = "cannot open the wiki";
        page_index *index = nullptr;
        if (lorvan_handle *wiki = lorvan_open(root.c_str())) {
            index = index_open(root, wiki, &error, &keeper.progress);
            // What changed while it was built, before changes reached it.
            if (index != nullptr) {
                keeper.ready = index;
                index_catch_up(*index, wiki, &error);
            }
            lorvan_close(wiki);
        }
        std::lock_guard<std::mutex> lock(keeper.lock);
        keeper.opening = false;
        keeper.problem = index != nullptr ? std::string() : error;
        if (index == nullptr && keeper.log)
            keeper.log("search index: " + error);
        keeper.opened.notify_all();
    });
}

void index_wait(server_context &ctx, std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> lock(ctx.index.lock);
    ctx.index.opened.wait_for(lock, wait, [&] { return !ctx.index.opening; });
}

page_index *ready_index(server_context &ctx)
{
    return ctx.index.ready.load();
}

size_t page_number(const request_state &rs)
{
    std::string page = rs.query_value("page");
    if (page.empty())
        return 1;
    if (page.size() > 6 || page.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return static_cast<size_t>(std::stoul(page));
}

void search(request_state &rs)
{
    std::string query = rs.query_value("q");
    size_t page = page_number(rs);
    if (page == 0)
        return send_error(rs, 400, "page must be a number from 1.");
    size_t offset = (page - 1) * results_per_page;
    std::string notice;
    if (ready_index(rs.server) == nullptr) {
        index_results results = without_index(rs, query, offset, &notice);
        return send_page(rs, 200, "Search", view_search(query, results, page, results_per_page, notice));
    }
    auto results = heavy_run<index_results>(rs.server.heavy, flight_key({"search", query, std::to_string(page)}), [&] {
        return from_index(rs, [&](page_index &index) { return index_search(index, query, offset, results_per_page); });
    });
    send_page(rs, 200, "Search", view_search(query, *results, page, results_per_page));
}

void backlinks(request_state &rs)
{
    if (ready_index(rs.server) == nullptr) {
        index_start(rs.server);
        return send_error(rs, 503, "The list of links is not available yet: the search index is being built.");
    }
    size_t page = page_number(rs);
    if (page == 0)
        return send_error(rs, 400, "page must be a number from 1.");
    std::vector<std::string> sources = from_index(rs, [&](page_index &index) {
        return index_backlinks(index, rs.title, (page - 1) * backlinks_per_page, backlinks_per_page + 1);
    });
    bool has_next = sources.size() > backlinks_per_page;
    if (has_next)
        sources.pop_back();
    send_page(rs, 200, "Links to " + rs.title, view_backlinks(rs.title, sources, page, has_next), rs.title);
}

size_t backlink_count(request_state &rs, const std::string &title)
{
    if (ready_index(rs.server) == nullptr)
        return 0;
    return from_index(rs, [&](page_index &index) { return index_backlink_count(index, title); });
}

std::vector<std::string> linking_pages(request_state &rs, const std::string &title, size_t limit)
{
    if (ready_index(rs.server) == nullptr)
        return {};
    return from_index(rs, [&](page_index &index) { return index_backlinks(index, title, 0, limit); });
}

std::shared_ptr<const std::string> shared_history(request_state &rs, const std::string &title)
{
    // A history changes only with HEAD: kept under HEAD's stamp, read
    // before git is, the pages of a long history and its repeated views
    // run git once.
    std::string stamp = head_stamp(rs.server.options.wiki_dir + "/.git");
    return heavy_keep(rs.server.heavy, flight_key({"history", title}), stamp,
                      [&] { return std::string(lorvan_get_history_json(rs.wiki, title.c_str())); });
}

std::shared_ptr<const std::string> shared_diff(request_state &rs, const std::string &title, const std::string &from,
                                               const std::string &to)
{
    return heavy_run<std::string>(rs.server.heavy, flight_key({"diff", title, from, to}), [&] {
        return std::string(lorvan_get_diff(rs.wiki, title.c_str(), from.c_str(), to.c_str()));
    });
}

std::shared_ptr<const old_revision> shared_revision(request_state &rs, const std::string &title,
                                                    const std::string &rev, const page_exists_fn &exists)
{
    std::string stamp = head_stamp(rs.server.options.wiki_dir + "/.git");
    auto compute = [&] {
        auto old = std::make_shared<old_revision>();
        if (const char *text = lorvan_get_revision(rs.wiki, title.c_str(), rev.c_str())) {
            old->found = true;
            old->page = render_page(text, exists);
        }
        return std::shared_ptr<const void>(std::move(old));
    };
    // A name such as HEAD~1 or a branch moves; only a whole hash is kept.
    bool whole_hash = (rev.size() == 40 || rev.size() == 64) &&
                      rev.find_first_not_of("0123456789abcdef") == std::string::npos;
    std::string key = flight_key({"revision", title, rev});
    if (!whole_hash)
        return std::static_pointer_cast<const old_revision>(heavy_share(rs.server.heavy, key + '\0' + stamp, compute));
    return std::static_pointer_cast<const old_revision>(
        heavy_keep_result(rs.server.heavy, key, stamp, compute, [](const void *value) {
            const rendered_page &page = static_cast<const old_revision *>(value)->page;
            size_t bytes = sizeof(old_revision) + page.html.size() + page.title.size();
            for (const page_heading &heading : page.headings)
                bytes += sizeof heading + heading.text.size() + heading.id.size();
            return bytes;
        }));
}

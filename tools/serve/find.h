// Finding in the web host: search and backlinks from the index, and the
// shared computation of the heavy views (histories, diffs, searches)
// through the server's limiter.
#ifndef LORVAN_SERVE_FIND_H
#define LORVAN_SERVE_FIND_H

#include "render.h"
#include "server.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Opens the search index in a thread of its own, building it when it is
// missing or damaged, unless it is open or being opened already.
void index_start(server_context &ctx);
// Waits at most `wait` for an opening under way to end.
void index_wait(server_context &ctx, std::chrono::milliseconds wait);
// The search index once it is open, else nullptr.
page_index *ready_index(server_context &ctx);

// GET /search?q=WORDS[&page=N] and GET /backlinks/TITLE[?page=N].
void search(request_state &rs);
void backlinks(request_state &rs);

// The listing page a request asks for with ?page=N: 1 when absent, 0 when
// it is not a number from 1 to 999999.
size_t page_number(const request_state &rs);

// How many pages link to title, or 0 without an index. For a page's view.
size_t backlink_count(request_state &rs, const std::string &title);

// The pages whose text links to title, sorted, at most limit; empty without
// an index. The rename form offers to update their links.
std::vector<std::string> linking_pages(request_state &rs, const std::string &title, size_t limit = SIZE_MAX);

// A page's whole history as the library's JSON, and git's diff of a page,
// each computed in the limiter's turn and shared by identical requests in
// flight.
std::shared_ptr<const std::string> shared_history(request_state &rs, const std::string &title);
std::shared_ptr<const std::string> shared_diff(request_state &rs, const std::string &title, const std::string &from,
                                               const std::string &to);

// A page rendered as it was at a revision: `found` false when the page
// had no text there. Computed in the limiter's turn and shared by
// identical requests in flight; at a commit hash, whose text never
// changes, kept while HEAD (which decides the links' look) stays.
struct old_revision {
    bool found = false;
    rendered_page page;
};
std::shared_ptr<const old_revision> shared_revision(request_state &rs, const std::string &title,
                                                    const std::string &rev, const page_exists_fn &exists);

#endif

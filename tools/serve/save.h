// Saves that never overwrite each other. An editor starts from a base, the
// wiki's latest commit when it opened; a save whose page changed since then
// is merged three ways with that change, or refused when the two overlap.
// The save is made over the text the merge read, compared under the wiki's
// own lock (lorvan_save_page_if), so a change that another server or the
// command made in between is merged too, never overwritten.
#ifndef LORVAN_SERVE_SAVE_H
#define LORVAN_SERVE_SAVE_H

#include "server.h"

#include <string>

// The hash of the wiki's latest commit, "" for a wiki with none: the view
// cache's once it is in step with the repository, else from git.
std::string latest_base(server_context &ctx, lorvan_handle *wiki);

// A base as an editor may send it back: "" or a commit hash.
bool acceptable_base(std::string_view base);

struct save_request {
    std::string title;
    std::string text;
    std::string base;    // what the editor started from
    bool has_base;       // false: save without a check (an API write without If-Match)
    std::string author;  // "" for the wiki's default identity
    std::string message; // "" for the library's default message
    bool report_base = false; // fill save_outcome::base after a save (one more run of git)
};

struct save_outcome {
    enum kind { saved, merged, unchanged, conflict, failed } result = failed;
    std::string base;    // the latest commit after the save when asked for (on a conflict or no change: now)
    std::string current; // on a conflict: the page's text now ("" when it was deleted)
    std::string marked;  // on a conflict: the merge with git's conflict markers
    bool deleted = false; // on a conflict: the page was deleted since base
    std::string error;   // on failure: why
};

// Saves, merging when the page changed since base. Runs in a route that
// commits, so the caller holds the change lock and its hooks run after.
save_outcome save_with_base(server_context &ctx, lorvan_handle *wiki, const save_request &change);

// Whether the page's text now is its text at base (both absent counts).
// The caller holds the change lock.
bool unchanged_since(lorvan_handle *wiki, const std::string &title, const std::string &base);

#endif

// Starting, renaming and restoring pages, previews, and what the editor
// shows when a save clashes: the handlers of those routes and their views.
#ifndef LORVAN_SERVE_EDITS_H
#define LORVAN_SERVE_EDITS_H

#include "html.h"
#include "render.h"
#include "save.h"
#include "server.h"

#include <string>
#include <string_view>
#include <vector>

// Where an edit and the change made meanwhile both touched the same lines:
// the person's lines beside the page's, read from git's conflict markers.
struct clash {
    std::string ours;
    std::string theirs;
};
// Empty when the text holds no well-formed conflict (the marked-up text is
// then no guide, and the whole texts are shown instead).
std::vector<clash> clashes_in(std::string_view marked);
// table#clash: one row per clash, td.ours beside td.theirs.
std::string view_clash(const std::vector<clash> &clashes);

// Fills in what the conflict page shows beyond both texts: table#clash, or
// who deleted the page meanwhile.
void explain_conflict(request_state &rs, const save_outcome &outcome, editor_state *e);

// Who a change from this request is credited to: the signed-in account,
// else the name the form or header gave, else the one remembered in the
// browser's cookie; "" leaves it to the wiki's default identity.
std::string change_author(const request_state &rs);

// The last commit of a page's history: for a page that is gone, the one
// that deleted it or renamed it away.
struct page_end {
    std::string hash, author, date, summary;
    std::string restore_rev; // the last commit at which the page had a text ("" when none)
};
// false when the page has no history at all.
bool last_change(request_state &rs, const std::string &title, page_end *end);

// Browsers send a textarea's line breaks as CR LF; pages keep plain LF.
std::string plain_line_ends(std::string_view text);

// From routes.cpp: whether a wiki link's page exists, and the author name
// remembered in the browser's cookie ("" when none or not a valid name).
page_exists_fn page_checker(const request_state &rs);
std::string remembered_author(const request_state &rs);
// In open mode a name given on any changing form is remembered (a cookie)
// for the next one.
void remember_author(request_state &rs);

// The handlers (routes.cpp lists them).
void new_page_form(request_state &rs);   // GET /new[?in=FOLDER]: form#new
void new_page(request_state &rs);        // POST /new: 303 to the page or its editor
void rename_form(request_state &rs);     // GET /rename/TITLE: form#rename
void rename_page(request_state &rs);     // POST /rename/TITLE: 303 to the new title, 404, 409
void preview(request_state &rs);         // POST /preview/TITLE: section#preview above the editor
// The view of /wiki/TITLE when there is no such page (404): renamed away
// (a#renamed-to), deleted (who, when, a#history and Restore), or never written.
void missing_page(request_state &rs);
// Above the editor of a page that is not there: a line saying where it went
// (a#renamed-to) when a rename took it away, else "".
std::string renamed_note(request_state &rs);

#endif

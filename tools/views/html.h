// The HTML of the web host: one small function per view, built from
// escape.h and styled by assets/style.css. An untrusted value reaches the
// output only through html_escape(); raw HTML comes only from
// render_markdown().
#ifndef LORVAN_VIEWS_HTML_H
#define LORVAN_VIEWS_HTML_H

#include "escape.h"
#include "index.h"
#include "search.h"

#include <string>
#include <string_view>
#include <vector>

// What every page shares: the header with the wiki's name, the links, the
// search box and any banner.
struct frame {
    std::string wiki_name;
    std::string heading;                // the <title> and the <h1>
    std::string page_title;             // set on a page's views: adds Edit and History links
    std::string search_query;           // kept in the search box
    std::vector<std::string> banners;   // warnings shown on every page (plain text)
    std::string notice;                 // one line about what just happened (plain text)
    std::string flash_html;             // the flash the redirect brought (flash_html())
    std::string account;                // the signed-in person's name: a sign-out form is shown
    std::string token;                  // the form token, for that sign-out form
    bool sign_in_link = false;          // a link to /login for a person not signed in
    std::string feed_url;               // an Atom feed of the view: <link rel="alternate"> in the head
    std::string crumbs_title;           // nav#crumbs for this title's folders; page_title when empty
    bool math = false;                  // the body holds math: KaTeX and assets/math.js are loaded
    bool diagrams = false;              // the body holds diagrams: Mermaid and assets/diagrams.js are loaded
};
std::string html_document(const frame &f, std::string_view body);

// What a change that redirects tells the page it lands on (request.h sends
// it). kind is one of "rolled-back" (to rev; undo is the page's revision
// before), "deleted" (undo brings the page back), "restored" and "merged".
struct flash_note {
    std::string kind;
    std::string title;
    std::string rev;
    std::string undo;
};
// A known kind, a title the wiki takes and revisions that are object names.
bool flash_acceptable(const flash_note &note);
// <div class="notice" role="status" id="flash"> with its way back (a form
// that posts with token), or "" for a note that is not acceptable.
std::string flash_html(const flash_note &note, const std::string &token);

// One commit of a page's or the wiki's history, as the library lists it.
struct commit_row {
    std::string hash;
    std::string author;
    std::string date;
    std::string summary;
    long long size = 0;
    std::string page;
    std::string renamed_from;   // in a page's history: the title this commit renamed it from
};

struct editor_state {
    std::string title;
    std::string text;
    std::string base;
    std::string message;
    std::string author;
    std::string token;
    bool creating = false;
    bool author_fixed = false;          // signed in: the author is the account, the field only shows it
    bool conflict = false;
    std::string theirs;                 // on a conflict: the page as it is now
    std::string clash_html;             // on a conflict: table#clash (view_clash in edits.h)
    std::string deleted_by;             // on a conflict with a page deleted meanwhile: who and when
    std::string uploaded;               // a file just uploaded from this editor, whose Markdown is shown
    std::string section;                // the number of the section edited alone (sections.h), or ""
};

std::string view_missing(const std::string &title);
std::string view_editor(const editor_state &editor);
// The editor's upload form (form#upload, posting to /files) and the
// editor's script.
std::string view_upload(const std::string &page, const std::string &token);
// commits is one page of the history; first is the place of its first row
// in the whole history (the newest commit offers no rollback, the others a
// link to the rollback's question).
std::string view_history(const std::string &title, const std::vector<commit_row> &commits, size_t first = 0);
// git's diff as diffview.h shows it, one column or side by side.
std::string view_diff(const std::string &title, const std::string &from, const std::string &to,
                      std::string_view diff, bool split = false);
std::string view_pages(const std::vector<std::string> &titles, const std::string &prefix);
std::string view_recent(const std::vector<commit_row> &changes);
// One page of results (page counts from 1) in <ul id="results">: each hit a
// link to its page and a <p class="snippet"> with the words in <mark>.
// `notice`, when given, says why the results may not be the index's.
std::string view_search(const std::string &query, const index_results &results, size_t page, size_t per_page,
                        const std::string &notice = {});
// Links to every page of `pages` near this one: 1 2 3 … Next.
std::string numbered_pager(const std::string &href, size_t page, size_t pages);
// The pages linking to title in <ul id="backlinks">.
std::string view_backlinks(const std::string &title, const std::vector<std::string> &sources, size_t page,
                           bool has_next);
// "N pages link here", linked to the backlinks, for a page's view.
std::string backlinks_line(const std::string &title, size_t count);
// Links to the previous and next page of a listing at href (a path this
// server built, with its query but for page).
std::string pager(const std::string &href, size_t page, bool has_next);
// "Your name" on a form that changes the wiki, filled with the name the
// browser remembers; nothing when signed in (the account is the author).
std::string author_field(const std::string &author, bool signed_in);
std::string view_delete(const std::string &title, const std::string &token, const std::string &author = {},
                        bool signed_in = false);
// The question a rollback asks first: form#rollback posting rev.
std::string view_rollback(const std::string &title, const std::string &rev, const std::string &token,
                          const std::string &author = {}, bool signed_in = false);
std::string view_error(int status, const std::string &message);
// The sign-in form: <form id="login"> with fields name, password, token and
// next, and an error line <p id="login-error"> when message is not empty.
std::string view_login(const std::string &token, const std::string &next, const std::string &name,
                       const std::string &message);

#endif

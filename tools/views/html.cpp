#include "html.h"

#include "decode.h"
#include "diffview.h"
#include "filetypes.h"
#include "reading.h"
#include "render.h"

#include <algorithm>
#include <map>

namespace {

std::string attr(std::string_view name, std::string_view value) { return html_attr(name, value); }
std::string link(std::string_view href, std::string_view text, std::string_view extra = {})
{
    return html_link(href, text, extra);
}

std::string title_path(const char *route, std::string_view title)
{
    return route + percent_encode(title, true);
}

std::string hidden(std::string_view name, std::string_view value) { return html_hidden(name, value); }

std::string short_hash(const std::string &hash) { return hash.substr(0, 7); }

// A change's date as a listing shows it: its day and minute, with the
// whole date, zone included, in title and datetime.
std::string short_date_html(const std::string &date)
{
    std::string iso = rfc3339_date(date);
    std::string shown = date.size() >= 16 ? date.substr(0, 16) : date;
    return "<time" + (iso.empty() ? std::string() : html_attr("datetime", iso)) + html_attr("title", date) + ">" +
           html_escape(shown) + "</time>";
}

// The New page link: from a page in a folder, the new title starts there.
std::string new_page_path(std::string_view page_title)
{
    size_t slash = page_title.rfind('/');
    if (slash == std::string_view::npos)
        return "/new";
    return "/new?in=" + percent_encode(page_title.substr(0, slash));
}

} // namespace

std::string html_document(const frame &f, std::string_view body)
{
    std::string out;
    out.reserve(body.size() + 2048);
    out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    out += html_escape(f.heading) + " \xE2\x80\x93 " + html_escape(f.wiki_name);
    out += "</title>\n<link rel=\"stylesheet\" href=\"/style.css\">\n";
    // Typesetting and drawing are loaded only where the page needs them.
    if (f.math)
        out += "<link rel=\"stylesheet\" href=\"/assets/katex/katex.min.css\">\n"
               "<script src=\"/assets/katex/katex.min.js\" defer></script>\n"
               "<script src=\"/assets/math.js\" defer></script>\n";
    if (f.diagrams)
        out += "<script src=\"/assets/mermaid/mermaid.min.js\" defer></script>\n"
               "<script src=\"/assets/diagrams.js\" defer></script>\n";
    if (!f.feed_url.empty())
        out += "<link rel=\"alternate\" type=\"application/atom+xml\"" + attr("title", f.heading) +
               attr("href", f.feed_url) + ">\n";
    out += "</head>\n<body>\n<a class=\"skip\" href=\"#main\">Skip to content</a>\n";
    out += "<header class=\"site\">" + link("/wiki/Home", f.wiki_name, " class=\"wiki-name\"") + "<nav>" +
           link("/wiki/Home", "Home") + link("/pages", "Pages") + link("/recent", "Recent") +
           link(new_page_path(f.page_title), "New page", " id=\"new-page\"") + "</nav>";
    out += "<form class=\"search\" action=\"/search\" method=\"get\" role=\"search\">"
           "<input type=\"search\" name=\"q\" placeholder=\"Search\" aria-label=\"Search\"" +
           attr("value", f.search_query) + "><button type=\"submit\">Search</button></form>";
    if (!f.account.empty())
        out += "<form id=\"logout\" class=\"account\" method=\"post\" action=\"/logout\">"
               "<span id=\"signed-in\">" + html_escape(f.account) + "</span>" + hidden("token", f.token) +
               "<button type=\"submit\" id=\"sign-out\">Sign out</button></form>";
    else if (f.sign_in_link)
        out += link("/login", "Sign in", " id=\"sign-in-link\" class=\"account\"");
    out += "</header>\n";
    for (const std::string &banner : f.banners)
        out += "<p class=\"banner\" role=\"alert\">" + html_escape(banner) + "</p>\n";
    out += "<main id=\"main\">\n" + crumbs_html(f.crumbs_title.empty() ? f.page_title : f.crumbs_title) + "<h1>" + html_escape(f.heading) + "</h1>\n";
    if (!f.page_title.empty())
        out += "<p class=\"actions\">" +
               link(title_path("/edit/", f.page_title), "Edit", " id=\"edit-link\"") +
               link(title_path("/history/", f.page_title), "History", " id=\"history-link\"") +
               link(title_path("/rename/", f.page_title), "Rename", " id=\"rename-link\"") +
               link(title_path("/delete/", f.page_title), "Delete", " id=\"delete-link\"") + "</p>\n";
    if (!f.notice.empty())
        out += "<p class=\"notice\" role=\"status\">" + html_escape(f.notice) + "</p>\n";
    out += f.flash_html;
    out += body;
    out += "</main>\n</body>\n</html>\n";
    return out;
}

namespace {

bool object_name(std::string_view rev)
{
    return rev.size() >= 7 && rev.size() <= 64 && rev.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A button that posts the page back to rev, as a restore or an undo.
std::string rollback_button(const std::string &title, const std::string &rev, const std::string &token,
                            const char *label, const char *id)
{
    return "<form class=\"inline\" method=\"post\"" + attr("action", title_path("/rollback/", title)) + ">" +
           hidden("token", token) + hidden("rev", rev) + "<button type=\"submit\"" + attr("id", id) + ">" + label +
           "</button></form>";
}

} // namespace

bool flash_acceptable(const flash_note &note)
{
    if (title_problem(note.title) != nullptr)
        return false;
    if (note.kind == "rolled-back")
        return object_name(note.rev) && object_name(note.undo);
    if (note.kind == "deleted")
        return note.rev.empty() && object_name(note.undo);
    if (note.kind == "restored" || note.kind == "merged")
        return note.rev.empty() && note.undo.empty();
    return false;
}

std::string flash_html(const flash_note &note, const std::string &token)
{
    if (!flash_acceptable(note))
        return {};
    // A div, as a form inside a <p> would end it.
    std::string out = "<div class=\"notice\" role=\"status\" id=\"flash\">";
    if (note.kind == "rolled-back")
        out += "Rolled back to <span class=\"hash\">" + short_hash(note.rev) + "</span> (" +
               rollback_button(note.title, note.undo, token, "undo", "undo") + ")";
    else if (note.kind == "deleted")
        out += "Deleted " + html_escape(note.title) + ". " +
               rollback_button(note.title, note.undo, token, "Restore", "restore-deleted");
    else if (note.kind == "restored")
        out += "Restored " + link(title_path("/wiki/", note.title), note.title) + " with its history.";
    else
        out += "Someone else changed this page while you were editing it. Both changes did not overlap, "
               "so they were merged and saved together.";
    return out + "</div>\n";
}

std::string view_missing(const std::string &title)
{
    return "<article id=\"content\"><p>There is no page with this title yet. " +
           link(title_path("/edit/", title), "Create it", " class=\"missing\" id=\"create-link\"") +
           ".</p></article>\n";
}

std::string view_editor(const editor_state &e)
{
    std::string out;
    if (e.conflict && !e.deleted_by.empty()) {
        out += "<p class=\"notice\" role=\"alert\" id=\"conflict\">This page was deleted while you were editing "
               "it (by " + html_escape(e.deleted_by) + "). Nothing was saved. Your text is kept below: save it to "
               "write the page again.</p>\n";
    } else if (e.conflict) {
        out += "<p class=\"notice\" role=\"alert\" id=\"conflict\">Someone else changed this page while you were "
               "editing it, and the changes overlap. Nothing was saved. Your text is kept below; the page as it "
               "is now is beside it. Bring in what you need, then save again.</p>\n" + e.clash_html;
    }
    // Without the script, an upload comes back here with the Markdown to copy.
    if (!e.uploaded.empty())
        out += "<p class=\"notice\" role=\"status\" id=\"uploaded\">Uploaded " + html_escape(e.uploaded) +
               ". Copy this into the text where it should show: <code>" + html_escape(file_markdown(e.uploaded)) +
               "</code></p>\n";
    // HTML drops one newline right after <textarea>: this one, so that a
    // text's own leading newline survives the round trip.
    std::string form = "<form id=\"edit\" method=\"post\" enctype=\"multipart/form-data\"" +
                       attr("action", title_path("/edit/", e.title)) + ">\n" + hidden("token", e.token) +
                       hidden("base", e.base) + (e.section.empty() ? std::string() : hidden("section", e.section)) +
                       "<label>Text<textarea name=\"text\" rows=\"22\" spellcheck=\"true\" autofocus>\n" +
                       html_escape(e.text) + "</textarea></label>\n" +
                       "<label>What did you change?<input type=\"text\" name=\"message\" maxlength=\"500\"" +
                       attr("value", e.message) + "></label>\n" +
                       "<label>Your name<input type=\"text\" name=\"author\" maxlength=\"200\"" +
                       attr("value", e.author) + (e.author_fixed ? " readonly" : "") +
                       " autocomplete=\"name\"></label>\n" +
                       "<p><button type=\"submit\" class=\"primary\">Save</button> "
                       "<button type=\"submit\" name=\"preview\" value=\"1\"" +
                       attr("formaction", title_path("/preview/", e.title)) + ">Preview</button> " +
                       link(e.creating ? std::string("/pages") : title_path("/wiki/", e.title), "Cancel") +
                       "</p>\n</form>\n";
    if (e.conflict && e.deleted_by.empty()) {
        out += "<div class=\"conflict\"><div>" + form + "</div><div><h2>The page now</h2><pre id=\"theirs\">" +
               html_escape(e.theirs) + "</pre></div></div>\n";
    } else {
        // writing.js shows the live preview beside the form.
        out += "<div id=\"writing\">" + form + "</div>\n";
    }
    out += view_upload(e.title, e.token);
    out += "<script src=\"/writing.js\" defer></script>\n";
    out += "<p class=\"muted\">Markdown as GitHub writes it: <code>**bold**</code>, <code>*italic*</code>, "
           "<code># Heading</code>, <code>- list</code>, <code>- [ ] task</code>, <code>| table |</code>, "
           "<code>[text](https://...)</code>, <code>[^1]</code> footnotes, <code>&gt; [!NOTE]</code> alerts, "
           "<code>$math$</code>, <code>```mermaid</code> diagrams, <code>:rocket:</code>, "
           "<code>&lt;details&gt;</code> and <code>&lt;kbd&gt;</code>, and <code>[[Page]]</code> or "
           "<code>[[Page|label]]</code> for a link to another page.</p>\n";
    return out;
}

std::string view_upload(const std::string &page, const std::string &token)
{
    // Its own form, so it works without the script; editor.js turns it into
    // an upload that inserts the Markdown at the cursor, and takes pasted
    // and dropped images too.
    std::string out = "<form id=\"upload\" class=\"upload\" method=\"post\" action=\"/files\" "
                      "enctype=\"multipart/form-data\">" + hidden("token", token) + hidden("page", page) +
                      "<label>Add a picture or a file<input type=\"file\" name=\"file\" required></label>"
                      "<button type=\"submit\">Upload</button></form>\n";
    out += "<script src=\"/editor.js\" defer></script>\n";
    return out;
}

std::string view_history(const std::string &title, const std::vector<commit_row> &commits, size_t first)
{
    if (commits.empty())
        return "<p>This page has no history.</p>\n";
    std::string out = "<form id=\"compare\" method=\"get\"" + attr("action", title_path("/diff/", title)) +
                      "></form>\n<table id=\"history\">\n<thead><tr><th title=\"from, to\">Compare</th><th>Revision</th>"
                      "<th>Author</th><th>Date</th><th>Size</th><th>Summary</th><th></th></tr></thead>\n<tbody>\n";
    for (size_t i = 0; i < commits.size(); i++) {
        const commit_row &c = commits[i];
        size_t row = first + i;
        std::string checked_from = i == 1 ? " checked" : "";
        std::string checked_to = i == 0 ? " checked" : "";
        out += "<tr><td class=\"compare\"><input type=\"radio\" name=\"from\" form=\"compare\"" + attr("value", c.hash) +
               checked_from + " aria-label=\"compare from\"><input type=\"radio\" name=\"to\" form=\"compare\"" +
               attr("value", c.hash) + checked_to + " aria-label=\"compare to\"></td><td>" +
               link(title_path("/wiki/", title) + "?rev=" + c.hash, short_hash(c.hash), " class=\"hash\"") +
               "</td><td>" + html_escape(c.author) + "</td><td class=\"date\">" + short_date_html(c.date) + "</td><td>" +
               std::to_string(c.size) + "</td><td>" + html_escape(c.summary) +
               (c.renamed_from.empty() ? std::string()
                                       : " <span class=\"renamed-from\">Renamed from " +
                                             html_escape(c.renamed_from) + "</span>") +
               "</td><td>";
        if (row > 0)
            out += link(title_path("/rollback/", title) + "?rev=" + c.hash, "Roll back to this", " class=\"rollback\"");
        out += "</td></tr>\n";
    }
    out += "</tbody>\n</table>\n<p><button type=\"submit\" form=\"compare\">Compare the chosen revisions</button></p>\n";
    return out;
}

std::string view_diff(const std::string &title, const std::string &from, const std::string &to, std::string_view diff,
                      bool split)
{
    std::string here = title_path("/diff/", title) + "?from=" + percent_encode(from) + "&to=" + percent_encode(to);
    // A full hash is shown as its first seven digits, like the history's.
    auto shown = [](const std::string &rev) {
        return rev.size() == 40 && rev.find_first_not_of("0123456789abcdef") == std::string::npos ? rev.substr(0, 7) : rev;
    };
    std::string out = "<p>Changes from " +
                      link(title_path("/wiki/", title) + "?rev=" + percent_encode(from), shown(from), " class=\"hash\"") +
                      " to " + link(title_path("/wiki/", title) + "?rev=" + percent_encode(to), shown(to), " class=\"hash\"") +
                      ".</p>\n<p class=\"diff-views\">" +
                      link(here, "One column", split ? " id=\"unified-link\"" : " id=\"unified-link\" aria-current=\"page\"") +
                      link(here + "&view=split", "Side by side",
                           split ? " id=\"split-link\" aria-current=\"page\"" : " id=\"split-link\"") +
                      "</p>\n";
    std::vector<diff_hunk> hunks = parse_diff(diff);
    if (hunks.empty())
        return out + "<p id=\"no-differences\">No differences.</p>\n";
    return out + diff_table(hunks, split);
}

std::string view_pages(const std::vector<std::string> &titles, const std::string &prefix)
{
    std::string out = "<form method=\"get\" action=\"/pages\" class=\"actions\"><input type=\"text\" name=\"prefix\""
                      " placeholder=\"Titles beginning with\" aria-label=\"prefix\"" +
                      attr("value", prefix) + "><button type=\"submit\">Show</button></form>\n";
    if (titles.empty())
        return out + "<p>No pages" + std::string(prefix.empty() ? "" : " with this prefix") + ".</p>\n";
    // Pages at the top first, then one group per folder, each sorted.
    std::map<std::string, std::vector<std::string>> folders;
    std::vector<std::string> specials;
    for (const std::string &title : titles) {
        if (is_special_page(title)) {
            specials.push_back(title);
            continue;
        }
        size_t slash = title.rfind('/');
        folders[slash == std::string::npos ? std::string() : title.substr(0, slash)].push_back(title);
    }
    out += "<ul id=\"pages\">\n";
    for (auto &[folder, members] : folders) {
        std::sort(members.begin(), members.end());
        if (!folder.empty())
            out += "<li class=\"folder\">" + link(title_path("/wiki/", folder), folder) + "/<ul>\n";
        for (const std::string &title : members) {
            std::string shown = folder.empty() ? title : title.substr(folder.size() + 1);
            out += "<li>" + link(title_path("/wiki/", title), shown) + "</li>\n";
        }
        if (!folder.empty())
            out += "</ul></li>\n";
    }
    out += "</ul>\n";
    // The sidebars and footers, shown beside other pages, are listed apart.
    if (!specials.empty()) {
        std::sort(specials.begin(), specials.end());
        out += "<h2 id=\"special-pages\">Special pages</h2>\n<ul id=\"specials\">\n";
        for (const std::string &title : specials)
            out += "<li>" + link(title_path("/wiki/", title), title) + " " +
                   link(title_path("/edit/", title), "edit", " class=\"muted\"") + "</li>\n";
        out += "</ul>\n";
    }
    return out;
}

std::string view_recent(const std::vector<commit_row> &changes)
{
    if (changes.empty())
        return "<p>No changes yet.</p>\n";
    std::string out = "<table id=\"recent\">\n<thead><tr><th>Date</th><th>Page</th><th>Author</th><th>Summary</th>"
                      "<th>Change</th></tr></thead>\n<tbody>\n";
    for (const commit_row &c : changes) {
        out += "<tr><td class=\"date\">" + short_date_html(c.date) + "</td><td>" + link(title_path("/wiki/", c.page), c.page) +
               "</td><td>" + html_escape(c.author) + "</td><td>" + html_escape(c.summary) + "</td><td>" +
               link(title_path("/diff/", c.page) + "?from=" + c.hash + "~1&to=" + c.hash, short_hash(c.hash),
                    " class=\"hash diff\"") +
               "</td></tr>\n";
    }
    out += "</tbody>\n</table>\n";
    return out;
}

std::string view_search(const std::string &query, const index_results &results, size_t page, size_t per_page,
                        const std::string &notice)
{
    std::string out;
    if (!notice.empty())
        out += "<p class=\"notice\" id=\"search-notice\" role=\"status\">" + html_escape(notice) + "</p>\n";
    if (query.empty())
        return out + "<p>Type one or more words into the search box.</p>\n";
    if (!results.suggestion.empty())
        out += "<p id=\"suggestion\">Did you mean " +
               link("/search?q=" + percent_encode(results.suggestion), results.suggestion) + "?</p>\n";
    // A search that finds nothing offers to start the page it names.
    if (results.total == 0) {
        std::string title = typed_title(query);
        out += "<p>No page matches \xE2\x80\x9C" + html_escape(query) + "\xE2\x80\x9D.";
        if (title_problem(title) == nullptr)
            out += " " + link(title_path("/edit/", title), "Create the page \xE2\x80\x9C" + title + "\xE2\x80\x9D",
                              " id=\"create\" class=\"missing\"") + ".";
        return out + "</p>\n";
    }
    out += "<p>" + std::to_string(results.total) + (results.total == 1 ? " page" : " pages") +
           " match \xE2\x80\x9C" + html_escape(query) + "\xE2\x80\x9D";
    if (results.total > per_page)
        out += ", " + std::to_string((page - 1) * per_page + 1) + " to " +
               std::to_string((page - 1) * per_page + results.hits.size()) + " here";
    out += ".</p>\n<ul id=\"results\">\n";
    for (const index_hit &r : results.hits) {
        out += "<li>" + link(title_path("/wiki/", r.title), r.title);
        if (!r.snippet.empty()) {
            out += "<p class=\"snippet\">";
            for (const snippet_part &part : r.snippet)
                out += part.marked ? "<mark>" + html_escape(part.text) + "</mark>" : html_escape(part.text);
            out += "</p>";
        }
        out += "</li>\n";
    }
    out += "</ul>\n";
    out += numbered_pager("/search?q=" + percent_encode(query), page, (results.total + per_page - 1) / per_page);
    return out;
}

std::string numbered_pager(const std::string &href, size_t page, size_t pages)
{
    if (pages <= 1)
        return {};
    const char *join = href.find('?') == std::string::npos ? "?" : "&";
    auto page_href = [&](size_t n) { return href + (n == 1 ? std::string() : join + std::string("page=") + std::to_string(n)); };
    std::string out = "<nav class=\"pager\" aria-label=\"Pages of results\"><p>";
    if (page > 1)
        out += link(page_href(page - 1), "Previous", " rel=\"prev\"") + " ";
    // The first and last pages, and two on each side of this one.
    size_t last_shown = 0;
    for (size_t n = 1; n <= pages; n++) {
        if (n != 1 && n != pages && (n + 2 < page || n > page + 2))
            continue;
        if (n > last_shown + 1)
            out += "\xE2\x80\xA6 ";
        out += n == page ? "<span aria-current=\"page\">" + std::to_string(n) + "</span> "
                         : link(page_href(n), std::to_string(n)) + " ";
        last_shown = n;
    }
    if (page < pages)
        out += link(page_href(page + 1), "Next", " rel=\"next\" id=\"next\"");
    else
        out.pop_back();
    return out + "</p></nav>\n";
}

std::string view_backlinks(const std::string &title, const std::vector<std::string> &sources, size_t page,
                           bool has_next)
{
    std::string out;
    if (sources.empty() && page == 1)
        out = "<p>No page links to " + link(title_path("/wiki/", title), title) + ".</p>\n";
    else
        out = "<p>Pages whose text links to " + link(title_path("/wiki/", title), title) + ":</p>\n";
    out += "<ul id=\"backlinks\">\n";
    for (const std::string &source : sources)
        out += "<li>" + link(title_path("/wiki/", source), source) + "</li>\n";
    out += "</ul>\n";
    out += pager(title_path("/backlinks/", title), page, has_next);
    return out;
}

std::string backlinks_line(const std::string &title, size_t count)
{
    return "<p class=\"backlinks\">" +
           link(title_path("/backlinks/", title),
                std::to_string(count) + (count == 1 ? " page links here" : " pages link here"), " id=\"backlinks-link\"") +
           "</p>\n";
}

std::string pager(const std::string &href, size_t page, bool has_next)
{
    if (page <= 1 && !has_next)
        return {};
    const char *join = href.find('?') == std::string::npos ? "?" : "&";
    std::string out = "<p class=\"pager\">";
    if (page > 1)
        out += link(href + (page == 2 ? std::string() : join + std::string("page=") + std::to_string(page - 1)),
                    "Previous", " rel=\"prev\"");
    if (page > 1 && has_next)
        out += " ";
    if (has_next)
        out += link(href + join + "page=" + std::to_string(page + 1), "Next", " rel=\"next\" id=\"next\"");
    return out + "</p>\n";
}

std::string author_field(const std::string &author, bool signed_in)
{
    if (signed_in)
        return {};
    return "<label class=\"author\">Your name<input type=\"text\" name=\"author\" maxlength=\"200\"" +
           attr("value", author) + " autocomplete=\"name\"></label>\n";
}

std::string view_rollback(const std::string &title, const std::string &rev, const std::string &token,
                          const std::string &author, bool signed_in)
{
    std::string shown = object_name(rev) ? short_hash(rev) : rev;
    return "<p>Roll " + html_escape(title) + " back to revision " +
           link(title_path("/wiki/", title) + "?rev=" + percent_encode(rev), shown, " class=\"hash\"") +
           "? Its text then is saved as a new change; the changes since stay in the history.</p>\n"
           "<form id=\"rollback\" method=\"post\"" + attr("action", title_path("/rollback/", title)) +
           ">" + hidden("token", token) + hidden("rev", rev) + author_field(author, signed_in) +
           "<p><button type=\"submit\" class=\"primary\">Roll back</button> " +
           link(title_path("/history/", title), "Cancel") + "</p></form>\n";
}

std::string view_delete(const std::string &title, const std::string &token, const std::string &author,
                        bool signed_in)
{
    return "<p>Delete this page? Its history stays in the wiki, and it can be brought back.</p>\n"
           "<form id=\"delete\" method=\"post\"" +
           attr("action", title_path("/delete/", title)) + ">" + hidden("token", token) + author_field(author, signed_in) +
           "<button type=\"submit\" class=\"danger\">Delete the page</button> " + link(title_path("/wiki/", title), "Cancel") +
           "</form>\n";
}

std::string view_error(int status, const std::string &message)
{
    return "<p class=\"error\" id=\"error\" data-status=\"" + std::to_string(status) + "\">" + html_escape(message) +
           "</p>\n";
}

std::string view_login(const std::string &token, const std::string &next, const std::string &name,
                       const std::string &message)
{
    std::string out;
    if (!message.empty())
        out += "<p class=\"notice\" role=\"alert\" id=\"login-error\">" + html_escape(message) + "</p>\n";
    out += "<form id=\"login\" method=\"post\" action=\"/login\">\n" + hidden("token", token) +
           hidden("next", next) + "<label>Name<input type=\"text\" id=\"name\" name=\"name\" maxlength=\"64\"" +
           attr("value", name) + " autocomplete=\"username\" required></label>\n" +
           "<label>Password<input type=\"password\" id=\"password\" name=\"password\" maxlength=\"1024\" "
           "autocomplete=\"current-password\" required></label>\n" +
           "<p><button type=\"submit\" class=\"primary\" id=\"sign-in\">Sign in</button></p>\n</form>\n";
    return out;
}

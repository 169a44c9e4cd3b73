#include "edits.h"

#include "errors.h"
#include "find.h"
#include "html.h"
#include "reading.h"
#include "render.h"
#include "save.h"

#include <nlohmann/json.hpp>


namespace {

std::string title_path(const char *route, std::string_view title)
{
    // The encoded title is appended directly, so the route must bring its own closing slash, as
    // "/wiki/" does.
    return route + percent_encode(title, true);
}

bool page_exists(lorvan_handle *wiki, const std::string &title)
{
    // Does not check the title itself; callers put typed text through title_problem first.
    return lorvan_get_page(wiki, title.c_str()) != nullptr;
}

std::string trimmed(std::string_view text)
{
    // Only spaces and tabs are removed, and a text of nothing else becomes "".
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return std::string(text);
}

// --- views ----------------------------------------------------------------

std::string view_new(const std::string &token, const std::string &title, const std::string &problem)
{
    std::string out;
    // The problem is empty when the form is first opened. After a refusal the typed title is
    // handed back with it, so the person can correct it rather than type it again.
    if (!problem.empty())
        out += "<p class=\"notice\" role=\"alert\" id=\"new-error\">" + html_escape(problem) + "</p>\n";
    out += "<form id=\"new\" method=\"post\" action=\"/new\">\n" + html_hidden("token", token) +
           "<label>Title<input type=\"text\" name=\"title\" maxlength=\"400\" required autofocus" +
           html_attr("value", title) + "></label>\n"
           "<p><button type=\"submit\" class=\"primary\">Create</button> " +
           html_link("/pages", "Cancel") + "</p>\n</form>\n"
           "<p class=\"muted\">A slash makes a folder: <code>Guide/Start</code> is the page Start in the folder "
           "Guide. A title that names an existing page opens it.</p>\n"
           "<script src=\"/editor.js\" defer></script>\n";
    return out;
}

// The pages that link to a page, as the rename form offers to update them.
struct linking_list {
    size_t count = 0;                 // all of them
    std::vector<std::string> shown;   // the first of them, sorted
};

// A popular page has thousands of pages linking to it: the form names the
// first hundred and counts the rest.
constexpr size_t linking_shown = 100;

linking_list linking_to(request_state &rs, const std::string &title)
{
    return {backlink_count(rs, title), linking_pages(rs, title, linking_shown)};
}

std::string view_rename(const std::string &title, const std::string &token, const std::string &to,
                        const std::string &problem, const linking_list &linking, bool update_links,
                        const std::string &author, bool signed_in)
{
    std::string out;
    if (!problem.empty())
        out += "<p class=\"notice\" role=\"alert\" id=\"rename-error\">" + html_escape(problem) + "</p>\n";
    out += "<form id=\"rename\" method=\"post\"" + html_attr("action", title_path("/rename/", title)) + ">\n" +
           html_hidden("token", token) + "<label>New title<input type=\"text\" name=\"to\" maxlength=\"400\" "
           "required autofocus" + html_attr("value", to) + "></label>\n" + author_field(author, signed_in);
    if (linking.count > 0) {
        std::string n = std::to_string(linking.count);
        out += "<fieldset id=\"update-links\"><label><input type=\"checkbox\" name=\"update_links\" value=\"1\"" +
               std::string(update_links ? " checked" : "") + "> Also update the " +
               (linking.count == 1 ? "page" : n + " pages") + " that link" + (linking.count == 1 ? "s" : "") +
               " here</label>\n<ul id=\"linking\">\n";
        for (const std::string &page : linking.shown)
            out += "<li>" + html_link(title_path("/wiki/", page), page) + "</li>\n";
        if (linking.count > linking.shown.size())
            out += "<li>" + html_link(title_path("/backlinks/", title),
                                      "and " + std::to_string(linking.count - linking.shown.size()) + " more") +
                   "</li>\n";
        out += "</ul>\n</fieldset>\n";
    }
    out += "<p><button type=\"submit\" class=\"primary\">Rename</button> " +
           html_link(title_path("/wiki/", title), "Cancel") + "</p>\n</form>\n"
           "<p class=\"muted\">The page keeps its history under the new title, and its old address leads to it "
           "until a new page takes the old title. Updated links become [[new title]] in the rename's one "
           "commit; links left as they are still lead to the page.</p>\n"
           "<script src=\"/editor.js\" defer></script>\n";
    return out;
}

// After several renames in a row, `to` is the last title reached while `end` still describes the
// first rename, the one that took `title` away. The author and date shown belong to that one.
std::string view_renamed(const std::string &title, const std::string &to, const page_end &end)
{
    return "<p id=\"renamed\">This page was renamed to " +
           html_link(title_path("/wiki/", to), to, " id=\"renamed-to\"") + " by " + html_escape(end.author) +
           " on " + html_escape(end.date) + ".</p>\n<p>" +
           html_link(title_path("/history/", to), "Its history", " id=\"history\"") + " is kept under the new title (" +
           html_link(title_path("/history/", title), "the changes under the old one") + "). A new page " +
           html_escape(title) + " can still be " +
           html_link(title_path("/edit/", title), "written", " class=\"missing\" id=\"create-link\"") + ".</p>\n";
}

std::string view_deleted(const std::string &title, const page_end &end, const std::string &token)
{
    std::string out = "<p id=\"deleted\">This page was deleted by <strong>" + html_escape(end.author) +
                      "</strong> on " + html_escape(end.date) + ".</p>\n<p>Its earlier texts are kept: " +
                      html_link(title_path("/history/", title), "see its history", " id=\"history\"") + ".</p>\n";
    // Without an earlier commit there is nothing to go back to, so the form is left out. Otherwise
    // it posts that commit as "rev" to the rollback route.
    if (!end.restore_rev.empty())
        out += "<form id=\"restore\" method=\"post\"" + html_attr("action", title_path("/rollback/", title)) + ">" +
               html_hidden("token", token) + html_hidden("rev", end.restore_rev) +
               "<button type=\"submit\" class=\"primary\">Restore the page</button> " +
               html_link(title_path("/edit/", title), "or write it anew") + "</form>\n";
    return out;
}

std::string view_preview(const std::string &rendered)
{
    // `rendered` goes in as HTML without escaping, so it must be the renderer's output and never
    // the page's raw text.
    return "<section id=\"preview\" aria-label=\"Preview\"><h2>Preview</h2>\n<p class=\"muted\">Not saved yet: "
           "this is how the text below will look.</p>\n<article id=\"preview-content\">\n" + rendered +
           "</article>\n</section>\n";
}

} // namespace

std::string plain_line_ends(std::string_view text)
{
    std::string plain;
    plain.reserve(text.size());
    // A CR is dropped only directly before an LF; one standing alone is kept. So CR CR LF becomes
    // CR LF, as only the second CR has the LF behind it.
    for (size_t i = 0; i < text.size(); i++)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            plain.push_back(text[i]);
    return plain;
}

std::vector<clash> clashes_in(std::string_view marked)
{
    // git merge-file writes each clash as "<<<<<<< yours", the person's
    // lines, "=======", the page's lines, ">>>>>>> theirs".
    enum { outside, in_ours, in_theirs } where = outside;
    // A line "a", then a clash with "b" on the person's side and "c" on the page's, gives one
    // entry with ours "b" and theirs "c", each with its line break. The "a" is dropped, being
    // outside the clash.
    std::vector<clash> found;
    while (!marked.empty()) {
        size_t end = marked.find('\n');
        // The line keeps its newline so that the collected texts keep their breaks; `bare` is the
        // same line without it, for comparing with the markers. The last line may have no newline.
        std::string_view line = marked.substr(0, end == std::string_view::npos ? marked.size() : end + 1);
        marked.remove_prefix(line.size());
        std::string_view bare = line.substr(0, line.size() - (line.ends_with('\n') ? 1 : 0));
        // A marker counts only in the state that expects it. A row of seven equals signs outside a
        // clash, such as a Markdown heading's underline, is therefore passed over as ordinary
        // text.
        if (where == outside && bare == "<<<<<<< yours") {
            found.emplace_back();
            where = in_ours;
        } else if (where == in_ours && bare == "=======") {
            where = in_theirs;
        } else if (where == in_theirs && bare == ">>>>>>> theirs") {
            where = outside;
        } else if (where == in_ours) {
            found.back().ours += line;
        } else if (where == in_theirs) {
            found.back().theirs += line;
        }
    }
    // A clash that never closes makes the reading of the whole text doubtful, so the complete ones
    // found before it are thrown away as well.
    if (where != outside)
        found.clear();
    return found;
}

std::string view_clash(const std::vector<clash> &clashes)
{
    // No clashes means no heading and no empty table either.
    if (clashes.empty())
        return {};
    std::string out = "<h2>Where the changes clash</h2>\n<table id=\"clash\">\n<thead><tr><th>Your text</th>"
                      "<th>The other change</th></tr></thead>\n<tbody>\n";
    // A side without lines means that side took them out, which the cell says in words because an
    // empty box would not explain itself.
    auto cell = [](const char *cls, const std::string &lines) {
        if (lines.empty())
            return std::string("<td class=\"") + cls + " none\"><span class=\"muted\">(removed)</span></td>";
        return std::string("<td class=\"") + cls + "\"><pre>" + html_escape(lines) + "</pre></td>";
    };
    for (const clash &c : clashes)
        out += "<tr>" + cell("ours", c.ours) + cell("theirs", c.theirs) + "</tr>\n";
    out += "</tbody>\n</table>\n";
    return out;
}

std::string change_author(const request_state &rs)
{
    // The account comes first, so a signed-in person's changes carry the account's name whatever
    // name the form gave.
    if (rs.person)
        return account_author(*rs.person);
    if (!rs.author.empty())
        return rs.author;
    return remembered_author(rs);
}

// Relies on the history being listed newest first. When it returns false, *end is left as it was,
// which missing_page uses to tell a page without history.
bool last_change(request_state &rs, const std::string &title, page_end *end)
{
    std::shared_ptr<const std::string> history = shared_history(rs, title);
    if (!history)
        return false;
    // With exceptions turned off, text that is not JSON yields a discarded value. That is not an
    // array, so the next test turns it away.
    nlohmann::json list = nlohmann::json::parse(*history, nullptr, false);
    if (!list.is_array() || list.empty() || !list[0].is_object())
        return false;
    end->hash = list[0].value("hash", "");
    end->author = list[0].value("author", "");
    end->date = list[0].value("date", "");
    end->summary = list[0].value("summary", "");
    // For a page that is gone, the newest commit is the one that removed it, so the entry after it
    // is the last that still had the text. A history of one entry leaves this "".
    end->restore_rev = list.size() > 1 && list[1].is_object() ? list[1].value("hash", "") : std::string();
    return true;
}

void explain_conflict(request_state &rs, const save_outcome &outcome, editor_state *e)
{
    page_end end;
    if (outcome.deleted) {
        // A deletion leaves no lines to set side by side, so only the person and date are given,
        // or "someone" when the history cannot be read.
        e->deleted_by = last_change(rs, rs.title, &end) ? end.author + ", " + end.date : "someone";
        return;
    }
    e->clash_html = view_clash(clashes_in(outcome.marked));
}

namespace {

page_end cached_end(request_state &rs, const std::string &title)
{
    page_end end;
    if (std::optional<cached_change> last = view_cache_last_change(*rs.server.views, title)) {
        end.hash = last->hash;
        end.author = last->author;
        end.date = last->date;
    }
    return end;
}

} // namespace

void missing_page(request_state &rs)
{
    // A link typed with a combining accent finds the page saved composed.
    std::string composed = typed_title(rs.title);
    if (composed != rs.title && title_problem(composed) == nullptr && page_exists(rs.wiki, composed))
        return send_redirect(rs, page_url(composed));
    // An old address goes where the page is now, and the page says once
    // where the reader came from. Where a page went is read from the view
    // cache's table of renames, so a title that never was a page runs no
    // git; the target is always a path built from a title.
    bool there = false;
    std::string to = view_cache_renamed_to(*rs.server.views, rs.title, &there);
    if (there) {
        // Browsers keep a permanent redirect unless told not to, and a new
        // page under the old title must win.
        rs.res.set_header("Cache-Control", "no-cache");
        return send_redirect(rs, page_url(to) + "?renamed-from=" + percent_encode(rs.title, true), 308);
    }
    if (!to.empty())
        return send_page(rs, 404, rs.title, view_renamed(rs.title, to, cached_end(rs, rs.title)));
    if (!view_cache_last_change(*rs.server.views, rs.title))
        return send_page(rs, 404, rs.title, view_missing(rs.title));
    page_end end;
    if (!last_change(rs, rs.title, &end))
        return send_page(rs, 404, rs.title, view_missing(rs.title));
    send_page(rs, 404, rs.title, view_deleted(rs.title, end, rs.token));
}

std::string renamed_note(request_state &rs)
{
    bool there = false;
    std::string to = view_cache_renamed_to(*rs.server.views, rs.title, &there);
    if (to.empty())
        return {};
    page_end end = cached_end(rs, rs.title);
    return "<p class=\"notice\" role=\"status\" id=\"renamed\">This page was renamed to " +
           html_link(title_path("/wiki/", to), to, " id=\"renamed-to\"") + " by " + html_escape(end.author) +
           " on " + html_escape(end.date) + ". Saving here starts a new page under the old title.</p>\n";
}

void new_page_form(request_state &rs)
{
    std::string folder = rs.query_value("in");
    // A folder name that cannot be a title is dropped without an error, and the form opens empty.
    // With in=Guide the field starts as "Guide/".
    if (!folder.empty() && title_problem(folder) != nullptr)
        folder.clear();
    send_page(rs, 200, "New page", view_new(rs.token, folder.empty() ? "" : folder + "/", ""));
}

void new_page(request_state &rs)
{
    std::string typed = trimmed(rs.form_value("title"));
    // An existing page is reached by its exact bytes; a new one is named
    // in NFC.
    if (title_problem(typed) == nullptr && page_exists(rs.wiki, typed))
        return send_redirect(rs, page_url(typed));
    // The form gets back the text as typed, while the checks and the redirect use the composed
    // title.
    std::string title = typed_title(typed);
    if (const char *problem = title_problem(title))
        return send_page(rs, 400, "New page", view_new(rs.token, typed, std::string(problem) + "."));
    if (page_exists(rs.wiki, title))
        return send_redirect(rs, page_url(title));
    // Nothing is written here: the person is sent to the editor with the new title.
    send_redirect(rs, edit_url(title));
}

// The live preview's part (writing.js asks with fragment=1): the title a
// saved page would show and its article's text, rendered as the page is.
void preview_fragment(request_state &rs, const std::string &text)
{
    render_options options;
    options.page_title = rs.title;
    rendered_page page = render_page(text, page_checker(rs), options);
    std::string out = "<h1 class=\"preview-title\">" + html_escape(page.title.empty() ? rs.title : page.title) +
                      "</h1>\n<article id=\"preview-content\" class=\"page-text\">\n" + page_text_html(page) +
                      "</article>\n";
    rs.res.set_header("Cache-Control", "no-store");
    rs.res.set_content(std::move(out), "text/html; charset=utf-8");
}

void preview(request_state &rs)
{
    if (rs.form_value("fragment") == "1")
        return preview_fragment(rs, plain_line_ends(rs.form_value("text")));
    editor_state e;
    e.title = rs.title;
    e.token = rs.token;
    e.text = plain_line_ends(rs.form_value("text"));
    e.base = rs.form_value("base");
    if (!acceptable_base(e.base))
        return send_error(rs, 400, "The editor's base is not a commit.");
    e.message = rs.form_value("message");
    e.author = change_author(rs);
    e.author_fixed = rs.person.has_value();
    e.creating = !page_exists(rs.wiki, rs.title);
    // A section edit stays one through its preview.
    if (std::string section = rs.form_value("section");
        !section.empty() && section.size() <= 6 && section.find_first_not_of("0123456789") == std::string::npos)
        e.section = section;
    std::string body = view_preview(render_markdown(e.text, page_checker(rs))) + view_editor(e);
    send_page(rs, 200, (e.creating ? "Create " : "Edit ") + rs.title, body, e.creating ? "" : rs.title);
}

void rename_form(request_state &rs)
{
    if (!page_exists(rs.wiki, rs.title))
        return send_error(rs, 404, "There is no page \"" + rs.title + "\".");
    linking_list linking = linking_to(rs, rs.title);
    send_page(rs, 200, "Rename " + rs.title, view_rename(rs.title, rs.token, rs.title, "", linking, linking.count > 0,
                                                          change_author(rs), rs.person.has_value()));
}

void rename_page(request_state &rs)
{
    std::string typed = trimmed(rs.form_value("to"));
    std::string to = typed_title(typed);
    bool update_links = rs.form_value("update_links") == "1";
    auto refuse = [&](int status, const std::string &problem) {
        send_page(rs, status, "Rename " + rs.title,
                  view_rename(rs.title, rs.token, typed, problem, linking_to(rs, rs.title), update_links,
                              change_author(rs), rs.person.has_value()));
    };
    if (!page_exists(rs.wiki, rs.title))
        return send_error(rs, 404, "There is no page \"" + rs.title + "\".");
    if (const char *problem = title_problem(to))
        return refuse(400, std::string(problem) + ".");
    if (to == rs.title)
        return refuse(400, "The new title is the page's title.");
    // Never over a page: one spelled the way it was typed counts too.
    for (const std::string &taken : {to, typed})
        if (title_problem(taken) == nullptr && page_exists(rs.wiki, taken))
            return refuse(409, "There is already a page \"" + taken + "\". Choose another title.");
    std::string author = change_author(rs);
    const char *credited = author.empty() ? nullptr : author.c_str();
    int failed = update_links ? lorvan_rename_page_and_links(rs.wiki, rs.title.c_str(), to.c_str(), credited, nullptr)
                              : lorvan_rename_page(rs.wiki, rs.title.c_str(), to.c_str(), credited, nullptr);
    if (failed != 0) {
        std::string why = lorvan_last_error();
        if (kind_of_error(why) == error_kind::page_exists)
            return refuse(409, why + ".");
        if (kind_of_error(why) == error_kind::invalid_title)
            return refuse(400, "This title cannot be used.");
        return send_failure(rs, "The page was not renamed.", why);
    }
    remember_author(rs);
    send_redirect(rs, page_url(to) + "?renamed-from=" + percent_encode(rs.title, true));
}

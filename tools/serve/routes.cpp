// The routes of the web host and their handlers. Each handler gets a
// request whose title, query, form, token and right dispatch() has already
// checked; it only does its work.
#include "assets.h"
#include "edits.h"
#include "errors.h"
#include "feeds.h"
#include "files.h"
#include "find.h"
#include "html.h"
#include "reading.h"
#include "render.h"
#include "save.h"
#include "sections.h"
#include "server.h"
#include "status.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <sys/stat.h>

namespace {

// A revision as a person or a link may give it: what git resolves, but never
// an option and nothing that is not plain printable text.
bool acceptable_revision(std::string_view rev)
{
    // A leading '-' would let git read the revision as an option. "HEAD~1" passes; an empty one or
    // one over 200 bytes does not.
    if (rev.empty() || rev.size() > 200 || rev.front() == '-')
        return false;
    // The loop variable is unsigned so that bytes from 0x80 up do not turn negative and count as
    // control characters.
    for (unsigned char c : rev)
        if (c <= 0x20 || c == 0x7F)
            return false;
    return true;
}

// The file behind a title: "Docs\Setup" becomes pages/Docs/Setup.wiki under the wiki's folder. The
// title is not checked here, so callers must pass one that title_problem() accepts.
std::string page_file(const request_state &rs, const std::string &title)
{
    std::string path = rs.server.options.wiki_dir + "/pages/" + title + ".wiki";
    for (char &c : path)
        if (c == '\\')
            c = '/';
    return path;
}

} // namespace

// Wiki links are checked against the working tree: a page is its file.
page_exists_fn page_checker(const request_state &rs)
{
    // The function returned holds a reference to `rs` and must not be used after the request has
    // ended.
    return [&rs](const std::string &title) {
        struct stat st;
        // A folder of that name is no page, hence the test for a regular file.
        return stat(page_file(rs, title).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
}

namespace {

// Turns a listing from the library into rows. Text that is not JSON does not throw here (the last
// argument of parse() turns that off); it gives a value that is no array, and so no rows. Callers
// such as history() take an empty result to mean that there is no history.
std::vector<commit_row> commit_rows(const char *json)
{
    std::vector<commit_row> rows;
    nlohmann::json list = nlohmann::json::parse(json, nullptr, false);
    if (!list.is_array())
        return rows;
    for (const auto &item : list) {
        commit_row row;
        // value() fills in the default when the key is absent. The type of the default is also the
        // type read, which is why `size` has 0LL: a plain 0 would read it as an int.
        row.hash = item.value("hash", "");
        row.author = item.value("author", "");
        row.date = item.value("date", "");
        row.summary = item.value("summary", "");
        row.size = item.value("size", 0LL);
        row.page = item.value("page", "");
        rows.push_back(std::move(row));
    }
    return rows;
}

// Like commit_rows(), gives an empty list for text that is not a JSON array; entries that are not
// strings are left out.
std::vector<std::string> title_list(const char *json)
{
    std::vector<std::string> titles;
    nlohmann::json list = nlohmann::json::parse(json, nullptr, false);
    if (list.is_array())
        for (const auto &item : list)
            if (item.is_string())
                titles.push_back(item.get<std::string>());
    return titles;
}

// Reads the library's last error, so it belongs right after the call that failed, before another
// one is made. The fallback stands in when the message is empty.
std::string last_error_or(const char *fallback)
{
    const char *message = lorvan_last_error();
    return message[0] != '\0' ? message : fallback;
}

bool page_missing_error()
{
    return last_error_kind() == error_kind::page_not_found;
}

// --- HTML views -----------------------------------------------------------

void home(request_state &rs)
{
    send_redirect(rs, "/wiki/Home");
}

void stylesheet_file(request_state &rs)
{
    // A browser may go on using its copy for an hour (3,600 seconds), so a changed style can take
    // that long to show.
    rs.res.set_header("Cache-Control", "max-age=3600");
    rs.res.set_content(std::string(stylesheet), "text/css; charset=utf-8");
}

// KaTeX, Mermaid and the scripts that drive them, from the binary.
void asset_file(request_state &rs)
{
    const embedded_asset *asset = embedded_asset_for(rs.title);
    if (asset == nullptr)
        return send_error(rs, 404, "There is no such file.");
    rs.res.set_header("Cache-Control", "max-age=86400");
    rs.res.set_content(std::string(asset->body), std::string(asset->type));
}

void editor_script(request_state &rs)
{
    rs.res.set_header("Cache-Control", "max-age=3600");
    rs.res.set_content(std::string(editor_script_text), "text/javascript; charset=utf-8");
}

void writing_script(request_state &rs)
{
    rs.res.set_header("Cache-Control", "max-age=3600");
    rs.res.set_content(std::string(writing_script_text), "text/javascript; charset=utf-8");
}

// What a page view shows beyond the page's own file comes from the view
// cache; while it is being read again after a change from outside, links
// are checked against the files and the last change is the one it had.
void view(request_state &rs)
{
    std::string rev = rs.query_value("rev");
    view_cache &cache = *rs.server.views;
    bool fresh = view_cache_fresh(cache);
    page_exists_fn exists = page_checker(rs);
    if (fresh)
        exists = [&cache](const std::string &title) { return view_cache_page_exists(cache, title); };
    std::string text;
    std::shared_ptr<const old_revision> old;
    if (!rev.empty()) {
        if (!acceptable_revision(rev))
            return send_error(rs, 400, "This is not a revision.");
        // An old text may be megabytes: rendered in the heavy views' turn.
        old = shared_revision(rs, rs.title, rev, exists);
        if (!old->found)
            return send_error(rs, 404, "The page \"" + rs.title + "\" has no revision " + rev + ".");
    } else {
        const char *now = lorvan_get_page(rs.wiki, rs.title.c_str());
        if (now == nullptr && page_missing_error()) {
            // No page of this title, but maybe pages under it: a folder.
            std::vector<std::string> under =
                fresh ? view_cache_titles_under(cache, rs.title)
                      : title_list(lorvan_list_pages_json(rs.wiki, (rs.title + "/").c_str()));
            if (!under.empty()) {
                frame f;
                f.heading = rs.title;
                f.crumbs_title = rs.title;
                return send_view(rs, 200, std::move(f), view_folder(rs.title, under));
            }
            return missing_page(rs);
        }
        if (now == nullptr)
            return send_failure(rs, "The page cannot be read.", lorvan_last_error());
        text = now;
    }
    page_parts parts;
    parts.title = rs.title;
    parts.rev = rev;
    render_options page_options;
    page_options.page_title = rs.title;
    if (rev.empty())
        page_options.section_edit_href = "/edit/" + percent_encode(rs.title, true) + "?section=";
    page_options.moved_to = [&cache](const std::string &title) {
        bool there = false;
        std::string to = view_cache_renamed_to(cache, title, &there);
        return there ? to : std::string();
    };
    auto render = [&] { return render_page(text, exists, page_options); };
    parts.page = old ? old->page : fresh ? *view_cache_rendered(cache, rs.title, text, render) : render();
    auto special = [&](std::string_view name, const char *prefix) {
        auto render_special = [&](const std::string &title, bool *found) {
            const char *special_text = lorvan_get_page(rs.wiki, title.c_str());
            *found = special_text != nullptr;
            render_options options = page_options;
            options.take_title = false;
            options.id_prefix = prefix;
            return special_text == nullptr ? std::string() : render_page(special_text, exists, options).html;
        };
        bool found = false;
        if (!fresh) {
            for (const std::string &candidate : special_page_candidates(rs.title, name))
                if (std::string html = render_special(candidate, &found); found)
                    return html;
            return std::string();
        }
        return view_cache_special(cache, rs.title, name,
                                  [&](const std::string &title) { return render_special(title, &found); });
    };
    // A sidebar or footer seen on its own page is shown once, as the page.
    if (!is_special_page(rs.title)) {
        auto source = [&](std::string_view name) {
            for (const std::string &candidate : special_page_candidates(rs.title, name))
                if (exists(candidate))
                    return candidate;
            return std::string();
        };
        parts.sidebar_html = special(sidebar_name, "sidebar-");
        parts.footer_html = special(footer_name, "footer-");
        if (!parts.sidebar_html.empty())
            parts.sidebar_title = source(sidebar_name);
        if (!parts.footer_html.empty())
            parts.footer_title = source(footer_name);
    }
    if (rev.empty())
        if (std::optional<cached_change> last = view_cache_last_change(cache, rs.title))
            parts.last_edited_html = last_edited_html(rs.title, last->author, last->date, time(nullptr));
    frame f;
    f.heading = parts.page.title.empty() ? rs.title : parts.page.title;
    f.page_title = rs.title;
    // Said once, after the old address sent the reader here; only for a
    // title that did go here, so no link can make the page say otherwise.
    if (std::string from = rs.query_value("renamed-from"); !from.empty() && rev.empty()) {
        bool there = false;
        if (view_cache_renamed_to(cache, from, &there) == rs.title && there)
            f.notice = "Renamed from " + from + ".";
    }
    if (rev.empty() && ready_index(rs.server) != nullptr)
        parts.backlinks_html = backlinks_line(
            rs.title, view_cache_backlinks(cache, rs.title, [&] { return backlink_count(rs, rs.title); }));
    send_view(rs, 200, std::move(f), view_page_parts(parts));
}

} // namespace

std::string remembered_author(const request_state &rs)
{
    // A cookie is whatever the browser sends back, so the decoded name is checked again before it
    // is used. An absent or broken cookie gives "".
    std::string remembered = from_cookie_hex(cookie_value(rs.req, "lorvan_author"));
    return valid_utf8(remembered) && acceptable_author(remembered) ? remembered : std::string();
}

namespace {

// A section's number as a link gives it; one past any page's sections when
// it is not a number.
size_t section_number(const std::string &text)
{
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
        return static_cast<size_t>(-1);
    return static_cast<size_t>(std::stoul(text));
}

} // namespace

void remember_author(request_state &rs)
{
    if (!rs.author.empty() && !rs.person)
        rs.res.set_header("Set-Cookie", "lorvan_author=" + to_cookie_hex(rs.author) + rs.site.cookie_attributes +
                                            "; Max-Age=31536000");
}

namespace {

void editor(request_state &rs)
{
    editor_state e;
    e.title = rs.title;
    e.token = rs.token;
    e.base = latest_base(rs.server, rs.wiki);
    const char *text = lorvan_get_page(rs.wiki, rs.title.c_str());
    if (text == nullptr && !page_missing_error())
        return send_failure(rs, "The page cannot be read.", lorvan_last_error());
    e.creating = text == nullptr;
    e.text = text != nullptr ? text : "";
    if (std::string section = rs.query_value("section"); !section.empty() && !e.creating) {
        std::vector<text_section> sections = page_sections(e.text);
        size_t n = section_number(section);
        if (n >= sections.size())
            return send_error(rs, 404, "The page \"" + rs.title + "\" has no section " + section + ".");
        e.text = e.text.substr(sections[n].begin, sections[n].end - sections[n].begin);
        e.section = std::to_string(n);
    }
    e.author = remembered_author(rs);
    std::string uploaded = rs.query_value("uploaded");
    if (title_problem(uploaded) == nullptr)
        e.uploaded = uploaded;
    if (rs.person) {
        e.author = account_author(*rs.person);
        e.author_fixed = true;
    }
    send_page(rs, 200, (e.creating ? "Create " : "Edit ") + rs.title,
              (e.creating ? renamed_note(rs) : std::string()) + view_editor(e), e.creating ? "" : rs.title);
}

void save_form(request_state &rs)
{
    std::string plain = plain_line_ends(rs.form_value("text"));
    std::string base = rs.form_value("base");
    if (!acceptable_base(base))
        return send_error(rs, 400, "The editor's base is not a commit.");
    // A section is put back into the page as it was at the editor's base;
    // the whole text is then saved and merged as any edit is.
    std::string section = rs.form_value("section");
    if (!section.empty()) {
        const char *then = base.empty() ? lorvan_get_page(rs.wiki, rs.title.c_str())
                                        : lorvan_get_revision(rs.wiki, rs.title.c_str(), base.c_str());
        std::string whole;
        if (then == nullptr || !replace_section(then, section_number(section), plain, &whole))
            return send_error(rs, 409, "The section edited is no longer in the page. Edit the whole page instead.");
        plain = std::move(whole);
    }
    save_request change{rs.title, plain, base, rs.has_form_value("base"), rs.author, rs.form_value("message")};
    save_outcome outcome = save_with_base(rs.server, rs.wiki, change);
    remember_author(rs);
    rs.unchanged = outcome.result == save_outcome::unchanged;
    switch (outcome.result) {
    case save_outcome::saved:
    case save_outcome::unchanged:
        return send_redirect(rs, page_url(rs.title));
    case save_outcome::merged:
        return send_redirect(rs, page_url(rs.title), flash_note{"merged", rs.title, "", ""});
    case save_outcome::conflict: {
        editor_state e;
        e.title = rs.title;
        e.token = rs.token;
        e.base = outcome.base;
        e.text = plain;
        e.message = change.message;
        e.author = rs.author;
        e.author_fixed = rs.person.has_value();
        e.conflict = true;
        e.theirs = outcome.current;
        explain_conflict(rs, outcome, &e);
        return send_page(rs, 409, "Edit " + rs.title, view_editor(e), rs.title);
    }
    case save_outcome::failed:
        return send_failure(rs, "The page was not saved.", outcome.error);
    }
}

// The scheme and host the feeds' absolute addresses start with: the Host
// the client asked for when it is a plain host name, else the address
// this server listens on.
std::string base_url(const request_state &rs)
{
    std::string host = rs.req.get_header_value("Host");
    // The header comes from the client and ends up in the feed's links, so only characters of a
    // host name, a port or a bracketed IPv6 address are let through.
    bool plain = !host.empty() && host.size() <= 255 &&
                 host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") ==
                     std::string::npos;
    if (!plain) {
        // An IPv6 address needs brackets, or its colons would run into the port: "::1" with port
        // 8080 gives "[::1]:8080".
        host = rs.server.options.host.find(':') != std::string::npos ? "[" + rs.server.options.host + "]"
                                                                    : rs.server.options.host;
        host += ":" + std::to_string(rs.server.port);
    }
    // The scheme follows the option for secure cookies; nothing in the request is asked for it.
    return (rs.server.options.access.secure_cookies ? "https://" : "http://") + host;
}

void send_feed(request_state &rs, feed_info info, const std::vector<commit_row> &changes)
{
    // The base address is filled in here for every feed, which is why callers leave the first
    // field of feed_info empty.
    info.base_url = base_url(rs);
    rs.res.set_content(atom_feed(info, changes), std::string(atom_type) + "; charset=utf-8");
}

void history_feed(request_state &rs, const std::string &title)
{
    std::vector<commit_row> commits = commit_rows(shared_history(rs, title)->c_str());
    // An empty list, from a page without commits or from text that is no listing, is a 404 and not
    // an empty feed.
    if (commits.empty())
        return send_error(rs, 404, "The page \"" + title + "\" has no history.");
    std::string path = "/history/" + percent_encode(title, true);
    send_feed(rs, {"", path + ".atom", path, "History of " + title + " \xE2\x80\x93 " + rs.site.wiki_name, title},
              commits);
}

// A busy page has thousands of commits: the history shows them a hundred
// at a time.
constexpr size_t history_rows_per_page = 100;

// /history/TITLE.atom is the page's feed, unless a page has that very
// title (its feed is then at TITLE.atom.atom).
void history(request_state &rs)
{
    size_t page = page_number(rs);
    if (page == 0)
        return send_error(rs, 400, "page must be a number from 1.");
    std::vector<commit_row> commits = commit_rows(shared_history(rs, rs.title)->c_str());
    // Newest first: each rename the history passes names the title before.
    std::string name = rs.title;
    for (commit_row &row : commits)
        if (std::string from = view_cache_renamed_from(*rs.server.views, row.hash, name); !from.empty()) {
            row.renamed_from = from;
            name = std::move(from);
        }
    if (commits.empty() && rs.title.ends_with(".atom") && rs.title.size() > 5)
        return history_feed(rs, rs.title.substr(0, rs.title.size() - 5));
    if (commits.empty())
        return send_error(rs, 404, "The page \"" + rs.title + "\" has no history.");
    size_t first = (page - 1) * history_rows_per_page;
    if (first >= commits.size())
        return send_error(rs, 404, "The history of \"" + rs.title + "\" has no page " + std::to_string(page) + ".");
    bool has_next = commits.size() - first > history_rows_per_page;
    std::vector<commit_row> shown(commits.begin() + static_cast<std::ptrdiff_t>(first),
                                  commits.begin() + static_cast<std::ptrdiff_t>(
                                                        std::min(commits.size(), first + history_rows_per_page)));
    frame f;
    f.heading = "History of " + rs.title;
    f.page_title = rs.title;
    f.feed_url = "/history/" + percent_encode(rs.title, true) + ".atom";
    send_view(rs, 200, f,
              view_history(rs.title, shown, first) +
                  pager("/history/" + percent_encode(rs.title, true), page, has_next) + feed_link_html(f.feed_url));
}

void diff(request_state &rs)
{
    std::string from = rs.query_value("from"), to = rs.query_value("to");
    if (!acceptable_revision(from) || !acceptable_revision(to))
        return send_error(rs, 400, "A diff needs two revisions, from and to.");
    // The text is a diff that starts with "diff ", or empty when nothing differs, or else a
    // message saying why there is none. The checks below rest on that first word.
    std::string text = *shared_diff(rs, rs.title, from, to);
    // The change that made a page has no parent to compare with; compare
    // it with git's empty tree instead.
    if (!text.empty() && !text.starts_with("diff ") && from.ends_with("~1"))
        text = *shared_diff(rs, rs.title, "4b825dc642cb6eb9a060e54bf8d69288fbee4904", to);
    // Still no diff, so what came back is a message; an empty text goes on to the view as a
    // comparison without changes.
    if (!text.empty() && !text.starts_with("diff "))
        return send_error(rs, 404, "These revisions cannot be compared: " + text);
    bool split = rs.query_value("view") == "split";
    send_page(rs, 200, "Changes to " + rs.title, view_diff(rs.title, from, to, text, split), rs.title);
}

// The rollback asks first: GET shows what it will do, POST does it.
void rollback_confirm(request_state &rs)
{
    std::string rev = rs.query_value("rev");
    if (!acceptable_revision(rev))
        return send_error(rs, 400, "This is not a revision.");
    if (lorvan_get_revision(rs.wiki, rs.title.c_str(), rev.c_str()) == nullptr)
        return send_error(rs, 404, "The page \"" + rs.title + "\" has no revision " + rev + ".");
    send_page(rs, 200, "Roll back " + rs.title, view_rollback(rs.title, rev, rs.token, change_author(rs), rs.person.has_value()));
}

void rollback(request_state &rs)
{
    std::string rev = rs.form_value("rev");
    if (!acceptable_revision(rev))
        return send_error(rs, 400, "This is not a revision.");
    if (lorvan_get_revision(rs.wiki, rs.title.c_str(), rev.c_str()) == nullptr)
        return send_error(rs, 404, "The page \"" + rs.title + "\" has no revision " + rev + ".");
    page_end before;
    bool restoring = lorvan_get_page(rs.wiki, rs.title.c_str()) == nullptr || !last_change(rs, rs.title, &before);
    std::string author = change_author(rs);
    if (lorvan_rollback(rs.wiki, rs.title.c_str(), rev.c_str(), author.empty() ? nullptr : author.c_str()) != 0)
        return send_failure(rs, "The rollback failed.", lorvan_last_error());
    remember_author(rs);
    if (restoring)
        return send_redirect(rs, page_url(rs.title), flash_note{"restored", rs.title, "", ""});
    send_redirect(rs, page_url(rs.title), flash_note{"rolled-back", rs.title, rev, before.hash});
}

void delete_confirm(request_state &rs)
{
    if (lorvan_get_page(rs.wiki, rs.title.c_str()) == nullptr)
        return send_error(rs, 404, "There is no page \"" + rs.title + "\".");
    send_page(rs, 200, "Delete " + rs.title, view_delete(rs.title, rs.token, change_author(rs), rs.person.has_value()));
}

// Deletes (the route holds the change lock); 0, 404 or 500 with *error.
int delete_page(request_state &rs, std::string *error)
{
    if (lorvan_get_page(rs.wiki, rs.title.c_str()) == nullptr) {
        *error = "There is no page \"" + rs.title + "\".";
        return 404;
    }
    std::string author = change_author(rs);
    if (lorvan_delete_page(rs.wiki, rs.title.c_str(), author.empty() ? nullptr : author.c_str(), nullptr) != 0) {
        *error = last_error_or("The page cannot be deleted.");
        return 500;
    }
    return 0;
}

void delete_form(request_state &rs)
{
    page_end last;
    bool known = last_change(rs, rs.title, &last);
    std::string error;
    if (int status = delete_page(rs, &error))
        return status == 500 ? send_failure(rs, "The page was not deleted.", error) : send_error(rs, status, error);
    remember_author(rs);
    if (!known)
        return send_redirect(rs, "/pages");
    send_redirect(rs, "/pages", flash_note{"deleted", rs.title, "", last.hash});
}

void pages(request_state &rs)
{
    std::string prefix = rs.query_value("prefix");
    std::vector<std::string> titles = title_list(lorvan_list_pages_json(rs.wiki, prefix.c_str()));
    send_page(rs, 200, "Pages", view_pages(titles, prefix));
}

void recent(request_state &rs)
{
    frame f;
    f.heading = "Recent changes";
    f.feed_url = "/recent.atom";
    // The same 50 commits as in recent_feed(), so that the page and its feed list the same
    // changes; change both together.
    send_view(rs, 200, f, view_recent(commit_rows(lorvan_get_recent_changes_json(rs.wiki, 50))) +
                              feed_link_html(f.feed_url));
}

void recent_feed(request_state &rs)
{
    send_feed(rs, {"", "/recent.atom", "/recent", "Recent changes \xE2\x80\x93 " + rs.site.wiki_name, ""},
              commit_rows(lorvan_get_recent_changes_json(rs.wiki, 50)));
}

// --- the JSON and text API ------------------------------------------------

void send_json(request_state &rs, const char *json)
{
    rs.res.set_content(json, "application/json");
}

void api_pages(request_state &rs)
{
    send_json(rs, lorvan_list_pages_json(rs.wiki, rs.query_value("prefix").c_str()));
}

void api_history(request_state &rs)
{
    // Sends the listing as it comes. A page without history is therefore no 404 here, as it is in
    // history().
    send_json(rs, shared_history(rs, rs.title)->c_str());
}

constexpr int max_recent_limit = 1000;

void api_recent(request_state &rs)
{
    std::string limit = rs.query_value("limit");
    int n = 50;
    if (!limit.empty()) {
        // Digits only and at most six of them, so std::stoi() can neither throw nor overflow and
        // no negative number gets through. "5000" is then cut to 1000, while "1000000" is refused.
        if (limit.size() > 6 || limit.find_first_not_of("0123456789") != std::string::npos)
            return send_error(rs, 400, "limit must be a number of commits");
        // The newest 1,000 commits at most: a longer listing is git's log.
        n = std::min(std::stoi(limit), max_recent_limit);
    }
    send_json(rs, lorvan_get_recent_changes_json(rs.wiki, n));
}

void api_page(request_state &rs)
{
    std::string rev = rs.query_value("rev");
    const char *text;
    if (!rev.empty()) {
        if (!acceptable_revision(rev))
            return send_error(rs, 400, "This is not a revision.");
        text = lorvan_get_revision(rs.wiki, rs.title.c_str(), rev.c_str());
    } else {
        text = lorvan_get_page(rs.wiki, rs.title.c_str());
    }
    // A page or revision that is not there is 404; a page that cannot be
    // read (a link under pages/, say) is the library failing.
    if (text == nullptr && !rev.empty())
        return send_error(rs, 404, "The page \"" + rs.title + "\" has no text at " + rev + ".");
    if (text == nullptr)
        return page_missing_error() ? send_error(rs, 404, lorvan_last_error())
                                    : send_failure(rs, "The page cannot be read.", lorvan_last_error());
    rs.res.set_header("ETag", "\"" + latest_base(rs.server, rs.wiki) + "\"");
    rs.res.set_content(text, "text/plain; charset=utf-8");
}

// If-Match names the base the client started from; "*" or no header asks
// for no check.
bool if_match_base(request_state &rs, std::string *base)
{
    // Returns true only when there is a base to check, and leaves *base alone otherwise. Whether
    // the value is a usable commit is for the caller to test with acceptable_base().
    if (!rs.req.has_header("If-Match"))
        return false;
    std::string value = rs.req.get_header_value("If-Match");
    if (value == "*")
        return false;
    // The size test keeps a single quote mark from counting as both the opening and the closing
    // one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    *base = value;
    return true;
}

void api_put(request_state &rs)
{
    if (rs.req.body.find('\0') != std::string::npos || !valid_utf8(rs.req.body))
        return send_error(rs, 400, "The text is not valid UTF-8, or holds a NUL.");
    std::string message = rs.req.get_header_value("X-Lorvan-Message");
    for (unsigned char c : message)
        if (c < 0x20 || c == 0x7F)
            return send_error(rs, 400, "The message holds a control character.");
    // If-Match asks to change the page as the client saw it: a page that is
    // not there matches nothing, and is not created.
    if (rs.req.has_header("If-Match") && lorvan_get_page(rs.wiki, rs.title.c_str()) == nullptr)
        return send_error(rs, 412, "There is no page \"" + rs.title + "\" to match.");
    save_request change{rs.title, rs.req.body, {}, false, rs.author, message};
    change.has_base = if_match_base(rs, &change.base);
    // A client that writes with If-Match needs the next ETag; the others
    // are spared the run of git that finds it.
    change.report_base = change.has_base;
    if (change.has_base && !acceptable_base(change.base))
        return send_error(rs, 412, "If-Match does not name a commit.");
    save_outcome outcome = save_with_base(rs.server, rs.wiki, change);
    rs.unchanged = outcome.result == save_outcome::unchanged;
    switch (outcome.result) {
    case save_outcome::merged:
        rs.res.set_header("X-Lorvan-Merged", "1");
        [[fallthrough]];
    case save_outcome::saved:
    case save_outcome::unchanged:
        rs.res.status = 204;
        if (!outcome.base.empty())
            rs.res.set_header("ETag", "\"" + outcome.base + "\"");
        return;
    case save_outcome::conflict:
        if (outcome.deleted)
            return send_error(rs, 412, "The page was deleted since " + change.base + ".");
        return send_error(rs, 412, "The page changed since " + change.base + " and the changes overlap.");
    case save_outcome::failed:
        return send_failure(rs, "The page was not saved.", outcome.error);
    }
}

void api_delete(request_state &rs)
{
    std::string base;
    if (if_match_base(rs, &base)) {
        if (!acceptable_base(base))
            return send_error(rs, 412, "If-Match does not name a commit.");
        if (!unchanged_since(rs.wiki, rs.title, base))
            return send_error(rs, 412, "The page changed since " + base + ".");
        if (lorvan_get_page(rs.wiki, rs.title.c_str()) == nullptr)
            return send_error(rs, 404, "There is no page \"" + rs.title + "\".");
        if (lorvan_delete_page(rs.wiki, rs.title.c_str(), rs.author.empty() ? nullptr : rs.author.c_str(), nullptr) != 0)
            return send_failure(rs, "The page cannot be deleted.", lorvan_last_error());
    } else {
        std::string error;
        if (int status = delete_page(rs, &error))
            return status == 500 ? send_failure(rs, "The page was not deleted.", error) : send_error(rs, status, error);
    }
    rs.res.status = 204;
}

} // namespace

// Read top to bottom, the first row whose method and path match serves the
// request. A path with takes_title is a prefix; the rest is the title. A
// row that commits runs under the change lock and tells the mirror.
const route routes[] = {
    // method   path             title  handler         right         guard              commits
    {"GET",    "/",              false, home,           right::read,  guard::none},
    {"GET",    "/style.css",     false, stylesheet_file, right::anyone, guard::none},
    {"GET",    "/login",         false, login_page,     right::anyone, guard::none},
    {"POST",   "/login",         false, login_form,     right::anyone, guard::form_token},
    {"POST",   "/logout",        false, logout_form,    right::anyone, guard::form_token},
    {"GET",    "/wiki/",         true,  view,           right::read,  guard::none},
    {"GET",    "/edit/",         true,  editor,         right::write, guard::none},
    {"POST",   "/edit/",         true,  save_form,      right::write, guard::form_token, true},
    {"GET",    "/history/",      true,  history,        right::read,  guard::none},
    {"GET",    "/diff/",         true,  diff,           right::read,  guard::none},
    {"GET",    "/rollback/",     true,  rollback_confirm, right::write, guard::none},
    {"POST",   "/rollback/",     true,  rollback,       right::write, guard::form_token, true},
    {"GET",    "/delete/",       true,  delete_confirm, right::write, guard::none},
    {"POST",   "/delete/",       true,  delete_form,    right::write, guard::form_token, true},
    {"GET",    "/new",           false, new_page_form,  right::write, guard::none},
    {"POST",   "/new",           false, new_page,       right::write, guard::form_token},
    {"POST",   "/preview/",      true,  preview,        right::write, guard::form_token},
    {"GET",    "/rename/",       true,  rename_form,    right::write, guard::none},
    {"POST",   "/rename/",       true,  rename_page,    right::write, guard::form_token, true},
    {"GET",    "/files",         false, files_page,     right::read,  guard::none},
    {"POST",   "/files",         false, upload_file,    right::write, guard::form_token, true, body_limit::file},
    {"GET",    "/files/",        true,  file_content,   right::read,  guard::none},
    {"POST",   "/delete-file/",  true,  delete_file_form, right::write, guard::form_token, true},
    {"GET",    "/editor.js",     false, editor_script,  right::anyone, guard::none},
    {"GET",    "/writing.js",    false, writing_script, right::anyone, guard::none},
    {"GET",    "/assets/",       true,  asset_file,     right::anyone, guard::none},
    {"GET",    "/pages",         false, pages,          right::read,  guard::none},
    {"GET",    "/recent",        false, recent,         right::read,  guard::none},
    {"GET",    "/recent.atom",   false, recent_feed,    right::read,  guard::none},
    {"GET",    "/search",        false, search,         right::read,  guard::none},
    {"GET",    "/backlinks/",    true,  backlinks,      right::read,  guard::none},
    {"GET",    "/status",        false, status_page,    right::read,  guard::none},
    {"GET",    "/healthz",       false, healthz,        right::monitor, guard::none},
    {"GET",    "/metrics",       false, metrics_page,   right::monitor, guard::none},
    {"GET",    "/api/pages",     false, api_pages,      right::read,  guard::none},
    {"GET",    "/api/history/",  true,  api_history,    right::read,  guard::none},
    {"GET",    "/api/recent",    false, api_recent,     right::read,  guard::none},
    {"GET",    "/api/status",    false, api_status,     right::read,  guard::none},
    {"GET",    "/api/page/",     true,  api_page,       right::read,  guard::none},
    {"PUT",    "/api/page/",     true,  api_put,        right::write, guard::same_origin, true},
    {"DELETE", "/api/page/",     true,  api_delete,     right::write, guard::same_origin, true},
    {"GET",    "/api/files",     false, api_files,      right::read,  guard::none},
    {"GET",    "/api/file/",     true,  file_content,   right::read,  guard::none},
    {"PUT",    "/api/file/",     true,  api_file_put,   right::write, guard::same_origin, true, body_limit::file},
    {"DELETE", "/api/file/",     true,  api_file_delete, right::write, guard::same_origin, true},
};
const size_t route_count = sizeof routes / sizeof routes[0];
// On a read-only replica, every row that needs the right to write answers
// this instead (status.h): edits go to the primary.
const route_handler replica_guard = refuse_on_replica;

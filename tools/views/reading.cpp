#include "reading.h"

#include "decode.h"
#include "escape.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

namespace {

std::string href_link(std::string_view href, std::string_view text, std::string_view extra = {})
{
    return "<a href=\"" + html_escape(href) + "\"" + std::string(extra) + ">" + html_escape(text) + "</a>";
}

std::string wiki_path(std::string_view title)
{
    return "/wiki/" + percent_encode(title, true);
}

bool digits(std::string_view text, size_t at, size_t count, int *value)
{
    if (at + count > text.size())
        return false;
    std::string_view part = text.substr(at, count);
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), *value);
    return ec == std::errc() && end == part.data() + part.size();
}

struct git_date {
    int year, month, day, hour, minute, second;
    int offset_minutes; // east of UTC
    char sign;
    std::string_view offset; // "+0100"
};

bool read_git_date(std::string_view date, git_date *d)
{
    // "2024-03-02 10:15:00 +0100"
    if (date.size() != 25 || date[4] != '-' || date[7] != '-' || date[10] != ' ' || date[13] != ':' ||
        date[16] != ':' || date[19] != ' ' || (date[20] != '+' && date[20] != '-'))
        return false;
    int oh, om;
    if (!digits(date, 0, 4, &d->year) || !digits(date, 5, 2, &d->month) || !digits(date, 8, 2, &d->day) ||
        !digits(date, 11, 2, &d->hour) || !digits(date, 14, 2, &d->minute) || !digits(date, 17, 2, &d->second) ||
        !digits(date, 21, 2, &oh) || !digits(date, 23, 2, &om))
        return false;
    if (d->month < 1 || d->month > 12 || d->day < 1 || d->day > 31 || d->hour > 23 || d->minute > 59 ||
        d->second > 60 || om > 59)
        return false;
    d->sign = date[20];
    d->offset_minutes = (oh * 60 + om) * (d->sign == '-' ? -1 : 1);
    d->offset = date.substr(20);
    return true;
}

std::string count_of(long long n, const char *unit)
{
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s") + " ago";
}

} // namespace

bool parse_git_date(std::string_view date, time_t *when)
{
    git_date d;
    if (!read_git_date(date, &d))
        return false;
    struct tm tm {};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_hour = d.hour;
    tm.tm_min = d.minute;
    tm.tm_sec = d.second;
    *when = timegm(&tm) - static_cast<time_t>(d.offset_minutes) * 60;
    return true;
}

std::string rfc3339_date(std::string_view date)
{
    git_date d;
    if (!read_git_date(date, &d))
        return {};
    return std::string(date.substr(0, 10)) + "T" + std::string(date.substr(11, 8)) + d.sign +
           std::string(d.offset.substr(1, 2)) + ":" + std::string(d.offset.substr(3, 2));
}

std::string relative_date(time_t when, time_t now)
{
    long long seconds = static_cast<long long>(now) - static_cast<long long>(when);
    if (seconds < 60)
        return "just now";
    if (seconds < 3600)
        return count_of(seconds / 60, "minute");
    if (seconds < 86400)
        return count_of(seconds / 3600, "hour");
    long long days = seconds / 86400;
    if (days < 30)
        return count_of(days, "day");
    if (days < 365)
        return count_of(days / 30, "month");
    return count_of(days / 365, "year");
}

std::string toc_html(const std::vector<page_heading> &headings)
{
    if (headings.size() < 3)
        return {};
    // Levels nest by where they stand among the open ones, so a page that
    // skips from h2 to h4 still nests one step.
    std::string out = "<nav id=\"toc\" aria-label=\"Contents\"><p class=\"toc-title\">Contents</p>\n<ul>\n";
    std::vector<int> open; // the level of each open list below the top one
    bool item_open = false;
    int top = headings.front().level;
    for (const page_heading &h : headings)
        top = std::min(top, h.level);
    for (const page_heading &h : headings) {
        int level = std::max(h.level, top);
        while (!open.empty() && level < open.back()) {
            out += "</li>\n</ul>\n";
            open.pop_back();
        }
        if (item_open && level > (open.empty() ? top : open.back())) {
            out += "\n<ul>\n";
            open.push_back(level);
        } else if (item_open) {
            out += "</li>\n";
        }
        out += "<li>" + href_link("#" + h.id, h.text);
        item_open = true;
    }
    while (!open.empty()) {
        out += "</li>\n</ul>\n";
        open.pop_back();
    }
    out += "</li>\n</ul>\n</nav>\n";
    return out;
}

std::string last_edited_html(std::string_view title, std::string_view author, std::string_view date, time_t now)
{
    std::string when = html_escape(date);
    time_t at = 0;
    if (parse_git_date(date, &at))
        when = "<time datetime=\"" + html_escape(rfc3339_date(date)) + "\" title=\"" + html_escape(date) + "\">" +
               html_escape(relative_date(at, now)) + "</time>";
    return "<footer id=\"last-edited\">Last edited by <span class=\"author\">" +
           html_escape(author.empty() ? std::string_view("someone") : author) + "</span> <a href=\"" +
           html_escape("/history/" + percent_encode(title, true)) + "\">" + when + "</a></footer>\n";
}

std::string crumbs_html(std::string_view title)
{
    if (title.find('/') == std::string_view::npos)
        return {};
    std::string out = "<nav id=\"crumbs\" aria-label=\"Folders\">";
    size_t start = 0;
    for (size_t slash = title.find('/'); slash != std::string_view::npos; slash = title.find('/', slash + 1)) {
        out += href_link(wiki_path(title.substr(0, slash)), title.substr(start, slash - start)) +
               "<span class=\"sep\">/</span>";
        start = slash + 1;
    }
    out += "<span aria-current=\"page\">" + html_escape(title.substr(start)) + "</span></nav>\n";
    return out;
}

std::vector<std::string> special_page_candidates(std::string_view title, std::string_view name)
{
    std::vector<std::string> out;
    std::string_view folder = title;
    for (;;) {
        size_t slash = folder.rfind('/');
        if (slash == std::string_view::npos)
            break;
        folder = folder.substr(0, slash);
        out.push_back(std::string(folder) + "/" + std::string(name));
    }
    out.push_back(std::string(name));
    return out;
}

bool is_special_page(std::string_view title)
{
    size_t slash = title.rfind('/');
    std::string_view last = slash == std::string_view::npos ? title : title.substr(slash + 1);
    return last == sidebar_name || last == footer_name;
}

std::string page_text_html(const rendered_page &page)
{
    return toc_html(page.headings) + page.html;
}

std::string view_page_parts(const page_parts &p)
{
    std::string out;
    if (!p.rev.empty())
        out += "<p class=\"old-revision\">This is an old revision of the page, as it was at " +
               href_link(wiki_path(p.title) + "?rev=" + percent_encode(p.rev), p.rev, " class=\"hash\"") + ". " +
               href_link(wiki_path(p.title), "See the current page") + ".</p>\n";
    std::string article = "<article id=\"content\"" + std::string(p.rev.empty() ? "" : " class=\"old\"") + ">\n" +
                          page_text_html(p.page) + "</article>\n";
    auto edit_link = [](const std::string &title, const char *id) {
        if (title.empty())
            return std::string();
        return "<p class=\"special-edit\">" +
               href_link("/edit/" + percent_encode(title, true), "edit", std::string(" id=\"") + id + "\"") + "</p>\n";
    };
    if (!p.sidebar_html.empty())
        out += "<div class=\"with-sidebar\">\n" + article + "<aside id=\"sidebar\">\n" + p.sidebar_html +
               edit_link(p.sidebar_title, "sidebar-edit") + "</aside>\n</div>\n";
    else
        out += article;
    if (!p.footer_html.empty())
        out += "<footer id=\"page-footer\">\n" + p.footer_html + edit_link(p.footer_title, "footer-edit") +
               "</footer>\n";
    out += p.backlinks_html;
    out += p.last_edited_html;
    return out;
}

std::string feed_link_html(std::string_view url)
{
    return "<p class=\"feed\">" + href_link(url, "Atom feed of these changes", " id=\"feed-link\" type=\"application/atom+xml\"") +
           "</p>\n";
}

std::string view_folder(std::string_view folder, const std::vector<std::string> &titles)
{
    std::set<std::string> subfolders, pages;
    for (const std::string &title : titles) {
        if (title.size() <= folder.size() + 1 || !title.starts_with(folder) || title[folder.size()] != '/')
            continue;
        std::string_view rest = std::string_view(title).substr(folder.size() + 1);
        size_t slash = rest.find('/');
        if (slash != std::string_view::npos)
            subfolders.insert(std::string(rest.substr(0, slash)));
        else if (!is_special_page(title))
            pages.insert(std::string(rest));
    }
    std::string base = std::string(folder) + "/";
    std::string out = "<p>There is no page with this title, but pages lie under it. " +
                      href_link("/edit/" + percent_encode(folder, true), "Create the page itself",
                                " class=\"missing\" id=\"create-link\"") +
                      ".</p>\n<ul id=\"folder\">\n";
    for (const std::string &sub : subfolders)
        out += "<li class=\"folder\">" + href_link(wiki_path(base + sub), sub + "/") + "</li>\n";
    for (const std::string &page : pages)
        out += "<li>" + href_link(wiki_path(base + page), page) + "</li>\n";
    out += "</ul>\n";
    return out;
}

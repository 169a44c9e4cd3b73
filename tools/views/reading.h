// The parts of the reading views: dates as people read them, the table of
// contents, the last-edited line, sidebars and footers, folder listings.
// Built from html_escape() and render_page() only.
#ifndef LORVAN_VIEWS_READING_H
#define LORVAN_VIEWS_READING_H

#include "render.h"

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// git's ISO date ("2024-03-02 10:15:00 +0100") as seconds since the
// epoch; false when it is not one.
bool parse_git_date(std::string_view date, time_t *when);
// The same date as RFC 3339 ("2024-03-02T10:15:00+01:00"), for Atom and
// a time element's datetime; "" when it is not one.
std::string rfc3339_date(std::string_view date);
// "just now", "5 minutes ago", "3 days ago", "2 years ago"; a date in the
// future (a clock off) reads as "just now".
std::string relative_date(time_t when, time_t now);

// nav#toc for three or more headings, nested by level; "" for fewer.
std::string toc_html(const std::vector<page_heading> &headings);
// What a page's article#content holds: its table of contents and its body.
// The live preview shows the same.
std::string page_text_html(const rendered_page &page);

// footer#last-edited: "Last edited by AUTHOR", the date relative to now in
// a <time>, linking the page's history.
std::string last_edited_html(std::string_view title, std::string_view author, std::string_view date, time_t now);

// nav#crumbs for a title with slashes: each folder above it a link.
std::string crumbs_html(std::string_view title);

// The special pages shown around others: the nearest one above a title
// (its own folder first, then each one up) wins.
constexpr std::string_view sidebar_name = "_Sidebar";
constexpr std::string_view footer_name = "_Footer";
// The candidates for a title, nearest first: "A/B/_Sidebar", "A/_Sidebar", "_Sidebar".
std::vector<std::string> special_page_candidates(std::string_view title, std::string_view name);
// Whether the title names a sidebar or footer, which page lists leave out.
bool is_special_page(std::string_view title);

// What a page view shows besides its own text.
struct page_parts {
    std::string title;
    rendered_page page;
    std::string rev;              // an old revision's name, or ""
    std::string sidebar_html;     // rendered, or ""
    std::string footer_html;      // rendered, or ""
    std::string sidebar_title;    // the page the sidebar comes from: it gets an edit link
    std::string footer_title;     // the same for the footer
    std::string backlinks_html;   // the line about pages that link here, or ""
    std::string last_edited_html; // or ""
};
std::string view_page_parts(const page_parts &parts);

// A visible link to a view's Atom feed (a#feed-link).
std::string feed_link_html(std::string_view url);

// /wiki/FOLDER when no page has that title: ul#folder with the subfolders
// and pages right inside it, and a link to create the page itself.
// `titles` are every title under "FOLDER/".
std::string view_folder(std::string_view folder, const std::vector<std::string> &titles);

#endif

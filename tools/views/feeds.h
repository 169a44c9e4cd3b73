// Atom 1.0 feeds of the wiki's recent changes and of one page's history:
// one entry per change, with its author, date, summary and a link to its
// diff.
#ifndef LORVAN_VIEWS_FEEDS_H
#define LORVAN_VIEWS_FEEDS_H

#include "html.h"

#include <string>
#include <vector>

struct feed_info {
    std::string base_url;  // "http://HOST:PORT", no trailing slash: Atom wants absolute ids
    std::string self_path; // "/recent.atom", already escaped
    std::string page_path; // the HTML view the feed follows, already escaped
    std::string title;     // plain text
    std::string page;      // a page's history: its title; "" for the whole wiki (each change names its page)
};

constexpr const char *atom_type = "application/atom+xml";

// The feed's XML. Every text is escaped for XML; control characters that
// XML 1.0 cannot hold are dropped.
std::string atom_feed(const feed_info &info, const std::vector<commit_row> &changes);

#endif

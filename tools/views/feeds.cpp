#include "feeds.h"

#include "decode.h"
#include "reading.h"

namespace {

// XML's own escapes; characters XML 1.0 cannot hold at all (controls but
// tab and line breaks) are dropped, as no escape can carry them.
std::string xml_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 && c != '\t' && c != '\n' && c != '\r')
            continue;
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string element(const char *name, std::string_view text)
{
    return std::string("<") + name + ">" + xml_text(text) + "</" + name + ">";
}

// Atom wants a date for every entry; a change whose date git gave in
// another form is dated at the epoch rather than left out.
std::string atom_date(std::string_view git_date)
{
    std::string date = rfc3339_date(git_date);
    return date.empty() ? "1970-01-01T00:00:00Z" : date;
}

} // namespace

std::string atom_feed(const feed_info &info, const std::vector<commit_row> &changes)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">\n";
    out += element("title", info.title) + "\n";
    out += element("id", info.base_url + info.self_path) + "\n";
    out += "<link rel=\"self\" type=\"" + std::string(atom_type) + "\" href=\"" +
           xml_text(info.base_url + info.self_path) + "\"/>\n";
    out += "<link rel=\"alternate\" type=\"text/html\" href=\"" + xml_text(info.base_url + info.page_path) + "\"/>\n";
    out += element("updated", changes.empty() ? std::string("1970-01-01T00:00:00Z") : atom_date(changes.front().date)) +
           "\n";
    out += "<generator>lorvan</generator>\n";
    for (const commit_row &c : changes) {
        const std::string &page = info.page.empty() ? c.page : info.page;
        std::string diff = "/diff/" + percent_encode(page, true) + "?from=" + c.hash + "~1&to=" + c.hash;
        std::string summary = c.summary.empty() ? std::string("(no summary)") : c.summary;
        out += "<entry>\n";
        out += element("title", info.page.empty() ? page + ": " + summary : summary) + "\n";
        // One change of one page: a commit that touched several pages has
        // an entry for each.
        out += element("id", info.base_url + diff) + "\n";
        out += "<link rel=\"alternate\" type=\"text/html\" href=\"" + xml_text(info.base_url + diff) + "\"/>\n";
        out += element("updated", atom_date(c.date)) + "\n";
        out += "<author>" + element("name", c.author.empty() ? std::string("unknown") : c.author) + "</author>\n";
        out += "<summary type=\"text\">" + xml_text(summary) + "</summary>\n";
        out += "</entry>\n";
    }
    out += "</feed>\n";
    return out;
}

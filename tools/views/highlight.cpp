#include "highlight.h"

#include "escape.h"

#include <srchilite/formatter.h>
#include <srchilite/formattermanager.h>
#include <srchilite/formatterparams.h>
#include <srchilite/instances.h>
#include <srchilite/langdefmanager.h>
#include <srchilite/langmap.h>
#include <srchilite/sourcehighlighter.h>

#include <mutex>

namespace {

// source-highlight's element names and the class each gets; elements not
// listed are plain text. Few classes, so that light and dark themes stay
// small.
const struct {
    const char *element;
    const char *css_class;
} element_classes[] = {
    {"keyword", "kw"},   {"preproc", "kw"},        {"type", "type"},     {"usertype", "type"},
    {"classname", "type"}, {"string", "str"},      {"regexp", "str"},    {"specialchar", "str"},
    {"comment", "com"},  {"todo", "com"},          {"number", "num"},    {"function", "fn"},
    {"predef_func", "fn"}, {"variable", "var"},    {"predef_var", "var"}, {"attribute", "var"},
    {"property", "var"}, {"label", "var"},         {"value", "str"},     {"selector", "kw"},
    {"oldfile", "del"},  {"newfile", "add"},       {"difflines", "com"}, {"url", "str"},
};

// The library's state machines are built on first use and cached in
// process-wide instances that are not safe to share between threads.
std::mutex library_lock;

// Writes each run of text with its class. The library calls this class's
// format() through its own interface; it is the one derived class here.
struct class_formatter : srchilite::Formatter {
    std::string *out;
    const char *css_class; // nullptr: plain text
    class_formatter(std::string *o, const char *c) : out(o), css_class(c) {}
    void format(const std::string &text, const srchilite::FormatterParams *) override
    {
        if (text.empty())
            return;
        if (css_class == nullptr) {
            *out += html_escape(text);
            return;
        }
        (*out += "<span class=\"hl-") += css_class;
        (*out += "\">") += html_escape(text);
        *out += "</span>";
    }
};

// The language definition file for an info word, or "" when there is none.
std::string definition_file(std::string_view language)
{
    if (language.empty() || language.size() > 32)
        return {};
    std::string name;
    for (char c : language) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '#' || c == '_' || c == '-';
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        else if (!plain)
            return {};
        name.push_back(c);
    }
    return srchilite::Instances::getLangMap()->getMappedFileName(name);
}

} // namespace

bool highlight_code(std::string_view language, std::string_view code, std::string *html)
{
    if (code.size() > highlight_max_bytes)
        return false;
    std::lock_guard<std::mutex> lock(library_lock);
    try {
        std::string file = definition_file(language);
        if (file.empty())
            return false;
        srchilite::HighlightStatePtr state = srchilite::Instances::getLangDefManager()->getHighlightState(file);
        std::string out;
        out.reserve(code.size() * 2);
        srchilite::FormatterManager formatters(srchilite::FormatterPtr(new class_formatter(&out, nullptr)));
        for (const auto &row : element_classes)
            formatters.addFormatter(row.element, srchilite::FormatterPtr(new class_formatter(&out, row.css_class)));
        srchilite::SourceHighlighter highlighter(state);
        highlighter.setFormatterManager(&formatters);
        highlighter.setOptimize(true);
        srchilite::FormatterParams params;
        highlighter.setFormatterParams(&params);
        // One line at a time, as the library expects; its state carries a
        // comment or a string over the line break.
        while (!code.empty()) {
            size_t end = code.find('\n');
            std::string line(code.substr(0, end));
            code = end == std::string_view::npos ? std::string_view() : code.substr(end + 1);
            highlighter.highlightParagraph(line);
            out += '\n';
        }
        *html = std::move(out);
        return true;
    } catch (...) {
        // A definition file the library cannot read, or a regex that gives
        // up on this text: the block is shown plain.
        return false;
    }
}

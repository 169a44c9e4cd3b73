/*
 * Checks an author string in steps and returns the message of the first that fails: control
 * characters, then shape and length, then the name. The shape decides the length rule, since a
 * bare name is measured in the longer form made from it.
 */
#include "author.h"

#include <lorvan.h>

namespace {

// The author text the library hands to git holds at most this many bytes.
constexpr size_t author_value_bytes = 255;

// The bytes git strips from the ends of a name (its ident.c "crud").
bool is_crud(unsigned char c)
{
    // The byte is unsigned so that those from 0x80 up, as in a UTF-8 name, do not fall under `c <=
    // ' '`.
    return c <= ' ' || c == '.' || c == ',' || c == ':' || c == ';' || c == '<' || c == '>' || c == '"' ||
           c == '\\' || c == '\'';
}

bool only_crud(std::string_view name)
{
    for (unsigned char c : name)
        if (!is_crud(c))
            return false;
    return true;
}

} // namespace

std::string author_problem(std::string_view author)
{
    if (author.empty())
        return "";
    for (unsigned char c : author)
        if (c < 0x20 || c == 0x7F)
            return "an author cannot contain a control character (a tab or a line break)";
    size_t open = author.find('<');
    size_t close = author.find('>');
    std::string_view name = author.substr(0, open);
    if (open == std::string_view::npos && close == std::string_view::npos) {
        // "Name <Name@domain>"
        const size_t formed = 2 * author.size() + 4 + sizeof LORVAN_AUTHOR_MAIL_DOMAIN - 1;
        // The 4 bytes are the blank, '<', '@' and '>'; the - 1 drops the literal's NUL. With a
        // 10-byte domain, a name of 120 bytes makes 254 and passes, one of 121 makes 256 and does
        // not.
        if (formed > author_value_bytes)
            return "an author name without an address can be at most " +
                   std::to_string((author_value_bytes - 4 - (sizeof LORVAN_AUTHOR_MAIL_DOMAIN - 1)) / 2) +
                   " bytes long";
    } else {
        // `close` is the first '>', so requiring it to be the last byte also rules out a second
        // one, and a missing '>' (npos) fails the same test.
        if (open == std::string_view::npos || close != author.size() - 1 || close < open ||
            author.find('<', open + 1) != std::string_view::npos)
            return "an author is a name, or a name and an address as \"Name <mail>\"";
        if (author.size() > author_value_bytes)
            return "an author can be at most " + std::to_string(author_value_bytes) + " bytes long";
    }
    // An empty name counts as only crud, so "<mail>" alone is refused here.
    if (only_crud(name))
        return "an author's name needs more than blanks and punctuation";
    return "";
}

#include "decode.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "title_rule.h"

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool unreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

} // namespace

bool percent_decode(std::string_view encoded, std::string *decoded, bool plus_is_space)
{
    // Cleared first, so `encoded` must not be a view into *decoded. Each escape is decoded once:
    // "%2541" gives "%41", not "A".
    decoded->clear();
    decoded->reserve(encoded.size());
    for (size_t i = 0; i < encoded.size(); i++) {
        char c = encoded[i];
        if (c == '%') {
            // `i` is below the size, so the subtraction cannot wrap; "%4" at the end leaves 2
            // bytes and is refused.
            if (encoded.size() - i < 3)
                return false;
            int high = hex_value(encoded[i + 1]);
            int low = hex_value(encoded[i + 2]);
            if (high < 0 || low < 0)
                return false;
            decoded->push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            decoded->push_back(' ');
        } else {
            decoded->push_back(c);
        }
    }
    return true;
}

std::string percent_encode(std::string_view text, bool keep_slash)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    // Taken as unsigned so that c >> 4 stays within 0 to 15: the byte 0xC3 becomes "%C3".
    for (unsigned char c : text) {
        if (unreserved(c) || (keep_slash && c == '/')) {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded.push_back('%');
            encoded.push_back(digits[c >> 4]);
            encoded.push_back(digits[c & 15]);
        }
    }
    return encoded;
}

bool valid_utf8(std::string_view text)
{
    return is_utf8(text);
}

const char *title_problem(std::string_view title)
{
    switch (title_fault_of(title)) {
    case title_fault::none:
        return nullptr;
    case title_fault::empty:
        return "The title is empty";
    case title_fault::too_long:
        return "The title is too long";
    case title_fault::not_utf8:
        return "The title is not valid UTF-8";
    case title_fault::control_character:
        return "The title contains a control character";
    case title_fault::parent_component:
        return "The title has a \"..\" part";
    case title_fault::git_component:
        return "The title has a \".git\" part";
    case title_fault::blank_component:
        return "The title has a part made only of blanks";
    case title_fault::trailing_separator:
        return "The title ends in a separator";
    case title_fault::long_component:
        return "The title has a part longer than 250 bytes";
    }
    return "The title is invalid";
}

std::string typed_title(std::string_view title)
{
    std::string text(title);
    // utf8proc_NFC() reads up to a NUL, so text holding one would come back cut short; it is
    // returned whole instead.
    if (!valid_utf8(text) || text.find('\0') != std::string::npos)
        return text;
    // The result is allocated with malloc, hence std::free; null means the call failed, and the
    // text is then kept as typed.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> composed(
        utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t *>(text.c_str())), &std::free);
    if (!composed)
        return text;
    return reinterpret_cast<const char *>(composed.get());
}

const char *decode_title(std::string_view encoded, std::string *title)
{
    // '+' stays a plus here, since it means a blank only in forms and query strings.
    if (!percent_decode(encoded, title))
        return "The title has an invalid percent escape";
    return title_problem(*title);
}

bool parse_form(std::string_view encoded, form_fields *fields)
{
    fields->clear();
    while (!encoded.empty()) {
        // Splitting comes before decoding, so an escaped %26 or %3D stays part of its name or
        // value.
        size_t end = encoded.find('&');
        std::string_view pair = encoded.substr(0, end);
        encoded = end == std::string_view::npos ? std::string_view() : encoded.substr(end + 1);
        if (pair.empty())
            continue;
        // Only the first '=' divides: "a=b=c" is the name "a" with the value "b=c", and "a" alone
        // gets an empty value. Repeated names are all kept, in order.
        size_t equals = pair.find('=');
        std::string name;
        std::string value;
        if (!percent_decode(pair.substr(0, equals), &name, true))
            return false;
        if (equals != std::string_view::npos && !percent_decode(pair.substr(equals + 1), &value, true))
            return false;
        if (!valid_utf8(name) || !valid_utf8(value) || name.find('\0') != std::string::npos ||
            value.find('\0') != std::string::npos)
            return false;
        fields->emplace_back(std::move(name), std::move(value));
    }
    return true;
}

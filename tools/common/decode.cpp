#include "decode.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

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

constexpr size_t max_component_bytes = 250; // a file name is at most 255 bytes, ".wiki" included
constexpr size_t max_title_bytes = 400;

} // namespace

bool percent_decode(std::string_view encoded, std::string *decoded, bool plus_is_space)
{
    decoded->clear();
    decoded->reserve(encoded.size());
    for (size_t i = 0; i < encoded.size(); i++) {
        char c = encoded[i];
        if (c == '%') {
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
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t length;
        unsigned min;
        unsigned code;
        if ((c & 0xE0) == 0xC0) {
            length = 2, min = 0x80, code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, min = 0x800, code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, min = 0x10000, code = c & 0x07;
        } else {
            return false;
        }
        if (text.size() - i < length)
            return false;
        for (size_t k = 1; k < length; k++) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

const char *title_problem(std::string_view title)
{
    if (title.empty())
        return "The title is empty";
    if (title.size() > max_title_bytes)
        return "The title is too long";
    if (!valid_utf8(title))
        return "The title is not valid UTF-8";
    for (unsigned char c : title)
        if (c < 0x20 || c == 0x7F)
            return "The title contains a control character";
    size_t start = 0;
    while (start <= title.size()) {
        size_t end = title.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = title.size();
        std::string_view component = title.substr(start, end - start);
        if (component.empty())
            return "The title has an empty part";
        if (component == "..")
            return "The title has a \"..\" part";
        // git keeps its own files under .git in any case of the letters.
        if (component.size() == 4 && component[0] == '.' && (component[1] | 0x20) == 'g' &&
            (component[2] | 0x20) == 'i' && (component[3] | 0x20) == 't')
            return "The title has a \".git\" part";
        if (component.size() > max_component_bytes)
            return "The title is too long";
        start = end + 1;
    }
    return nullptr;
}

std::string typed_title(std::string_view title)
{
    std::string text(title);
    if (!valid_utf8(text) || text.find('\0') != std::string::npos)
        return text;
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> composed(
        utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t *>(text.c_str())), &std::free);
    if (!composed)
        return text;
    return reinterpret_cast<const char *>(composed.get());
}

const char *decode_title(std::string_view encoded, std::string *title)
{
    if (!percent_decode(encoded, title))
        return "The title has an invalid percent escape";
    return title_problem(*title);
}

bool parse_form(std::string_view encoded, form_fields *fields)
{
    fields->clear();
    while (!encoded.empty()) {
        size_t end = encoded.find('&');
        std::string_view pair = encoded.substr(0, end);
        encoded = end == std::string_view::npos ? std::string_view() : encoded.substr(end + 1);
        if (pair.empty())
            continue;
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

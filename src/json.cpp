// JSON string values.
#include "internal.h"

#include <cstdio>

namespace {

// Length of the valid UTF-8 sequence at `s`, or 0 when the byte there does
// not start one (overlong forms, surrogates and values past U+10FFFF are not
// valid). The NUL that ends the text stops a sequence like any other byte.
size_t utf8_sequence(const unsigned char *s)
{
    unsigned char c = s[0];
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0)
            lo = 0xA0;
        else if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (s[1] < lo || s[1] > hi)
        return 0;
    for (size_t i = 2; i < len; i++)
        if (s[i] < 0x80 || s[i] > 0xBF)
            return 0;
    return len;
}

} // namespace

int strbuf_append_json_str(strbuf *sb, const char *text)
{
    if (strbuf_append(sb, "\"", 1) != 0)
        return -1;
    auto s = reinterpret_cast<const unsigned char *>(text);
    while (*s != 0) {
        unsigned char c = *s;
        const char *piece;
        size_t n = 2;
        char scratch[8];
        switch (c) {
        case '\b': piece = "\\b"; break;
        case '\t': piece = "\\t"; break;
        case '\n': piece = "\\n"; break;
        case '\f': piece = "\\f"; break;
        case '\r': piece = "\\r"; break;
        case '"': piece = "\\\""; break;
        case '\\': piece = "\\\\"; break;
        default:
            if (c < 0x20) {
                snprintf(scratch, sizeof scratch, "\\u%04x", c);
                piece = scratch;
                n = 6;
            } else if (c < 0x80) {
                piece = reinterpret_cast<const char *>(s);
                n = 1;
            } else {
                n = utf8_sequence(s);
                if (n != 0) {
                    piece = reinterpret_cast<const char *>(s);
                } else {
                    piece = "\\ufffd";
                    n = 6;
                    if (strbuf_append(sb, piece, n) != 0)
                        return -1;
                    s++;
                    continue;
                }
            }
        }
        if (strbuf_append(sb, piece, n) != 0)
            return -1;
        s += (c >= 0x80) ? n : 1;
    }
    return strbuf_append(sb, "\"", 1);
}

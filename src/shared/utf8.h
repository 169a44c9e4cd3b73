// UTF-8 sequences, as the library's JSON writer and the title rule read
// them. Header-only and free of the library's internals.
#ifndef LORVAN_SHARED_UTF8_H
#define LORVAN_SHARED_UTF8_H

#include <cstddef>

// Length of the valid UTF-8 sequence of two to four bytes at `s`, of which
// at most `available` may be read, or 0 when the bytes there do not make
// one (overlong forms, surrogates and values past U+10FFFF are not valid).
// The bytes are read in order and the first that does not fit ends the
// reading, so a NUL that ends a text stops a sequence like any other byte.
inline size_t utf8_sequence(const unsigned char *s, size_t available)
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
    if (available < len || s[1] < lo || s[1] > hi)
        return 0;
    for (size_t i = 2; i < len; i++)
        if (s[i] < 0x80 || s[i] > 0xBF)
            return 0;
    return len;
}

#endif

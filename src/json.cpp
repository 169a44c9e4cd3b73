// JSON string values.
#include "internal.h"
#include "shared/utf8.h"

#include <cstring>

namespace {

// Bytes that stand for themselves in a JSON string.
bool is_plain(unsigned char c)
{
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// The end of the run at `s` that needs no escape: plain bytes and valid
// UTF-8 sequences. It stops at the text's NUL or at a byte to escape.
const unsigned char *skip_unescaped(const unsigned char *s)
{
    for (;;) {
        if (is_plain(*s)) {
            s++;
        } else if (*s >= 0x80) {
            size_t n = utf8_sequence(s, 4);
            if (n == 0)
                return s;
            s += n;
        } else {
            return s;
        }
    }
}

} // namespace

int strbuf_append_json_str(strbuf *sb, const char *text)
{
    auto s = reinterpret_cast<const unsigned char *>(text);
    // Most texts (titles, hashes, names, dates) need no escape at all: those
    // go in with one step, their length found by the same scan.
    const unsigned char *plain_end = skip_unescaped(s);
    if (*plain_end == 0) {
        size_t n = static_cast<size_t>(plain_end - s);
        if (!strbuf_grow(sb, n + 2))
            return -1;
        char *out = sb->data + sb->len;
        out[0] = '"';
        memcpy(out + 1, text, n);
        out[n + 1] = '"';
        sb->len += n + 2;
        sb->data[sb->len] = '\0';
        return 0;
    }
    if (strbuf_append(sb, "\"", 1) != 0)
        return -1;
    // Runs that need no escape, valid UTF-8 sequences included, go in with
    // one append each, between the escaped bytes.
    const unsigned char *run = s;
    s = plain_end;
    for (;;) {
        if (s != run && strbuf_append(sb, run, static_cast<size_t>(s - run)) != 0)
            return -1;
        if (*s == 0)
            break;

        unsigned char c = *s++;
        const char *piece;
        switch (c) {
        case '\b': piece = "\\b"; break;
        case '\t': piece = "\\t"; break;
        case '\n': piece = "\\n"; break;
        case '\f': piece = "\\f"; break;
        case '\r': piece = "\\r"; break;
        case '"': piece = "\\\""; break;
        case '\\': piece = "\\\\"; break;
        default:
            piece = c < 0x20 ? nullptr : "\\ufffd"; // a byte that is not part of valid UTF-8
        }
        if ((piece != nullptr ? strbuf_append_str(sb, piece) : strbuf_addf(sb, "\\u%04x", c)) != 0)
            return -1;
        run = s;
        s = skip_unescaped(s);
    }
    return strbuf_append(sb, "\"", 1);
}

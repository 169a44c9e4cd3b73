// The growable text buffer.
#include "internal.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

realloc_fn lv_realloc = realloc;

namespace {

const size_t s_first_capacity = 256;

// Makes room for `needed` bytes, NUL included. On failure the buffer keeps
// its text and is marked failed.
bool grow_to(strbuf *sb, size_t needed)
{
    if (needed <= sb->cap)
        return true;
    size_t cap = sb->cap == 0 ? s_first_capacity : sb->cap;
    while (needed > cap) {
        if (cap > SIZE_MAX / 2) {
            sb->failed = true;
            return false;
        }
        cap *= 2;
    }
    char *grown = static_cast<char *>(lv_realloc(sb->data, cap));
    if (grown == nullptr) {
        sb->failed = true;
        return false;
    }
    grown[sb->len] = '\0'; // a fresh block holds the empty text
    sb->data = grown;
    sb->cap = cap;
    return true;
}

} // namespace

bool strbuf_grow(strbuf *sb, size_t extra)
{
    if (sb->failed)
        return false;
    if (extra > SIZE_MAX - 1 - sb->len) {
        sb->failed = true;
        return false;
    }
    return grow_to(sb, sb->len + extra + 1);
}

int strbuf_append(strbuf *sb, const void *bytes, size_t n)
{
    if (!strbuf_grow(sb, n))
        return -1;
    if (n != 0)
        memcpy(sb->data + sb->len, bytes, n);
    sb->len += n;
    sb->data[sb->len] = '\0';
    return 0;
}

int strbuf_append_str(strbuf *sb, const char *text)
{
    return strbuf_append(sb, text, strlen(text));
}

int strbuf_addf(strbuf *sb, const char *format, ...)
{
    if (sb->failed)
        return -1;
    // First into the room the block has; when the text does not fit, grow
    // to its exact size and format again.
    va_list ap;
    va_start(ap, format);
    size_t room = sb->cap > sb->len ? sb->cap - sb->len : 0;
    int n = vsnprintf(room > 0 ? sb->data + sb->len : nullptr, room, format, ap);
    va_end(ap);
    if (n < 0) {
        sb->failed = true;
        return -1;
    }
    size_t added = static_cast<size_t>(n);
    if (added >= room) {
        if (!strbuf_grow(sb, added)) {
            if (sb->data != nullptr)
                sb->data[sb->len] = '\0'; // undo what the first try wrote
            return -1;
        }
        va_start(ap, format);
        vsnprintf(sb->data + sb->len, added + 1, format, ap);
        va_end(ap);
    }
    sb->len += added;
    return 0;
}

char *strbuf_detach(strbuf *sb)
{
    char *data = sb->data;
    *sb = strbuf{};
    return data;
}

void strbuf_release(strbuf *sb)
{
    free(sb->data);
    *sb = strbuf{};
}

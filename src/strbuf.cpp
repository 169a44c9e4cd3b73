// The growable text buffer.
#include "internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

realloc_fn lv_realloc = realloc;

int strbuf_append(strbuf *sb, const void *bytes, size_t n)
{
    if (n > SIZE_MAX - 1 - sb->len)
        return -1;
    size_t needed = sb->len + n + 1;
    if (needed > sb->cap) {
        size_t cap = sb->cap == 0 ? 256 : sb->cap;
        if (sb->cap != 0) {
            if (cap > SIZE_MAX / 2)
                return -1;
            cap *= 2;
        }
        while (needed > cap) {
            if (cap > SIZE_MAX / 2)
                return -1;
            cap *= 2;
        }
        char *grown = static_cast<char *>(lv_realloc(sb->data, cap));
        if (grown == nullptr)
            return -1;
        sb->data = grown;
        sb->cap = cap;
    }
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

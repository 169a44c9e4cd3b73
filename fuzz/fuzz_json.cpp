// The JSON string encoder: every output parses as JSON (and so is valid
// UTF-8), and valid UTF-8 comes back unchanged when parsed.
#include "internal.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

namespace {

// An independent check of UTF-8: decode each sequence to its code point.
bool valid_utf8(const std::string &s)
{
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (len == 0 || i + len > s.size())
            return false;
        unsigned long cp = len == 1 ? c : c & (0x7f >> len);
        for (size_t k = 1; k < len; k++) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str(); // the encoder reads up to the first NUL
    strbuf sb{};
    if (strbuf_append_json_str(&sb, text.c_str()) != 0)
        abort();
    std::string encoded = sb.data;
    strbuf_release(&sb);
    nlohmann::json parsed = nlohmann::json::parse(encoded, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_string())
        abort();
    if (valid_utf8(text) && parsed.get<std::string>() != text)
        abort();
    return 0;
}

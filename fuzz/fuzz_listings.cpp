// Each listing's parsing of git's output: any bytes in, valid JSON out.
// The first byte picks the listing; for the page list the next two bytes
// are a prefix.
#include "internal.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    std::string output(reinterpret_cast<const char *>(data) + 3, size - 3);
    std::string prefix(reinterpret_cast<const char *>(data) + 1, 2);
    strbuf sb{};
    int rc;
    switch (data[0] % 3) {
    case 0:
        rc = build_pages_json(&sb, output.data(), data[0] & 0x80 ? prefix.c_str() : nullptr);
        break;
    case 1:
        rc = build_recent_json(&sb, output.data());
        break;
    default: {
        std::vector<commit_header> entries;
        line_reader lines = read_lines(output.data(), line_end::keep_trailing_cr);
        commit_header entry;
        while (next_history_entry(&lines, &entry))
            entries.push_back(entry);
        std::vector<long> sizes(entries.size(), static_cast<long>(size));
        rc = build_history_json(&sb, entries.data(), sizes.data(), entries.size());
        break;
    }
    }
    if (rc != 0 || sb.data == nullptr || !nlohmann::json::accept(std::string(sb.data)))
        abort();
    strbuf_release(&sb);
    return 0;
}

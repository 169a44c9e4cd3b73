#include "proxy.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace {

std::optional<std::array<unsigned char, 16>> parse_address(std::string_view text)
{
    // inet_pton needs a NUL-terminated string; an address has at most 45.
    if (text.empty() || text.size() > 45)
        return std::nullopt;
    char buffer[46];
    memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    std::array<unsigned char, 16> out{};
    unsigned char v4[4];
    if (inet_pton(AF_INET, buffer, v4) == 1) {
        out[10] = out[11] = 0xff;
        memcpy(out.data() + 12, v4, 4);
        return out;
    }
    if (inet_pton(AF_INET6, buffer, out.data()) == 1)
        return out;
    return std::nullopt;
}

bool is_mapped_v4(const std::array<unsigned char, 16> &a)
{
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(a.data(), prefix, 12) == 0;
}

bool matches(const address_range &range, const std::array<unsigned char, 16> &a)
{
    int bits = range.prefix_bits;
    for (int i = 0; i < 16 && bits > 0; i++, bits -= 8) {
        unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
        if ((range.address[i] & mask) != (a[i] & mask))
            return false;
    }
    return true;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::optional<address_range> parse_address_range(std::string_view text)
{
    size_t slash = text.find('/');
    auto address = parse_address(text.substr(0, slash));
    if (!address)
        return std::nullopt;
    bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
    address_range range{*address, 128};
    if (slash != std::string_view::npos) {
        std::string_view digits = text.substr(slash + 1);
        int bits = -1;
        auto [end, problem] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
        if (problem != std::errc() || end != digits.data() + digits.size() || digits.empty() || bits < 0 ||
            bits > (v4 ? 32 : 128))
            return std::nullopt;
        range.prefix_bits = v4 ? 96 + bits : bits;
    }
    return range;
}

bool in_ranges(const std::vector<address_range> &ranges, std::string_view text)
{
    auto address = parse_address(text);
    if (!address)
        return false;
    for (const address_range &range : ranges)
        if (matches(range, *address))
            return true;
    return false;
}

std::string client_address(const std::vector<address_range> &trusted, std::string_view peer,
                           const std::vector<std::string> &forwarded_for)
{
    if (!in_ranges(trusted, peer))
        return std::string(peer);
    std::string client(peer);
    for (auto value = forwarded_for.rbegin(); value != forwarded_for.rend(); ++value) {
        std::string_view rest = *value;
        while (true) {
            size_t comma = rest.rfind(',');
            std::string_view entry = trimmed(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
            auto address = parse_address(entry);
            if (!address)
                return client;
            // Written the way the address reads, IPv4 without the mapping.
            char text[INET6_ADDRSTRLEN];
            if (is_mapped_v4(*address))
                inet_ntop(AF_INET, address->data() + 12, text, sizeof text);
            else
                inet_ntop(AF_INET6, address->data(), text, sizeof text);
            client = text;
            if (!in_ranges(trusted, client))
                return client;
            if (comma == std::string_view::npos)
                break;
            rest = rest.substr(0, comma);
        }
    }
    return client;
}

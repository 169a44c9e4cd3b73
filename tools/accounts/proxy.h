// The proxies a server trusts: which peers may say who the person is
// (--auth-header) and which client a request comes from (X-Forwarded-For).
// Any other peer's headers are the client's own words and prove nothing.
#ifndef LORVAN_ACCOUNTS_PROXY_H
#define LORVAN_ACCOUNTS_PROXY_H

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An address range: "192.0.2.7", "10.0.0.0/8", "::1", "fd00::/8". IPv4
// addresses are kept as IPv4-mapped IPv6, so "::ffff:10.1.2.3" from a
// server listening on "::" matches "10.0.0.0/8".
struct address_range {
    std::array<unsigned char, 16> address{};
    int prefix_bits = 128;
};

std::optional<address_range> parse_address_range(std::string_view text);
bool in_ranges(const std::vector<address_range> &ranges, std::string_view address);

// The client's address: the peer's own, unless the peer is trusted, when
// X-Forwarded-For (all its values, in order) is read from the right and the
// first address that is not a trusted proxy is the client. An entry that is
// not an address stops the walk at the last good one.
std::string client_address(const std::vector<address_range> &trusted, std::string_view peer,
                           const std::vector<std::string> &forwarded_for);

#endif

// Trusted proxies: address ranges and the client behind X-Forwarded-For.
#include "proxy.h"

#include <gtest/gtest.h>

namespace {

std::vector<address_range> ranges(std::initializer_list<const char *> texts)
{
    std::vector<address_range> out;
    for (const char *text : texts) {
        auto range = parse_address_range(text);
        EXPECT_TRUE(range) << text;
        if (range)
            out.push_back(*range);
    }
    return out;
}

TEST(proxy, AddressRanges)
{
    auto trusted = ranges({"127.0.0.2", "10.0.0.0/8", "192.168.4.0/22", "fd00::/8", "::1"});
    struct row {
        const char *address;
        bool in;
    } rows[] = {
        {"127.0.0.2", true},   {"127.0.0.3", false},  {"10.255.1.1", true},    {"11.0.0.1", false},
        {"192.168.7.255", true}, {"192.168.8.0", false}, {"::ffff:10.1.2.3", true}, {"fd12::1", true},
        {"fe80::1", false},    {"::1", true},         {"::2", false},          {"not an address", false},
        {"", false},
    };
    for (const row &r : rows)
        EXPECT_EQ(in_ranges(trusted, r.address), r.in) << r.address;
    for (const char *bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x", "::/129", "host.example", "10.0.0.0/8/1", ""})
        EXPECT_FALSE(parse_address_range(bad)) << bad;
    EXPECT_TRUE(in_ranges(ranges({"0.0.0.0/0"}), "203.0.113.9"));
}

TEST(proxy, TheClientIsReadFromTheRightPastTrustedProxiesOnly)
{
    auto trusted = ranges({"127.0.0.2", "10.0.0.0/8"});
    struct row {
        const char *peer;
        std::vector<std::string> forwarded;
        const char *client;
    } rows[] = {
        {"127.0.0.2", {"203.0.113.5"}, "203.0.113.5"},
        {"127.0.0.2", {}, "127.0.0.2"},
        // A client's own X-Forwarded-For is kept left of what the proxy adds.
        {"127.0.0.2", {"198.51.100.1, 203.0.113.5"}, "203.0.113.5"},
        {"127.0.0.2", {"198.51.100.1, 203.0.113.5, 10.1.1.1"}, "203.0.113.5"},
        {"127.0.0.2", {"198.51.100.1", "203.0.113.5 , 10.1.1.1"}, "203.0.113.5"},
        {"127.0.0.2", {"10.9.9.9, 10.1.1.1"}, "10.9.9.9"},
        {"127.0.0.2", {"garbage, 10.1.1.1"}, "10.1.1.1"},
        {"127.0.0.2", {"::ffff:203.0.113.5"}, "203.0.113.5"},
        // From an untrusted peer the header is the client's own claim.
        {"127.0.0.3", {"203.0.113.5"}, "127.0.0.3"},
    };
    for (const row &r : rows)
        EXPECT_EQ(client_address(trusted, r.peer, r.forwarded), r.client) << r.peer;
}

} // namespace

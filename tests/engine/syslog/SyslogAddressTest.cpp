/*
 * Checks how endpoint text, network text and peer addresses are parsed and matched. The parsers
 * return an optional-like result and describe a failure in an AddressProblem passed by the caller,
 * so the rejection tables compare both the empty result and the recorded reason. Parsed networks
 * go into an AllowList, which is then asked about peers given either as text or as a socket
 * address.
 */
#include "engine/syslog/SyslogAddress.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

using namespace vextrel::syslog;

TEST(SyslogEndpoint, ParsesPortAddressAndBracketedIPv6) {
    struct Case {
        const char *text;
        const char *host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"5514", "127.0.0.1", 5514},     {"0", "127.0.0.1", 0},
        {"0.0.0.0:514", "0.0.0.0", 514}, {"192.0.2.1:65535", "192.0.2.1", 65535},
        {"[::1]:5514", "::1", 5514},     {"[::]:514", "::", 514},
    };
    for (const Case& c : cases) {
        AddressProblem problem;
        const auto endpoint = parseEndpoint(c.text, Transport::Tcp, problem);
        // ASSERT rather than EXPECT, because the next lines dereference the result.
        ASSERT_TRUE(endpoint) << c.text;
        EXPECT_EQ(endpoint->host, c.host) << c.text;
        EXPECT_EQ(endpoint->port, c.port) << c.text;
        EXPECT_EQ(endpoint->transport, Transport::Tcp);
    }
    AddressProblem problem;
    // The host is stored without brackets, and text() puts them back for IPv6 so that the port
    // stays distinguishable.
    EXPECT_EQ(parseEndpoint("[::1]:5514", Transport::Udp, problem)->text(), "udp [::1]:5514");
    EXPECT_EQ(parseEndpoint("5514", Transport::Tcp, problem)->text(), "tcp 127.0.0.1:5514");
}

TEST(SyslogEndpoint, RejectsWhatIsNotAnAddressOrPortWithAReason) {
    struct Case {
        const char *text;
        AddressError error;
        const char *host;
    };
    // The host is reported only when the address part is at fault. "::1:514" is split at its last
    // colon, giving "::1" as the host to quote back, while port errors and "[::1]514" leave it
    // empty.
    const Case cases[] = {
        {"", AddressError::BadPort, ""},
        {"65536", AddressError::BadPort, ""},
        {"-1", AddressError::BadPort, ""},
        {"port", AddressError::BadPort, ""},
        {"10.0.0.1:", AddressError::BadPort, ""},
        {"5514 ", AddressError::BadPort, ""},
        {"localhost:514", AddressError::NotIpv4, "localhost"},
        {"1.2.3:514", AddressError::NotIpv4, "1.2.3"},
        {"::1:514", AddressError::Ipv6WithoutBrackets, "::1"},
        {"[::1]514", AddressError::BracketsWithoutPort, ""},
        {"[nope]:1", AddressError::NotIpv6, "nope"},
    };
    for (const Case& c : cases) {
        AddressProblem problem;
        EXPECT_FALSE(parseEndpoint(c.text, Transport::Udp, problem)) << c.text;
        EXPECT_EQ(problem.error, c.error) << c.text;
        EXPECT_EQ(problem.host, c.host) << c.text;
    }
}

TEST(SyslogAllowList, MatchesIPv4AndIPv6NetworksAndMappedPeers) {
    AllowList list;
    EXPECT_TRUE(list.allows("203.0.113.5")) << "an empty list allows everyone";
    for (const char *network : {"10.0.0.0/8", "192.168.1.7", "fd00::/8", "2001:db8::1/128"}) {
        AddressProblem problem;
        const auto parsed = parseNetwork(network, problem);
        ASSERT_TRUE(parsed) << network;
        list.add(*parsed);
    }
    struct Case {
        const char *peer;
        bool allowed;
    };
    const Case cases[] = {
        {"10.1.2.3", true},        {"11.0.0.1", false},        {"192.168.1.7", true},  {"192.168.1.8", false},
        {"::ffff:10.9.9.9", true}, {"::ffff:11.0.0.1", false}, {"fd12:3456::1", true}, {"fe80::1", false},
        {"2001:db8::1", true},     {"2001:db8::2", false},     {"::a00:1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(list.allows(c.peer), c.allowed) << c.peer;

    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.200.0.1", &v4.sin_addr);
    EXPECT_TRUE(list.allows(reinterpret_cast<const sockaddr *>(&v4)));
    // The mapped form must be unwrapped on the sockaddr path too, both for matching and for the
    // printed peer.
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "::ffff:172.16.0.1", &v6.sin6_addr);
    EXPECT_FALSE(list.allows(reinterpret_cast<const sockaddr *>(&v6)));
    EXPECT_EQ(peerText(reinterpret_cast<const sockaddr *>(&v6)), "172.16.0.1");
}

TEST(SyslogAllowList, PrefixZeroOfIPv4HoldsOnlyIPv4Peers) {
    AllowList list;
    AddressProblem problem;
    // A zero prefix compares no bits, so only the address family can keep the IPv6 peer out.
    list.add(*parseNetwork("0.0.0.0/0", problem));
    EXPECT_TRUE(list.allows("198.51.100.1"));
    EXPECT_FALSE(list.allows("2001:db8::1"));
}

TEST(SyslogAllowList, RejectsBadNetworksWithAReason) {
    struct Case {
        const char *text;
        AddressError error;
        unsigned maxPrefix;
    };
    // maxPrefix depends on the family of the address that was read, 32 or 128, and stays 0 when no
    // address was recognised.
    const Case cases[] = {
        {"", AddressError::NotANetwork, 0},         {"host.example", AddressError::NotANetwork, 0},
        {"[::1]", AddressError::NotANetwork, 0},    {"10.0.0.0/33", AddressError::BadPrefix, 32},
        {"10.0.0.0/", AddressError::BadPrefix, 32}, {"10.0.0.0/x", AddressError::BadPrefix, 32},
        {"::/129", AddressError::BadPrefix, 128},
    };
    for (const Case& c : cases) {
        AddressProblem problem;
        EXPECT_FALSE(parseNetwork(c.text, problem)) << c.text;
        EXPECT_EQ(problem.error, c.error) << c.text;
        EXPECT_EQ(problem.maxPrefix, c.maxPrefix) << c.text;
    }
}

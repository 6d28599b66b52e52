/*
 * Parses the listen addresses and source networks a user gives, and decides which peers may send.
 * Networks and peers are both brought to one 16-byte form, with IPv4 under the ::ffff:0:0/96
 * prefix, so a single bitwise prefix comparison answers for both families. Parsing takes numeric
 * addresses only and looks up no names; a failure returns nothing and leaves its reason in the
 * caller's AddressProblem, which success does not touch.
 */
#include "engine/syslog/SyslogAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace vextrel::syslog {

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::array<std::uint8_t, 16> mapped(const in_addr& v4) {
    std::array<std::uint8_t, 16> out{};
    std::memcpy(out.data(), kMappedPrefix.data(), kMappedPrefix.size());
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
}

std::array<std::uint8_t, 16> fromV6(const in6_addr& v6) {
    std::array<std::uint8_t, 16> out{};
    std::memcpy(out.data(), &v6, 16);
    return out;
}

bool isMapped(const std::array<std::uint8_t, 16>& address) {
    return std::memcmp(address.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
}

// Parses a numeric address; `v4` tells which family it was.
std::optional<std::array<std::uint8_t, 16>> parseAddress(const std::string& text, bool& v4) {
    in_addr a4{};
    in6_addr a6{};
    if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
        v4 = true;
        return mapped(a4);
    }
    if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
        v4 = false;
        return fromV6(a6);
    }
    return std::nullopt;
}

// The whole text must be the number. from_chars takes no sign or leading space for an unsigned,
// reports overflow through its error, and stops at the first other character, so "80x" fails
// because stop is not at the end.
std::optional<unsigned> parseNumber(std::string_view text, unsigned max) {
    unsigned value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end || value > max)
        return std::nullopt;
    return value;
}

} // namespace

// Only an IPv6 host holds a colon, and it needs the brackets to keep its own colons apart from the
// one before the port.
std::string Endpoint::text() const {
    const bool v6 = host.find(':') != std::string::npos;
    return std::string(transport == Transport::Udp ? "udp " : "tcp ") + (v6 ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

std::optional<Endpoint> parseEndpoint(std::string_view text, Transport transport, AddressProblem& problem) {
    Endpoint endpoint;
    endpoint.transport = transport;
    std::string_view portText = text;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            problem = {AddressError::BracketsWithoutPort, {}, 0};
            return std::nullopt;
        }
        // For "[::1]:514" close is 4: the host is the three characters from 1, and the port text
        // starts at 6, past "]:".
        endpoint.host = std::string(text.substr(1, close - 1));
        portText = text.substr(close + 2);
        in6_addr a6{};
        if (::inet_pton(AF_INET6, endpoint.host.c_str(), &a6) != 1) {
            problem = {AddressError::NotIpv6, endpoint.host, 0};
            return std::nullopt;
        }
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        // Splitting at the last colon leaves a colon in the host of an unbracketed IPv6 address:
        // "::1:514" gives "::1", which the next check reports as missing its brackets instead of
        // as bad IPv4.
        endpoint.host = std::string(text.substr(0, colon));
        portText = text.substr(colon + 1);
        in_addr a4{};
        if (endpoint.host.find(':') != std::string::npos) {
            problem = {AddressError::Ipv6WithoutBrackets, endpoint.host, 0};
            return std::nullopt;
        }
        if (::inet_pton(AF_INET, endpoint.host.c_str(), &a4) != 1) {
            problem = {AddressError::NotIpv4, endpoint.host, 0};
            return std::nullopt;
        }
    } else {
        endpoint.host = "127.0.0.1";
    }
    const std::optional<unsigned> port = parseNumber(portText, 65535);
    if (!port) {
        problem = {AddressError::BadPort, {}, 0};
        return std::nullopt;
    }
    endpoint.port = static_cast<std::uint16_t>(*port);
    return endpoint;
}

std::optional<Network> parseNetwork(std::string_view text, AddressProblem& problem) {
    const std::size_t slash = text.find('/');
    bool v4 = false;
    // Without a slash, substr takes the text to its end, and the prefix stays 128, which means
    // that one address in either family.
    const auto address = parseAddress(std::string(text.substr(0, slash)), v4);
    if (!address) {
        problem = {AddressError::NotANetwork, {}, 0};
        return std::nullopt;
    }
    Network network;
    network.address = *address;
    network.prefix = 128;
    if (slash != std::string_view::npos) {
        const std::optional<unsigned> prefix = parseNumber(text.substr(slash + 1), v4 ? 32 : 128);
        if (!prefix) {
            problem = {AddressError::BadPrefix, {}, v4 ? 32u : 128u};
            return std::nullopt;
        }
        network.prefix = v4 ? *prefix + 96 : *prefix;
    }
    return network;
}

bool AllowList::allows(const std::array<std::uint8_t, 16>& address) const {
    if (m_networks.empty())
        return true;
    for (const Network& network : m_networks) {
        // An IPv4 network never matches a native IPv6 peer through its low bits, and /0 of IPv4 is
        // ::ffff:0:0/96, which holds only IPv4 peers.
        unsigned bits = network.prefix;
        // Prefix 0 never enters the loop and so matches every address, IPv4 peers included.
        bool inside = true;
        for (std::size_t i = 0; i < 16 && bits > 0 && inside; ++i) {
            const unsigned take = bits >= 8 ? 8 : bits;
            const auto mask = static_cast<std::uint8_t>(0xff00u >> take);
            inside = (address[i] & mask) == (network.address[i] & mask);
            bits -= take;
        }
        if (inside)
            return true;
    }
    return false;
}

// An empty list answers before the peer is looked at; with networks set, a peer of another family
// than IPv4 or IPv6 is refused.
bool AllowList::allows(const sockaddr *peer) const {
    if (m_networks.empty())
        return true;
    if (peer->sa_family == AF_INET)
        return allows(mapped(reinterpret_cast<const sockaddr_in *>(peer)->sin_addr));
    if (peer->sa_family == AF_INET6)
        return allows(fromV6(reinterpret_cast<const sockaddr_in6 *>(peer)->sin6_addr));
    return false;
}

// Text that is no numeric address is refused even when the list is empty, unlike a peer from a
// socket.
bool AllowList::allows(std::string_view address) const {
    bool v4 = false;
    const auto parsed = parseAddress(std::string(address), v4);
    return parsed && allows(*parsed);
}

std::string peerText(const sockaddr *peer) {
    // Zeroed, so that a peer of any other family gives an empty string.
    char text[INET6_ADDRSTRLEN] = {};
    if (peer->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(peer)->sin_addr, text, sizeof text);
    } else if (peer->sa_family == AF_INET6) {
        const in6_addr& a6 = reinterpret_cast<const sockaddr_in6 *>(peer)->sin6_addr;
        const auto bytes = fromV6(a6);
        if (isMapped(bytes))
            ::inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
        else
            ::inet_ntop(AF_INET6, &a6, text, sizeof text);
    }
    return text;
}

} // namespace vextrel::syslog

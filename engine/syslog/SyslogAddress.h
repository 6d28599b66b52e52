#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace vextrel::syslog {

enum class Transport : std::uint8_t { Udp, Tcp };

// Where a listener listens. `host` is a numeric address, IPv6 without brackets.
struct Endpoint {
    Transport transport = Transport::Udp;
    std::string host;
    std::uint16_t port = 0;

    // "udp 127.0.0.1:5514", "tcp [::1]:5514"
    std::string text() const;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// What is wrong with an address or network the user gave; the window words it.
enum class AddressError : std::uint8_t {
    None,
    BracketsWithoutPort, // "[" not closed by "]:PORT"
    NotIpv6,             // what is in the brackets (`host`)
    Ipv6WithoutBrackets,
    NotIpv4, // `host`, a name for instance
    BadPort, // not a number from 0 to 65535
    NotANetwork,
    BadPrefix, // not a number from 0 to `maxPrefix`
};

struct AddressProblem {
    AddressError error = AddressError::None;
    std::string host;
    unsigned maxPrefix = 0;
};

// "[ADDR:]PORT": a bare port means the IPv4 loopback address only; any other address is given as a
// numeric IPv4 address or an IPv6 address in brackets ("0.0.0.0:514", "[::]:514"). Port 0 asks the
// system for a free port. On failure returns nothing and says what is wrong in `problem`.
std::optional<Endpoint> parseEndpoint(std::string_view text, Transport transport, AddressProblem& problem);

// A source network: an IPv4 or IPv6 address with an optional prefix length ("10.0.0.0/8", "::1",
// "fd00::/8"). IPv4 is held as an IPv4-mapped IPv6 address, so one comparison serves both.
struct Network {
    std::array<std::uint8_t, 16> address{};
    unsigned prefix = 128;
};

std::optional<Network> parseNetwork(std::string_view text, AddressProblem& problem);

// Which peers may send. Empty allows everyone; otherwise a peer must be inside one of the networks.
// An IPv4 peer that reaches a dual-stack IPv6 socket (::ffff:a.b.c.d) matches IPv4 networks.
class AllowList {
public:
    void add(const Network& network) { m_networks.push_back(network); }
    bool empty() const { return m_networks.empty(); }
    std::size_t size() const { return m_networks.size(); }

    bool allows(const sockaddr *peer) const;
    // A numeric address, for tests and for the dialog.
    bool allows(std::string_view address) const;

private:
    bool allows(const std::array<std::uint8_t, 16>& address) const;

    std::vector<Network> m_networks;
};

// The peer's address as text ("192.0.2.1", "2001:db8::1"); IPv4-mapped IPv6 addresses as IPv4.
std::string peerText(const sockaddr *peer);

} // namespace vextrel::syslog

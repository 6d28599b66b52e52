#pragma once

#include "engine/syslog/SyslogAddress.h"
#include "engine/transport/DescriptorReserve.h"
#include "engine/transport/EventSource.h"
#include "engine/transport/LogMessage.h"
#include "engine/transport/MessageSink.h"
#include "engine/transport/UnixSocket.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vextrel::syslog {

struct ListenOutcome {
    bool listening = false;
    int id = -1;       // names the listener for stop()
    int error = 0;     // why it failed: an errno value (EINVAL for a host that is not a numeric address)
    Endpoint endpoint; // with the port actually bound when listening
};

// What one listener has done, for the dialog's list. Bad input gets nothing but these counts.
struct ListenerInfo {
    int id = -1;
    Endpoint endpoint; // with the port actually bound
    std::uint64_t received = 0;
    std::uint64_t malformed = 0; // shown as raw bytes
    std::uint64_t cut = 0;
    // Peers sent away unheard: outside the allow-list, or arriving when no descriptor was left to take
    // them.
    std::uint64_t refused = 0;
    std::uint64_t lost = 0; // datagrams the kernel dropped (UDP)
    std::uint64_t closedForGarbage = 0;
    // TCP connections closed for sending nothing for kIdleTimeout, or to make room for a new peer.
    std::uint64_t closedIdle = 0;
    std::size_t connections = 0;
};

// Syslog listeners on UDP (RFC 5426) and TCP (RFC 6587). Like the Unix-socket Receiver it never blocks,
// plugs into an event loop through its descriptors and hands what it takes in to a sink, each message
// whole with its origin (the process id it names, its severity and structured data); unlike it, one call
// does a bounded slice of work (at most kMessagesPerTurn messages), so a flood from the network leaves the
// loop free for the window and for local senders. Frames already read but not yet handled are announced
// by hasPendingWork(), which no descriptor will signal: the loop calls handlePendingWork() on its next
// turn.
//
// A TCP listener keeps at most kMaxConnectionsPerListener connections; a new peer beyond them takes the
// place of the one that has been quiet longest, so that no number of senders that connect and go quiet
// (or vanish without closing) locks the others out. A connection that sends nothing for kIdleTimeout is
// closed: timeUntilDue() tells the loop when, and handleDueWork() closes it.
class SyslogReceiver final : public EventSource {
public:
    static constexpr std::size_t kMessagesPerTurn = 512;
    static constexpr std::size_t kMaxConnectionsPerListener = 256;
    static constexpr std::chrono::seconds kIdleTimeout{60};

    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Hands each message to `sink`, which must outlive the receiver.
    explicit SyslogReceiver(MessageSink& sink, WatchChanged watchChanged = {});
    ~SyslogReceiver() override;
    SyslogReceiver(const SyslogReceiver&) = delete;
    SyslogReceiver& operator=(const SyslogReceiver&) = delete;

    ListenOutcome listen(const Endpoint& endpoint);
    // Closes the listener and, for TCP, its connections. False when there is no such listener.
    bool stop(int id);
    void stopAll();

    // Where the quiet of a connection is measured; a test sets a clock it moves itself. Set before
    // listening.
    void setClock(Clock clock) { m_now = std::move(clock); }

    // Applies to peers from now on; TCP connections already accepted stay.
    void setAllowList(AllowList allowList) { m_allowList = std::move(allowList); }
    const AllowList& allowList() const { return m_allowList; }

    // One slice of work for a descriptor reported readable. Unknown descriptors are ignored.
    void handleReadable(int fd) override;
    bool hasPendingWork() const override { return !m_pending.empty(); }
    void handlePendingWork() override;
    // Until the quietest TCP connection reaches kIdleTimeout; none without connections.
    std::optional<std::chrono::milliseconds> timeUntilDue() const override;
    // Closes the connections that have been quiet for kIdleTimeout.
    void handleDueWork() override;

    std::vector<ListenerInfo> listeners() const;
    std::vector<int> watchedDescriptors() const override;

private:
    struct Listener;
    struct Connection;

    void readDatagrams(Listener& listener);
    void acceptConnections(Listener& listener);
    void serveConnection(Connection& connection, std::size_t& budget);
    void closeConnection(int fd);
    bool closeQuietest(const Listener *listener);
    void deliver(Listener& listener, std::string_view bytes, std::string_view peer, bool cut,
                 std::size_t fullSize);
    void reportLost(Listener& listener);
    void handOn(LogMessage entry);
    void watch(int fd, bool on);

    MessageSink& m_sink;
    Clock m_now = &std::chrono::steady_clock::now;
    AllowList m_allowList;
    int m_nextId = 1;
    std::unordered_map<int, std::unique_ptr<Listener>> m_listeners;     // by descriptor
    std::unordered_map<int, std::unique_ptr<Connection>> m_connections; // by descriptor
    std::unordered_set<int> m_pending; // connections holding whole frames not yet handled
    std::vector<char> m_readBuffer;
    DescriptorReserve m_reserve;
};

} // namespace vextrel::syslog

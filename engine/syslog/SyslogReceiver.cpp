/*
 * Takes in syslog datagrams and TCP streams on non-blocking sockets and turns each message into a
 * log entry for the sink. The event loop reports a readable descriptor, which is looked up first
 * among the listeners and then among the connections; a UDP listener reads datagrams, a TCP
 * listener accepts peers, and a connection feeds its framer and takes frames out of it. These
 * paths meet in deliver(), which counts the message and passes it on. The sink may call back into
 * the receiver and stop a listener or close a connection, so the reading loops look their object
 * up again after each delivery before they go on with it.
 */
#include "engine/syslog/SyslogReceiver.h"

#include "engine/syslog/SyslogFraming.h"
#include "engine/syslog/SyslogMessage.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>

namespace vextrel::syslog {

namespace {

// Bounds one call to acceptConnections(), with refused peers and failed tries counted too; peers
// beyond it stay in the kernel's backlog until the next call.
constexpr int kAcceptsPerTurn = 64;
constexpr std::size_t kReadChunk = 64 * 1024;
// Asked for, not promised: the kernel caps it at net.core.rmem_max. A larger queue rides out bursts.
constexpr int kUdpReceiveBuffer = 4 * 1024 * 1024;
// Severity of the entry that reports lost datagrams: warning.
constexpr std::uint8_t kWarning = 4;

// Room for an address of either family together with the length bind() needs for it, which differs
// between IPv4 and IPv6.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// Accepts numeric addresses alone, so no name lookup can block the loop. The text is tried as IPv4
// and then as IPv6, and the first form that parses settles the family; false means it is neither.
bool toSocketAddress(const Endpoint& endpoint, SocketAddress& address) {
    auto *v4 = reinterpret_cast<sockaddr_in *>(&address.storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address.storage);
    if (::inet_pton(AF_INET, endpoint.host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(endpoint.port);
        address.length = sizeof(sockaddr_in);
        return true;
    }
    if (::inet_pton(AF_INET6, endpoint.host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(endpoint.port);
        address.length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// Asks the kernel for the port, because binding to port 0 makes it choose a free one. Gives 0 when
// the question fails.
std::uint16_t boundPort(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0)
        return 0;
    if (storage.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(&storage)->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6 *>(&storage)->sin6_port);
}

} // namespace

// A listening socket and its counts. Connections point to it, so it is held by unique_ptr in the
// map and keeps its address when the map grows.
struct SyslogReceiver::Listener {
    unixsocket::Fd fd;
    ListenerInfo info;
    std::uint32_t kernelDrops = 0; // the last SO_RXQ_OVFL count seen
    // Drops noticed but not yet reported; reportLost() moves them to info.lost, which therefore
    // lags behind while the queue is still being drained.
    std::uint64_t lostUnreported = 0;
};

// One accepted TCP peer. The framer keeps a partial frame from one read to the next, so each
// connection needs its own.
struct SyslogReceiver::Connection {
    unixsocket::Fd fd;
    Listener *listener = nullptr; // stop() closes a listener's connections before the listener goes
    std::string peer;
    TcpFramer framer;
    std::chrono::steady_clock::time_point lastBytes; // when accepted, or when bytes last came
};

SyslogReceiver::SyslogReceiver(MessageSink& sink, WatchChanged watchChanged) : m_sink(sink) {
    setWatchChanged(std::move(watchChanged));
}

// Goes through stop() instead of leaving the maps to their destructors, so that the loop is told
// to unwatch each descriptor before it is closed.
SyslogReceiver::~SyslogReceiver() {
    stopAll();
}

void SyslogReceiver::watch(int fd, bool on) {
    watchChanged(fd, on);
}

// Opens, binds and registers one socket. Nothing is stored or watched until every step that can
// fail has succeeded, so a failure leaves the receiver as it was and the local Fd gives the socket
// back.
ListenOutcome SyslogReceiver::listen(const Endpoint& endpoint) {
    SocketAddress address;
    if (!toSocketAddress(endpoint, address))
        return {false, -1, EINVAL, endpoint};
    const bool udp = endpoint.transport == Transport::Udp;
    unixsocket::Fd socket(::socket(address.storage.ss_family,
                                   (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket)
        return {false, -1, errno, endpoint};
    const int fd = socket.get();
    const int on = 1;
    if (udp) {
        ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kUdpReceiveBuffer, sizeof kUdpReceiveBuffer);
    } else {
        // A restarted listener may take its port back while old connections linger in TIME_WAIT.
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    // errno is read into the result before `socket` goes out of scope, so closing the socket
    // cannot overwrite the reason.
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address.storage), address.length) != 0 ||
        (!udp && ::listen(fd, SOMAXCONN) != 0)) {
        return {false, -1, errno, endpoint};
    }
    auto listener = std::make_unique<Listener>();
    listener->fd = std::move(socket);
    listener->info.id = m_nextId++;
    listener->info.endpoint = endpoint;
    listener->info.endpoint.port = boundPort(fd);
    // The id and endpoint are copied out here because the next step moves the listener into the
    // map and leaves this pointer null.
    const int id = listener->info.id;
    const Endpoint bound = listener->info.endpoint;
    m_listeners.emplace(fd, std::move(listener));
    watch(fd, true);
    return {true, id, 0, bound};
}

// The map is keyed by descriptor, so the id is searched for. Ids are not handed out again within a
// receiver's count, so an old id does not hit a newer listener that got the same descriptor.
bool SyslogReceiver::stop(int id) {
    for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
        if (it->second->info.id != id)
            continue;
        Listener *listener = it->second.get();
        // Collected first, since closeConnection() erases from m_connections and would invalidate
        // the iterator of a loop over it.
        std::vector<int> connections;
        for (const auto& [fd, connection] : m_connections)
            if (connection->listener == listener)
                connections.push_back(fd);
        for (const int fd : connections)
            closeConnection(fd);
        // Unwatched while the descriptor is still open; the erase then destroys the listener, and
        // a closed number may be reused by the system at once.
        watch(listener->fd.get(), false);
        m_listeners.erase(it);
        return true;
    }
    return false;
}

void SyslogReceiver::stopAll() {
    // stop() erases from m_listeners, so the ids are gathered before the first call.
    std::vector<int> ids;
    for (const auto& [fd, listener] : m_listeners)
        ids.push_back(listener->info.id);
    for (const int id : ids)
        stop(id);
}

void SyslogReceiver::handleReadable(int fd) {
    if (const auto listener = m_listeners.find(fd); listener != m_listeners.end()) {
        if (listener->second->info.endpoint.transport == Transport::Udp)
            readDatagrams(*listener->second);
        else
            acceptConnections(*listener->second);
        return;
    }
    if (const auto connection = m_connections.find(fd); connection != m_connections.end()) {
        std::size_t budget = kMessagesPerTurn;
        serveConnection(*connection->second, budget);
    }
}

void SyslogReceiver::handlePendingWork() {
    // A copy, because serving a connection adds to and removes from m_pending. A descriptor whose
    // connection was closed by an earlier delivery in this loop is no longer found and is passed
    // over.
    const std::vector<int> pending(m_pending.begin(), m_pending.end());
    for (const int fd : pending) {
        if (const auto connection = m_connections.find(fd); connection != m_connections.end()) {
            std::size_t budget = kMessagesPerTurn;
            serveConnection(*connection->second, budget);
        }
    }
}

// Counts first and hands on last: the sink may stop this listener, after which `listener` must not
// be touched. An entry without a severity counts as malformed. `received` includes the malformed
// and the cut ones.
void SyslogReceiver::deliver(Listener& listener, std::string_view bytes, std::string_view peer, bool cut,
                             std::size_t fullSize) {
    LogMessage entry = toLogMessage(bytes, peer, cut, fullSize);
    ++listener.info.received;
    if (!entry.severity)
        ++listener.info.malformed;
    if (cut)
        ++listener.info.cut;
    handOn(std::move(entry));
}

void SyslogReceiver::handOn(LogMessage entry) {
    // The view points into `entry`, which lives until this call returns, so the sink can use the
    // text only during takeMessages().
    const std::string_view text = entry.text;
    // Moves the structured data alone.
    m_sink.takeMessages(std::move(entry).origin(), {.texts = std::span(&text, 1)});
}

// Reads until the queue is empty or the turn's budget is spent. Refused datagrams use up the
// budget as well, so a flood from peers outside the allow-list cannot hold the loop either.
void SyslogReceiver::readDatagrams(Listener& listener) {
    m_readBuffer.resize(kMaxMessageBytes + 1);
    const int fd = listener.fd.get();
    for (std::size_t i = 0; i < kMessagesPerTurn; ++i) {
        sockaddr_storage peer{};
        iovec part{m_readBuffer.data(), m_readBuffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))];
        msghdr header{};
        header.msg_name = &peer;
        header.msg_namelen = sizeof peer;
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        // MSG_TRUNC: the datagram's real size, also when it is longer than the buffer.
        const ssize_t got = ::recvmsg(fd, &header, MSG_TRUNC);
        if (got < 0) {
            // Caught up with the queue: the moment to say how many the kernel dropped meanwhile, once.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                reportLost(listener);
            return;
        }
        // Read before the allow-list check, as a datagram from a refused peer carries the drop
        // count too.
        for (cmsghdr *c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                std::uint32_t drops = 0;
                // Copied out bytewise, since CMSG_DATA need not be aligned for a 32-bit load.
                std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
                // A running count of the socket's drops, wrapping at 2^32.
                listener.lostUnreported += static_cast<std::uint32_t>(drops - listener.kernelDrops);
                // Kept as the base of the next difference. With 4294967290 stored and 5 read, the
                // unsigned subtraction gives 11 new drops across the wrap.
                listener.kernelDrops = drops;
            }
        }
        const auto *from = reinterpret_cast<const sockaddr *>(&peer);
        if (!m_allowList.allows(from)) {
            ++listener.info.refused;
            continue;
        }
        const auto size = static_cast<std::size_t>(got);
        // `size` is the datagram's full length, not what was stored: 65536 bytes are kept whole,
        // 65537 are cut to 65536.
        const bool cut = size > kMaxMessageBytes;
        deliver(listener, std::string_view(m_readBuffer.data(), cut ? kMaxMessageBytes : size),
                peerText(from), cut, size);
        // The sink may have run an event loop that stopped this listener.
        const auto still = m_listeners.find(fd);
        // The descriptor number may already belong to a new listener, so the object's address is
        // compared as well; `listener` itself is not read, as it may be gone.
        if (still == m_listeners.end() || still->second.get() != &listener)
            return;
    }
}

// Clears the pending count and updates the total before handing the entry on, because the sink may
// re-enter the receiver or stop this listener. The entry is not counted as received.
void SyslogReceiver::reportLost(Listener& listener) {
    if (listener.lostUnreported == 0)
        return;
    const std::uint64_t lost = listener.lostUnreported;
    listener.lostUnreported = 0;
    listener.info.lost += lost;
    LogMessage entry;
    const Endpoint& endpoint = listener.info.endpoint;
    // An IPv6 host is bracketed to set its colons apart from the port's: "::1" with port 514
    // becomes "[::1]:514".
    const bool v6 = endpoint.host.find(':') != std::string::npos;
    entry.text = (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port) +
                 " vextrel: " + std::to_string(lost) +
                 " syslog messages lost: the UDP receive queue was full";
    entry.severity = kWarning;
    // Not `= "-"`: with that, GCC 12 warns wrongly in a Release build of a copy that may overlap
    // (-Wrestrict).
    entry.structuredData.assign(1, '-');
    handOn(std::move(entry));
}

void SyslogReceiver::acceptConnections(Listener& listener) {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        unixsocket::Fd accepted(::accept4(listener.fd.get(), reinterpret_cast<sockaddr *>(&peer), &length,
                                          SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!accepted) {
            // The callback offers to free a descriptor by closing the quietest connection of any
            // listener, not just this one. True means accepting is worth another try.
            if (m_reserve.afterAcceptFailed(
                    listener.fd.get(), errno, [this] { return closeQuietest(nullptr); },
                    listener.info.refused))
                continue;
            return;
        }
        const auto *from = reinterpret_cast<const sockaddr *>(&peer);
        // Decided before a byte is read.
        if (!m_allowList.allows(from)) {
            // Leaving this round closes the accepted socket through its Fd.
            ++listener.info.refused;
            continue;
        }
        // Room is made before the newcomer is added, so it cannot be picked itself: 256
        // connections drop to 255 and come back to 256.
        if (listener.info.connections >= kMaxConnectionsPerListener)
            closeQuietest(&listener);
        const int fd = accepted.get();
        auto connection = std::make_unique<Connection>();
        connection->fd = std::move(accepted);
        connection->listener = &listener;
        connection->peer = peerText(from);
        // The idle time starts at accepting, so a peer that never sends a byte is closed as well.
        connection->lastBytes = m_now();
        m_connections.emplace(fd, std::move(connection));
        ++listener.info.connections;
        watch(fd, true);
    }
}

// Handles the frames already read, up to the budget, and reads once more only when none is left, so the
// buffer never holds more than one read beyond a partial frame.
void SyslogReceiver::serveConnection(Connection& connection, std::size_t& budget) {
    const int fd = connection.fd.get();
    bool readOnce = false;
    for (;;) {
        while (budget > 0) {
            TcpFramer::Frame frame;
            const TcpFramer::Status status = connection.framer.next(frame);
            if (status == TcpFramer::Status::NeedMore)
                break;
            // The connection is given up as a whole, along with whatever its framer still holds.
            if (status == TcpFramer::Status::Garbage) {
                ++connection.listener->info.closedForGarbage;
                closeConnection(fd);
                return;
            }
            --budget;
            deliver(*connection.listener, frame.bytes, connection.peer, frame.cut, frame.fullSize);
            // Guards against the sink having closed this connection, or a new one having taken
            // over its descriptor number.
            const auto still = m_connections.find(fd);
            if (still == m_connections.end() || still->second.get() != &connection)
                return;
        }
        // Marked even if the last frame just used up the budget and none is left; the next turn
        // then finds no frame, clears the mark and reads. While marked, the connection is exempt
        // from the idle timeout.
        if (budget == 0) {
            m_pending.insert(fd);
            return;
        }
        m_pending.erase(fd);
        if (readOnce)
            return;
        // Grows only: readDatagrams() uses the same buffer at one byte more, and shrinking it here
        // would make it refill that byte each time.
        m_readBuffer.resize(std::max(m_readBuffer.size(), kReadChunk));
        const ssize_t got = ::read(fd, m_readBuffer.data(), kReadChunk);
        // Nothing to read now, or a signal came in between: the connection stays open for the next
        // turn.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (got <= 0) {
            // A sender that closes after its last line may leave out that line's LF.
            TcpFramer::Frame last;
            if (got == 0 && budget > 0 && connection.framer.takeUnterminated(last))
                deliver(*connection.listener, last.bytes, connection.peer, false, last.fullSize);
            closeConnection(fd);
            return;
        }
        readOnce = true;
        // Bytes count as activity even when they do not complete a frame.
        connection.lastBytes = m_now();
        connection.framer.feed(std::string_view(m_readBuffer.data(), static_cast<std::size_t>(got)));
    }
}

// Destroys the Connection, so a caller holding a reference must not use it afterwards. The
// listener's count is lowered while the pointer to it can still be reached, and unwatching comes
// before the close. An unknown descriptor is ignored.
void SyslogReceiver::closeConnection(int fd) {
    const auto found = m_connections.find(fd);
    if (found == m_connections.end())
        return;
    --found->second->listener->info.connections;
    watch(fd, false);
    m_pending.erase(fd);
    m_connections.erase(found); // closes the descriptor
}

// Closes the connection (of `listener`, or of any when null) that has been quiet longest, preferring one
// without whole frames waiting to be handled: those would be lost. False when there is none.
bool SyslogReceiver::closeQuietest(const Listener *listener) {
    const Connection *quietest = nullptr;
    bool quietestPending = true;
    for (const auto& [fd, connection] : m_connections) {
        if (listener != nullptr && connection->listener != listener)
            continue;
        const bool pending = m_pending.contains(fd);
        // Whether frames are waiting outweighs the quiet time: a connection quiet for 5 s with
        // none waiting goes before one quiet for 50 s that has some. Among equals the oldest
        // lastBytes wins.
        if (quietest == nullptr || (quietestPending && !pending) ||
            (pending == quietestPending && connection->lastBytes < quietest->lastBytes)) {
            quietest = connection.get();
            quietestPending = pending;
        }
    }
    if (quietest == nullptr)
        return false;
    // Counted before closing, which frees the object `quietest` points to.
    ++quietest->listener->info.closedIdle;
    closeConnection(quietest->fd.get());
    return true;
}

// Connections with pending frames are left out, as in handleDueWork(), so the result is also empty
// when all of them are pending. It is zero or negative when a connection is already overdue.
std::optional<std::chrono::milliseconds> SyslogReceiver::timeUntilDue() const {
    std::optional<std::chrono::steady_clock::time_point> quietest;
    for (const auto& [fd, connection] : m_connections)
        if (!m_pending.contains(fd) && (!quietest || connection->lastBytes < *quietest))
            quietest = connection->lastBytes;
    if (!quietest)
        return std::nullopt;
    // Rounded up: a loop that wakes a little early would find nothing due and wait again at once.
    return std::chrono::ceil<std::chrono::milliseconds>(*quietest + kIdleTimeout - m_now());
}

void SyslogReceiver::handleDueWork() {
    const auto now = m_now();
    // Gathered first because closing erases from the map being walked.
    std::vector<int> quiet;
    for (const auto& [fd, connection] : m_connections)
        if (!m_pending.contains(fd) && now - connection->lastBytes >= kIdleTimeout)
            quiet.push_back(fd);
    for (const int fd : quiet) {
        ++m_connections.at(fd)->listener->info.closedIdle;
        closeConnection(fd);
    }
}

std::vector<ListenerInfo> SyslogReceiver::listeners() const {
    std::vector<ListenerInfo> out;
    for (const auto& [fd, listener] : m_listeners)
        out.push_back(listener->info);
    // The map has no useful order; ids grow with each listen(), so this lists the listeners in the
    // order they were started.
    std::sort(out.begin(), out.end(),
              [](const ListenerInfo& a, const ListenerInfo& b) { return a.id < b.id; });
    return out;
}

std::vector<int> SyslogReceiver::watchedDescriptors() const {
    std::vector<int> fds;
    for (const auto& [fd, listener] : m_listeners)
        fds.push_back(fd);
    for (const auto& [fd, connection] : m_connections)
        fds.push_back(fd);
    return fds;
}

} // namespace vextrel::syslog

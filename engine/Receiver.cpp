#include "engine/Receiver.h"

#include "engine/UnixSocket.h"
#include "sender/VexLinkWire.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <poll.h>

namespace vextrel {

namespace {

// A connection's text buffer grows as bytes arrive rather than to the declared length at once, so a
// peer that declares a long text and stalls holds only what it sent; it shrinks back after long texts.
constexpr std::size_t kTextChunk = 64 * 1024;
// Connections accepted per turn of the listening socket, so a burst of connects does not hold up the
// connections that already wait with frames.
constexpr int kAcceptsPerTurn = 64;

std::string errorText(int error) {
    return std::strerror(error);
}

} // namespace

struct Receiver::Connection {
    int fd = -1;
    std::uint32_t processId = 0; // as the kernel reported it for the peer
    std::uint64_t lastUse = 0;   // Receiver::m_lastUse when accepted or when its last frame was handled
    std::array<unsigned char, VEXLINK_HEADER_SIZE> header{};
    std::size_t headerHave = 0;
    std::uint32_t textLength = 0;
    std::size_t textHave = 0;
    std::string text;
};

Receiver::Receiver(Handler handler, WatchChanged watchChanged)
    : m_handler(std::move(handler)), m_watchChanged(std::move(watchChanged)),
      m_userId(unixsocket::effectiveUserId()) {}

Receiver::~Receiver() {
    for (auto& [fd, connection] : m_connections) {
        if (m_watchChanged)
            m_watchChanged(fd, false);
        unixsocket::closeDescriptor(fd);
    }
    m_connections.clear();
    if (m_listenFd >= 0) {
        if (m_watchChanged)
            m_watchChanged(m_listenFd, false);
        unixsocket::closeDescriptor(m_listenFd);
    }
    unixsocket::closeDescriptor(m_spareFd);
    // Another logger may have taken the name over after we were started (it removed our file when it
    // thought us gone); its file must stay.
    if (m_ownsSocketFile) {
        const auto identity = unixsocket::fileIdentity(m_socketPath);
        if (identity && *identity == unixsocket::FileIdentity{m_socketDevice, m_socketInode})
            unixsocket::removeFile(m_socketPath);
    }
}

ListenResult Receiver::start() {
    std::string path;
    if (const int error = unixsocket::defaultSocketPath(path); error != 0) {
        m_socketPath = path;
        return listening(ListenStatus::Failed, "Cannot receive messages: the folder " + path +
                                                   " cannot hold the socket \"" VEXLINK_SOCKET_NAME "\" (" +
                                                   errorText(error) + ")");
    }
    return start(path);
}

ListenResult Receiver::start(const std::string& socketPath) {
    if (m_listenFd >= 0)
        return listening(ListenStatus::Listening, "Receiving messages on " + m_socketPath);
    m_socketPath = socketPath;
    // Two rounds: the second follows the removal of a stale socket file.
    for (int round = 0; round < 2; ++round) {
        int error = 0;
        const int fd = unixsocket::listenAt(socketPath, error);
        if (fd >= 0) {
            m_listenFd = fd;
            m_spareFd = unixsocket::openSpareDescriptor();
            if (const auto identity = unixsocket::fileIdentity(socketPath)) {
                m_socketDevice = identity->device;
                m_socketInode = identity->inode;
                m_ownsSocketFile = true;
            }
            if (m_watchChanged)
                m_watchChanged(fd, true);
            return listening(ListenStatus::Listening, "Receiving messages on " + socketPath);
        }
        if (error != EADDRINUSE)
            return listening(ListenStatus::Failed,
                             "Cannot receive messages on " + socketPath + ": " + errorText(error));
        switch (unixsocket::probe(socketPath, error)) {
        case unixsocket::Probe::Live:
            return listening(ListenStatus::NameTaken, "Another Vextrel is already receiving on " +
                                                          socketPath + "; this one receives nothing");
        case unixsocket::Probe::Stale:
            // Left behind by a logger that crashed; anything other than a socket is not ours to remove.
            if (!unixsocket::isSocketFile(socketPath))
                return listening(ListenStatus::Failed, "Cannot receive messages on " + socketPath +
                                                           ": a file that is not a socket is in the way");
            unixsocket::removeFile(socketPath);
            break;
        case unixsocket::Probe::Absent:
            break;
        case unixsocket::Probe::Error:
            return listening(ListenStatus::Failed,
                             "Cannot receive messages on " + socketPath + ": " + errorText(error));
        }
    }
    return listening(ListenStatus::Failed,
                     "Cannot receive messages on " + socketPath + ": " + errorText(EADDRINUSE));
}

ListenResult Receiver::listening(ListenStatus status, std::string text) {
    return ListenResult{status, std::move(text), m_socketPath};
}

void Receiver::handleReadable(int fd) {
    if (fd < 0)
        return;
    if (fd == m_listenFd) {
        acceptWaiting();
        return;
    }
    const auto found = m_connections.find(fd);
    if (found != m_connections.end())
        readFrom(*found->second);
}

void Receiver::acceptWaiting() {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        unixsocket::Peer peer;
        const int accepted = unixsocket::acceptPeer(m_listenFd, peer);
        // Out of descriptors, accept fails whether or not a peer waits. A waiting one, left pending,
        // would keep the listening socket readable, the loop spinning and its sender waiting, until
        // some descriptor came free.
        if (accepted < 0 && (errno == EMFILE || errno == ENFILE)) {
            if (!unixsocket::hasPendingPeer(m_listenFd))
                return;
            if (dropIdlestConnection())
                continue;
            turnAwayWaitingPeers();
            return;
        }
        if (accepted <= 0)
            return;
        // Decided before a byte is read: only our own user's programs may put text in our log.
        if (peer.userId != m_userId) {
            unixsocket::closeDescriptor(peer.fd);
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = peer.fd;
        connection->processId = peer.processId;
        connection->lastUse = ++m_lastUse;
        m_connections.emplace(peer.fd, std::move(connection));
        if (m_watchChanged)
            m_watchChanged(peer.fd, true);
    }
}

// Makes room for a new peer by closing the connection that has waited longest for its next frame: its
// sender finds it closed on its next message and connects again. Connections in the middle of a frame, or
// with bytes waiting unread, are left alone; only a frame written in the instant between that check and
// the close is lost, and its sender returns as when no logger runs.
bool Receiver::dropIdlestConnection() {
    const Connection *idlest = nullptr;
    for (const auto& [fd, connection] : m_connections) {
        if (connection->headerHave == 0 && (idlest == nullptr || connection->lastUse < idlest->lastUse) &&
            !unixsocket::hasUnreadBytes(fd))
            idlest = connection.get();
    }
    if (idlest == nullptr)
        return false;
    drop(idlest->fd);
    return true;
}

// With every connection busy, the waiting peers are accepted on the spare descriptor and closed at once;
// their senders go on as when no logger runs.
void Receiver::turnAwayWaitingPeers() {
    if (m_spareFd < 0)
        return;
    unixsocket::closeDescriptor(m_spareFd);
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        unixsocket::Peer peer;
        if (unixsocket::acceptPeer(m_listenFd, peer) <= 0)
            break;
        unixsocket::closeDescriptor(peer.fd);
    }
    m_spareFd = unixsocket::openSpareDescriptor();
}

// At most one read of the header and one of the text per call: the frames that follow stay in the
// kernel until the next turn, so one busy peer cannot keep the others waiting, and nothing past the
// current frame is read before that frame is answered.
void Receiver::readFrom(Connection& connection) {
    const int fd = connection.fd;
    if (connection.headerHave < connection.header.size()) {
        const ssize_t got = unixsocket::readSome(fd, connection.header.data() + connection.headerHave,
                                                 connection.header.size() - connection.headerHave);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (got <= 0) {
            drop(fd);
            return;
        }
        connection.headerHave += static_cast<std::size_t>(got);
        if (connection.headerHave < connection.header.size())
            return;
        if (!vexlink_header_acceptable(connection.header.data())) {
            drop(fd);
            return;
        }
        connection.textLength = vexlink_get_u32le(connection.header.data() + VEXLINK_OFFSET_LENGTH);
        connection.textHave = 0;
    }
    if (connection.textHave < connection.textLength) {
        const std::size_t wanted = std::min<std::size_t>(
            connection.textLength, std::max(connection.textHave * 2, connection.textHave + kTextChunk));
        if (connection.text.size() < wanted)
            connection.text.resize(wanted);
        const ssize_t got = unixsocket::readSome(fd, connection.text.data() + connection.textHave,
                                                 wanted - connection.textHave);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (got <= 0) {
            drop(fd);
            return;
        }
        connection.textHave += static_cast<std::size_t>(got);
        if (connection.textHave < connection.textLength)
            return;
    }

    // The frame's own process id is ignored: anyone can write any number there.
    const LogMessage message =
        decodeLogMessage(connection.processId, connection.text.data(), connection.textLength);
    connection.headerHave = 0;
    connection.textLength = 0;
    connection.textHave = 0;
    connection.lastUse = ++m_lastUse;
    if (connection.text.size() > kTextChunk)
        std::string().swap(connection.text);

    Connection *const handled = &connection;
    try {
        m_handler(message);
    } catch (...) {
        drop(fd);
        throw;
    }
    // The handler may have run an event loop that dropped this connection; answer only if it is still here.
    const auto found = m_connections.find(fd);
    if (found == m_connections.end() || found->second.get() != handled)
        return;
    unsigned char reply[VEXLINK_REPLY_SIZE];
    vexlink_put_u32le(reply, VEXLINK_REPLY_HANDLED);
    // A peer that lets its replies pile up until the socket is full is not waited for.
    if (!unixsocket::writeWithoutWaiting(fd, reply, sizeof reply))
        drop(fd);
}

void Receiver::drop(int fd) {
    const auto found = m_connections.find(fd);
    if (found == m_connections.end())
        return;
    if (m_watchChanged)
        m_watchChanged(fd, false);
    unixsocket::closeDescriptor(fd);
    m_connections.erase(found);
}

int Receiver::pollOnce(int timeoutMs) {
    std::vector<pollfd> fds;
    fds.reserve(m_connections.size() + 1);
    for (const int fd : watchedDescriptors())
        fds.push_back(pollfd{fd, POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    if (ready <= 0)
        return 0;
    int handled = 0;
    for (const pollfd& entry : fds) {
        if (entry.revents != 0) {
            handleReadable(entry.fd);
            ++handled;
        }
    }
    return handled;
}

std::vector<int> Receiver::watchedDescriptors() const {
    std::vector<int> fds;
    fds.reserve(m_connections.size() + 1);
    if (m_listenFd >= 0)
        fds.push_back(m_listenFd);
    for (const auto& [fd, connection] : m_connections)
        fds.push_back(fd);
    return fds;
}

} // namespace vextrel

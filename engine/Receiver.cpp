#include "engine/Receiver.h"

#include "engine/UnixSocket.h"
#include "sender/VexLinkWire.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <poll.h>

namespace vextrel {

namespace {

// A connection's text buffer grows as bytes arrive rather than to the declared length at once, so a
// peer that declares a long text and stalls holds only what it sent; it shrinks back after long texts.
constexpr std::size_t kTextChunk = 64 * 1024;
// Connections accepted per turn of the listening socket, so a burst of connects does not hold up the
// connections that already wait with frames.
constexpr int kAcceptsPerTurn = 64;

} // namespace

struct Receiver::Connection {
    unixsocket::Fd fd;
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
    for (auto& [fd, connection] : m_connections)
        if (m_watchChanged)
            m_watchChanged(fd, false);
    m_connections.clear();
    if (m_listenFd && m_watchChanged)
        m_watchChanged(m_listenFd.get(), false);
    m_listenFd.reset();
    // Another logger may have taken the name over after we were started (it removed our file when it
    // thought us gone); its file must stay.
    if (m_socketFile) {
        const auto identity = unixsocket::fileIdentity(m_socketPath);
        if (identity && *identity == *m_socketFile)
            (void)unixsocket::removeFile(m_socketPath);
    }
}

ListenResult Receiver::start() {
    auto path = unixsocket::defaultSocketPath();
    if (!path) {
        m_socketPath = *path;
        return result(ListenStatus::FolderRefused, path.error());
    }
    return start(*path);
}

ListenResult Receiver::start(const std::string& socketPath) {
    if (m_listenFd)
        return result(ListenStatus::Listening);
    m_socketPath = socketPath;
    // Two rounds: the second follows the removal of a stale socket file.
    for (int round = 0; round < 2; ++round) {
        auto listening = unixsocket::listenAt(socketPath);
        if (listening) {
            m_listenFd = std::move(*listening);
            if (auto spare = unixsocket::openSpareDescriptor())
                m_spareFd = std::move(*spare);
            if (const auto identity = unixsocket::fileIdentity(socketPath))
                m_socketFile = *identity;
            if (m_watchChanged)
                m_watchChanged(m_listenFd.get(), true);
            return result(ListenStatus::Listening);
        }
        if (listening.error() != EADDRINUSE)
            return result(ListenStatus::Failed, listening.error());
        const auto probed = unixsocket::probe(socketPath);
        if (!probed)
            return result(ListenStatus::Failed, probed.error());
        switch (*probed) {
        case unixsocket::Probe::Live:
            return result(ListenStatus::NameTaken);
        case unixsocket::Probe::Stale:
            // Left behind by a logger that crashed; anything other than a socket is not ours to remove.
            if (!unixsocket::isSocketFile(socketPath))
                return result(ListenStatus::NotASocket);
            (void)unixsocket::removeFile(socketPath);
            break;
        case unixsocket::Probe::Absent:
            break;
        }
    }
    return result(ListenStatus::Failed, EADDRINUSE);
}

ListenResult Receiver::result(ListenStatus status, int error) const {
    return ListenResult{status, error, m_socketPath};
}

void Receiver::handleReadable(int fd) {
    if (fd < 0)
        return;
    if (fd == m_listenFd.get()) {
        acceptWaiting();
        return;
    }
    const auto found = m_connections.find(fd);
    if (found != m_connections.end())
        readFrom(*found->second);
}

void Receiver::acceptWaiting() {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        auto accepted = unixsocket::acceptPeer(m_listenFd.get());
        // Out of descriptors, accept fails whether or not a peer waits. A waiting one, left pending,
        // would keep the listening socket readable, the loop spinning and its sender waiting, until
        // some descriptor came free.
        if (accepted.error() == EMFILE || accepted.error() == ENFILE) {
            if (!unixsocket::hasPendingPeer(m_listenFd.get()))
                return;
            if (dropIdlestConnection())
                continue;
            turnAwayWaitingPeers();
            return;
        }
        if (!accepted)
            return;
        unixsocket::Peer& peer = *accepted;
        // Decided before a byte is read: only our own user's programs may put text in our log.
        if (peer.userId != m_userId)
            continue;
        const int fd = peer.fd.get();
        auto connection = std::make_unique<Connection>();
        connection->fd = std::move(peer.fd);
        connection->processId = peer.processId;
        connection->lastUse = ++m_lastUse;
        m_connections.emplace(fd, std::move(connection));
        if (m_watchChanged)
            m_watchChanged(fd, true);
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
    drop(idlest->fd.get());
    return true;
}

// With every connection busy, the waiting peers are accepted on the spare descriptor and closed at once;
// their senders go on as when no logger runs.
void Receiver::turnAwayWaitingPeers() {
    if (!m_spareFd)
        return;
    m_spareFd.reset();
    for (int i = 0; i < kAcceptsPerTurn; ++i)
        if (!unixsocket::acceptPeer(m_listenFd.get()))
            break;
    if (auto spare = unixsocket::openSpareDescriptor())
        m_spareFd = std::move(*spare);
}

// At most one read of the header and one of the text per call: the frames that follow stay in the
// kernel until the next turn, so one busy peer cannot keep the others waiting, and nothing past the
// current frame is read before that frame is answered.
void Receiver::readFrom(Connection& connection) {
    const int fd = connection.fd.get();
    if (connection.headerHave < connection.header.size()) {
        const auto got = unixsocket::readSome(fd, connection.header.data() + connection.headerHave,
                                              connection.header.size() - connection.headerHave);
        if (got.error() == EAGAIN)
            return;
        if (!got || *got == 0) {
            drop(fd);
            return;
        }
        connection.headerHave += *got;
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
        const auto got = unixsocket::readSome(fd, connection.text.data() + connection.textHave,
                                              wanted - connection.textHave);
        if (got.error() == EAGAIN)
            return;
        if (!got || *got == 0) {
            drop(fd);
            return;
        }
        connection.textHave += *got;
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
    if (m_listenFd)
        fds.push_back(m_listenFd.get());
    for (const auto& [fd, connection] : m_connections)
        fds.push_back(fd);
    return fds;
}

} // namespace vextrel

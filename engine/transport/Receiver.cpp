#include "engine/transport/Receiver.h"

#include "engine/transport/MessageFields.h"
#include "sender/VexLinkWire.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <poll.h>
#include <utility>

namespace vextrel {

namespace {

// Bytes read from a connection at once, into a buffer on the stack: thousands of short frames per read.
constexpr std::size_t kReadChunk = 64 * 1024;
// Reads of one connection per step, so a long frame arrives quickly without holding the loop.
constexpr int kReadsPerTurn = 4;
// Connections accepted per turn of the listening socket, so a burst of connects does not hold up the
// connections that already wait with frames.
constexpr int kAcceptsPerTurn = 64;
// Replies gathered at most while a connection's frames wait put aside.
constexpr std::size_t kRepliesPerWrite = 4096;

} // namespace

// What one step of a connection may do: kFramesPerTurn frames, and no more than kTurnTime, so that a
// sender waiting behind a flood (and the paint of what it showed) waits one short step. The clock is
// read every few frames only, and after each run of frames handed on.
class Receiver::Budget {
public:
    explicit Budget(const Clock& now) : m_now(now), m_start(now()) {}

    bool spent() const { return m_frames >= kFramesPerTurn || m_timeUp; }
    std::size_t framesLeft() const {
        return m_timeUp ? 0 : static_cast<std::size_t>(kFramesPerTurn - m_frames);
    }
    void count(std::size_t frames) {
        m_frames += static_cast<int>(frames);
        if (m_frames >= m_nextCheck) {
            m_timeUp = m_now() - m_start >= kTurnTime;
            m_nextCheck = m_frames + kFramesPerCheck;
        }
    }

private:
    static constexpr int kFramesPerCheck = 16;
    const Clock& m_now;
    std::chrono::steady_clock::time_point m_start;
    int m_frames = 0;
    int m_nextCheck = kFramesPerCheck;
    bool m_timeUp = false;
};

struct Receiver::Connection {
    unixsocket::Fd fd;
    std::uint32_t processId = 0; // as the kernel reported it for the peer
    std::uint64_t serial = 0;    // this connection among all this receiver accepted, from 1
    std::uint64_t lastUse = 0;   // when accepted or when its last frame was handled
    std::uint64_t lastBytes = 0; // when bytes last arrived
    // The frame in progress, when it did not arrive whole in one read.
    std::array<unsigned char, VEXLINK_HEADER_SIZE> header{};
    std::size_t headerHave = 0;
    std::uint32_t textLength = 0;
    std::size_t textHave = 0;
    std::vector<std::string> textPieces;
    // Bytes read but not handled in the step that read them (its budget was spent), from unreadAt on.
    std::string unread;
    std::size_t unreadAt = 0;
    bool listedPending = false;
    std::size_t repliesOwed = 0;

    bool midFrame() const { return headerHave > 0; }
};

// The fields of a run are parsed into room that keeps its texts' memory from run to run. A sink may run
// the receiving end again while it holds a run, so each depth of that has room of its own.
class Receiver::FieldsRoom {
public:
    explicit FieldsRoom(Receiver& receiver) : m_receiver(receiver) {
        if (m_receiver.m_fieldsRooms.size() <= m_receiver.m_fieldsDepth)
            m_receiver.m_fieldsRooms.push_back(std::make_unique<RunFields>());
        m_room = m_receiver.m_fieldsRooms[m_receiver.m_fieldsDepth++].get();
    }
    ~FieldsRoom() { --m_receiver.m_fieldsDepth; }
    FieldsRoom(const FieldsRoom&) = delete;
    FieldsRoom& operator=(const FieldsRoom&) = delete;

    MessageFields& operator[](std::size_t frame) const { return (*m_room)[frame]; }

private:
    Receiver& m_receiver;
    RunFields *m_room;
};

Receiver::Receiver(MessageSink& sink, WatchChanged watchChanged)
    : m_sink(&sink), m_userId(unixsocket::effectiveUserId()) {
    setWatchChanged(std::move(watchChanged));
}

Receiver::~Receiver() {
    for (auto& [fd, connection] : m_connections)
        watchChanged(fd, false);
    m_connections.clear();
    if (m_listenFd)
        watchChanged(m_listenFd.get(), false);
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
            if (const auto identity = unixsocket::fileIdentity(socketPath))
                m_socketFile = *identity;
            watchChanged(m_listenFd.get(), true);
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
    // A connection with work put aside gets its next step from handlePendingWork(), not a second one in
    // the same turn of the loop.
    const auto found = m_connections.find(fd);
    if (found != m_connections.end() && !found->second->listedPending)
        serve(*found->second);
}

// A turn of the loop costs as much as handling hundreds of frames: one turn of pending work goes on for
// up to kPendingTurnTime, serving the connections in turn one step each, and between the steps those
// whose bytes came meanwhile, so a sender behind a flood waits one step, not one turn of the loop.
void Receiver::handlePendingWork() {
    if (m_midMessage) {
        // One step of the long frame is this turn's work; the others' frames wait behind it.
        continueLongFrame();
        return;
    }
    const auto start = m_now();
    for (;;) {
        std::vector<int> pending;
        pending.swap(m_pending);
        for (std::size_t i = 0; i < pending.size(); ++i) {
            const auto found = m_connections.find(pending[i]);
            if (found == m_connections.end())
                continue;
            found->second->listedPending = false;
            try {
                serve(*found->second);
            } catch (...) {
                // The handler threw (its connection is gone); the others keep their turn.
                m_pending.insert(m_pending.end(), pending.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                 pending.end());
                throw;
            }
        }
        if (m_pending.empty() || m_midMessage || m_now() - start >= kPendingTurnTime)
            return;
        serveReadyConnections();
    }
}

// One step for each connection with fresh bytes that has nothing put aside (those get theirs from the
// pending list).
void Receiver::serveReadyConnections() {
    std::vector<pollfd> fds;
    fds.reserve(m_connections.size());
    for (const auto& [fd, connection] : m_connections)
        if (!connection->listedPending)
            fds.push_back(pollfd{fd, POLLIN, 0});
    if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0)
        return;
    for (const pollfd& entry : fds) {
        if (entry.revents == 0 || m_midMessage)
            continue;
        const auto found = m_connections.find(entry.fd);
        if (found != m_connections.end() && !found->second->listedPending)
            serve(*found->second);
    }
}

void Receiver::acceptWaiting() {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        auto accepted = unixsocket::acceptPeer(m_listenFd.get());
        if (!accepted) {
            std::uint64_t turnedAway = 0;
            if (m_reserve.afterAcceptFailed(
                    m_listenFd.get(), accepted.error(),
                    [this] { return dropIdlestConnection() || dropLongestStalledConnection(); }, turnedAway))
                continue;
            return;
        }
        unixsocket::Peer& peer = *accepted;
        // Decided before a byte is read: only our own user's programs may put text in our log.
        if (peer.userId != m_userId)
            continue;
        const int fd = peer.fd.get();
        auto connection = std::make_unique<Connection>();
        connection->fd = std::move(peer.fd);
        connection->processId = peer.processId;
        connection->serial = ++m_serials;
        connection->lastUse = connection->lastBytes = ++m_clock;
        m_connections.emplace(fd, std::move(connection));
        watchChanged(fd, true);
    }
}

// Makes room for a new peer by closing the connection that has waited longest for its next frame: its
// sender finds it closed on its next message and connects again. Connections in the middle of a frame, or
// with bytes waiting unread, are left alone; only a frame written in the instant between that check and
// the close is lost, and its sender returns as when no logger runs.
bool Receiver::dropIdlestConnection() {
    const Connection *idlest = nullptr;
    for (const auto& [fd, connection] : m_connections) {
        if (!connection->midFrame() && connection->unread.empty() && fd != m_midMessageFd &&
            (idlest == nullptr || connection->lastUse < idlest->lastUse) && !unixsocket::hasUnreadBytes(fd))
            idlest = connection.get();
    }
    if (idlest == nullptr)
        return false;
    drop(idlest->fd.get());
    return true;
}

// Next, the connection whose frame has stalled longest half-sent: it holds a descriptor and memory for a
// frame that may never be finished, while complete frames of live senders wait. Its sender finds the
// connection closed when it writes on.
bool Receiver::dropLongestStalledConnection() {
    const Connection *stalled = nullptr;
    for (const auto& [fd, connection] : m_connections) {
        if (connection->midFrame() && connection->unread.empty() &&
            (stalled == nullptr || connection->lastBytes < stalled->lastBytes) &&
            !unixsocket::hasUnreadBytes(fd))
            stalled = connection.get();
    }
    if (stalled == nullptr)
        return false;
    drop(stalled->fd.get());
    return true;
}

// One step for one connection: first the bytes put aside by the last step, then fresh ones from the
// kernel, until kFramesPerTurn frames are handled or nothing more waits. The replies of the step go out
// together at its end, in the order of their frames.
void Receiver::serve(Connection& connection) {
    const int fd = connection.fd.get();
    if (m_midMessage) {
        // Nothing is read or handled behind a long frame; bytes already read keep their place.
        if (!connection.unread.empty() && !connection.listedPending) {
            connection.listedPending = true;
            m_pending.push_back(fd);
        }
        return;
    }
    Budget budget(m_now);
    bool alive = true;
    if (!connection.unread.empty()) {
        std::string unread = std::move(connection.unread);
        connection.unread.clear();
        std::size_t used = connection.unreadAt;
        connection.unreadAt = 0;
        alive = consume(connection, unread.data(), unread.size(), used, budget);
        if (alive && used < unread.size()) {
            connection.unread = std::move(unread);
            connection.unreadAt = used;
        } else if (unread.capacity() > m_spareRoom.capacity()) {
            unread.clear();
            m_spareRoom = std::move(unread);
        }
    }
    std::array<char, kReadChunk> buffer;
    for (int reads = 0;
         alive && connection.unread.empty() && !budget.spent() && !m_midMessage && reads < kReadsPerTurn;
         ++reads) {
        const auto got = unixsocket::readSome(fd, buffer.data(), buffer.size());
        if (got.error() == EAGAIN)
            break;
        if (!got || *got == 0) {
            // The peer is gone, or has shut down its side: nobody reads the replies it is owed.
            drop(fd);
            return;
        }
        connection.lastBytes = ++m_clock;
        std::size_t used = 0;
        alive = consume(connection, buffer.data(), *got, used, budget);
        if (alive && used < *got) {
            if (connection.unread.capacity() < m_spareRoom.capacity())
                connection.unread.swap(m_spareRoom);
            connection.unread.assign(buffer.data() + used, *got - used);
            connection.unreadAt = 0;
        }
        if (*got < buffer.size())
            break;
    }
    if (!alive)
        return;
    // While the connection has frames put aside, its replies gather over several steps: one write for
    // many (a system call costs as much as handling dozens of frames), still far inside any sender's
    // window. They all go out once nothing is put aside.
    // Those of the frames before a long one go out before it is in.
    if (connection.repliesOwed > 0 &&
        (connection.unread.empty() || connection.repliesOwed >= kRepliesPerWrite || m_midMessage) &&
        !writeReplies(connection))
        return;
    if (!connection.unread.empty() && !connection.listedPending) {
        connection.listedPending = true;
        m_pending.push_back(fd);
    }
}

// Takes frames out of `size` bytes while the budget lasts: whole frames straight from the buffer, the
// start of a longer one into the connection. `used` says how far it got. False when the connection was
// dropped meanwhile (a refused header, or by the handler).
bool Receiver::consume(Connection& connection, const char *data, std::size_t size, std::size_t& used,
                       Budget& budget) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    while (used < size && !budget.spent() && !m_midMessage) {
        if (!connection.midFrame() && size - used >= VEXLINK_HEADER_SIZE) {
            // A run of whole frames goes to the sink in one call, with fields or without; the texts
            // stay where they are.
            std::array<std::string_view, kRunFrames> run;
            std::array<const MessageFields *, kRunFrames> runFields;
            const FieldsRoom fieldsRoom(*this);
            const std::size_t room = std::min(run.size(), budget.framesLeft());
            std::size_t frames = 0;
            std::size_t withFields = 0;
            bool refused = false;
            while (frames < room && size - used >= VEXLINK_HEADER_SIZE) {
                if (!vexlink_header_acceptable(bytes + used)) {
                    refused = true;
                    break;
                }
                const std::uint32_t length = vexlink_get_u32le(bytes + used + VEXLINK_OFFSET_LENGTH);
                if (size - used - VEXLINK_HEADER_SIZE < length)
                    break;
                const bool flagged =
                    (vexlink_get_u32le(bytes + used + VEXLINK_OFFSET_DATA) & VEXLINK_DATA_FIELDS) != 0;
                // The frame's own process id is ignored: anyone can write any number there.
                const char *text = data + used + VEXLINK_HEADER_SIZE;
                used += VEXLINK_HEADER_SIZE + length;
                // The text ends at its first zero byte; the fields, when the frame says so, follow it.
                const void *zero = std::memchr(text, '\0', length);
                const std::size_t textLength =
                    zero ? static_cast<std::size_t>(static_cast<const char *>(zero) - text) : length;
                const MessageFields *fields = nullptr;
                if (flagged && zero) {
                    MessageFields& parsed = fieldsRoom[frames];
                    if (parseMessageFields(std::string_view(text + textLength + 1, length - textLength - 1),
                                           parsed)) {
                        fields = &parsed;
                        ++withFields;
                    }
                }
                runFields[frames] = fields;
                run[frames++] = std::string_view(text, textLength);
            }
            if (frames > 0) {
                budget.count(frames);
                MessageBatch batch{std::span(run.data(), frames), {}};
                if (withFields > 0)
                    batch.fields = std::span(runFields.data(), frames);
                if (!handleFrames(connection, batch))
                    return false;
                continue;
            }
            if (refused) {
                drop(connection.fd.get());
                return false;
            }
        }
        if (connection.headerHave < VEXLINK_HEADER_SIZE) {
            const std::size_t take = std::min(VEXLINK_HEADER_SIZE - connection.headerHave, size - used);
            std::memcpy(connection.header.data() + connection.headerHave, bytes + used, take);
            connection.headerHave += take;
            used += take;
            if (connection.headerHave < VEXLINK_HEADER_SIZE)
                return true;
            if (!vexlink_header_acceptable(connection.header.data())) {
                drop(connection.fd.get());
                return false;
            }
            connection.textLength = vexlink_get_u32le(connection.header.data() + VEXLINK_OFFSET_LENGTH);
            connection.textHave = 0;
        }
        const std::size_t take =
            std::min<std::size_t>(connection.textLength - connection.textHave, size - used);
        if (!storeText(connection, data + used, take))
            return false;
        used += take;
        if (connection.textHave < connection.textLength)
            return true;

        budget.count(1);
        if (!handleLongFrame(connection))
            return false;
    }
    return true;
}

// Keeps `size` more bytes of the frame in progress. When memory runs short, the connection stalled
// longest in the middle of a frame is closed first (it may be this one) and the bytes are tried once
// more. False when this connection was dropped.
bool Receiver::storeText(Connection& connection, const char *data, std::size_t size) {
    const int fd = connection.fd.get();
    while (size > 0) {
        try {
            if (connection.textPieces.empty() || connection.textPieces.back().size() == kTextPiece) {
                std::string piece;
                piece.reserve(std::min(kTextPiece, connection.textLength - connection.textHave));
                connection.textPieces.push_back(std::move(piece));
            }
        } catch (const std::bad_alloc&) {
            if (!dropLongestStalledConnection() || !isAlive(fd, &connection))
                drop(fd);
            if (!isAlive(fd, &connection))
                return false;
            continue;
        }
        std::string& piece = connection.textPieces.back();
        const std::size_t take = std::min(size, piece.capacity() - piece.size());
        piece.append(data, take);
        connection.textHave += take;
        data += take;
        size -= take;
    }
    return true;
}

// Hands a run of frames to the sink and owes the peer a reply for each. False when the connection is
// gone afterwards: the sink may have run an event loop that dropped it. An exception from the sink drops
// the connection and goes on to the caller.
bool Receiver::handleFrames(Connection& connection, const MessageBatch& batch) {
    const int fd = connection.fd.get();
    connection.lastUse = ++m_clock;
    const std::uint64_t drops = m_drops;
    try {
        EntryOrigin origin(connection.processId);
        origin.connection = connection.serial;
        m_sink->takeMessages(origin, batch);
    } catch (...) {
        drop(fd);
        throw;
    }
    if (m_drops != drops && !isAlive(fd, &connection))
        return false;
    connection.repliesOwed += batch.size();
    return true;
}

// The frame kept in pieces opens a message in the sink, which takes its first slice at once: a text of
// one slice is in before the loop turns. The rest follows a slice per turn (continueLongFrame), and its
// reply once it is closed.
bool Receiver::handleLongFrame(Connection& connection) {
    const int fd = connection.fd.get();
    const std::uint32_t length = connection.textLength;
    EntryOrigin origin(connection.processId);
    origin.connection = connection.serial;
    if (vexlink_get_u32le(connection.header.data() + VEXLINK_OFFSET_DATA) & VEXLINK_DATA_FIELDS)
        origin.fields = fieldsAfterText(connection.textPieces);
    m_longPieces = std::move(connection.textPieces);
    connection.textPieces.clear();
    connection.headerHave = 0;
    connection.textLength = 0;
    connection.textHave = 0;
    connection.lastUse = ++m_clock;
    // Set before the sink is called: an event loop run inside it hands nothing else on meanwhile.
    m_midMessage = true;
    m_midMessageFd = fd;
    try {
        if (m_sink->openMessage(origin, length)) {
            if (extendLongFrame()) {
                m_sink->closeMessage();
                endLongFrame();
            }
        } else {
            endLongFrame();
        }
    } catch (...) {
        endLongFrame();
        m_midMessageFd = -1;
        drop(fd);
        throw;
    }
    const bool alive = isAlive(fd, &connection);
    if (!m_midMessage) {
        m_midMessageFd = -1;
        if (alive)
            ++connection.repliesOwed;
    }
    return alive;
}

// The fields of a frame kept in pieces: what follows the first zero byte, which is no more than the
// fields may take in a frame that is well made.
std::optional<MessageFields> Receiver::fieldsAfterText(const std::vector<std::string>& pieces) {
    std::string records;
    bool found = false;
    for (const std::string& piece : pieces) {
        std::string_view rest(piece);
        if (!found) {
            const std::size_t zero = rest.find('\0');
            if (zero == std::string_view::npos)
                continue;
            found = true;
            rest.remove_prefix(zero + 1);
        }
        if (records.size() + rest.size() > VEXLINK_MAX_FIELDS_BYTES)
            return std::nullopt;
        records.append(rest);
    }
    return found ? parseMessageFields(records) : std::nullopt;
}

// Hands the sink up to kSliceBytes more of the open frame's text, giving each piece back once it is
// handed on, so the text is never held twice over. The text ends at its first zero byte; what follows is
// not handed on. True when all of it is handed on.
bool Receiver::extendLongFrame() {
    std::size_t room = kSliceBytes;
    while (m_longPiece < m_longPieces.size() && room > 0) {
        std::string& piece = m_longPieces[m_longPiece];
        std::string_view slice = std::string_view(piece).substr(m_longOffset, room);
        const void *zero = std::memchr(slice.data(), '\0', slice.size());
        if (zero)
            slice = slice.substr(0, static_cast<std::size_t>(static_cast<const char *>(zero) - slice.data()));
        if (!slice.empty())
            m_sink->extendMessage(slice);
        if (zero)
            return true;
        room -= slice.size();
        m_longOffset += slice.size();
        if (m_longOffset == piece.size()) {
            std::string().swap(piece);
            ++m_longPiece;
            m_longOffset = 0;
        }
    }
    return m_longPiece == m_longPieces.size();
}

void Receiver::endLongFrame() {
    m_midMessage = false;
    std::vector<std::string>().swap(m_longPieces);
    m_longPiece = 0;
    m_longOffset = 0;
}

// One slice of the long frame in progress; once it is closed, its reply goes out and the frames behind
// it are taken up again.
void Receiver::continueLongFrame() {
    try {
        if (!extendLongFrame())
            return;
        m_sink->closeMessage();
    } catch (...) {
        endLongFrame();
        if (m_midMessageFd >= 0)
            drop(m_midMessageFd);
        m_midMessageFd = -1;
        throw;
    }
    endLongFrame();
    const int fd = std::exchange(m_midMessageFd, -1);
    const auto found = m_connections.find(fd);
    if (found == m_connections.end())
        return;
    Connection& connection = *found->second;
    ++connection.repliesOwed;
    if (!writeReplies(connection))
        return;
    if (!connection.unread.empty() && !connection.listedPending) {
        connection.listedPending = true;
        m_pending.push_back(fd);
    }
}

// Writes the replies owed, u32 0 each, in one call. A peer that lets its replies pile up until the socket
// is full is not waited for: false when it was dropped for that.
bool Receiver::writeReplies(Connection& connection) {
    const std::size_t size = connection.repliesOwed * VEXLINK_REPLY_SIZE;
    if (m_replies.size() < size)
        m_replies.resize(size, '\0');
    connection.repliesOwed = 0;
    if (!unixsocket::writeWithoutWaiting(connection.fd.get(), m_replies.data(), size)) {
        drop(connection.fd.get());
        return false;
    }
    return true;
}

bool Receiver::isAlive(int fd, const Connection *connection) const {
    const auto found = m_connections.find(fd);
    return found != m_connections.end() && found->second.get() == connection;
}

void Receiver::drop(int fd) {
    const auto found = m_connections.find(fd);
    if (found == m_connections.end())
        return;
    if (fd == m_midMessageFd)
        m_midMessageFd = -1; // the long frame goes on into the log; nobody waits for its reply
    watchChanged(fd, false);
    m_connections.erase(found);
    ++m_drops;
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

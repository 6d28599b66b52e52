#pragma once

#include "engine/transport/DescriptorReserve.h"
#include "engine/transport/EventSource.h"
#include "engine/transport/MessageSink.h"
#include "engine/transport/UnixSocket.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vextrel {

enum class ListenStatus {
    Listening,     // this logger receives on `path`
    NameTaken,     // a live logger answers on `path`; this one keeps running without receiving
    FolderRefused, // the runtime folder `path` may not hold the socket (`error`: ENOTDIR, EPERM...)
    NotASocket,    // a file that is not a socket has the name `path`; it is left alone
    Failed,        // the socket could not be made at `path`; `error` says why
};

// How start() went, as codes: the window puts them into words.
struct ListenResult {
    ListenStatus status = ListenStatus::Failed;
    int error = 0;    // errno value for FolderRefused and Failed
    std::string path; // the socket path, or the refused folder
};

// The logger's end of the wire in VexLinkWire.h. It owns the listening socket and the connections and
// hands every complete frame, decoded, to the sink on the caller's thread: the frames of one connection
// in the order they were sent (those that came whole in one read as a run, in one call), each answered
// once the sink has handled it, in order.
// It never blocks, and one step of a connection is short (kFramesPerTurn frames, kTurnTime): what a
// flooding peer sent beyond that waits as pending work (EventSource), so the loop goes on to paint and to
// serve the other peers in between.
//
// A frame that arrived over several reads is kept in pieces until it is whole; then it goes to the sink
// as a message opened, extended with kSliceBytes of its text per turn of pending work, and closed. Until
// it is closed, no frame of any connection is handed on: they wait, read or unread, and follow in the
// usual order. Its reply goes out when it is closed.
class Receiver : public EventSource {
public:
    // What one step of one connection handles at most: so many frames, and frames for so long.
    static constexpr int kFramesPerTurn = 1024;
    static constexpr std::chrono::microseconds kTurnTime{20};
    // What one turn of pending work (handlePendingWork) takes at most: steps of every connection in turn.
    static constexpr std::chrono::microseconds kPendingTurnTime{1000};
    // A frame that does not arrive in one read is kept in pieces of this size, allocated as its bytes
    // come: a peer that declares a long text and stalls holds what it sent and at most one piece more.
    static constexpr std::size_t kTextPiece = 64 * 1024;
    // Bytes of a long frame's text handed to the sink per turn at most, so that the window paints and
    // serves input between the slices of a text of megabytes.
    static constexpr std::size_t kSliceBytes = 256 * 1024;

    // Where steps and turns read the time. A test sets a clock that moves with the frames handled, so
    // that a turn ends after the same frames on any machine.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Hands each frame to `sink`, which must outlive the receiver.
    explicit Receiver(MessageSink& sink, WatchChanged watchChanged = {});
    ~Receiver()
        override; // closes everything and removes the socket file if it is still the one this end made
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Takes the address of the wire's address rule (creating the fallback folder when needed).
    ListenResult start();
    // Takes an explicit socket path, as tests and benchmarks do; no folder rule is applied.
    ListenResult start(const std::string& socketPath);

    // Accepts waiting connections on the listening socket, or reads what a connection sent and handles
    // up to kFramesPerTurn of its frames, replying to each.
    void handleReadable(int fd) override;
    bool hasPendingWork() const override { return m_midMessage || !m_pending.empty(); }
    void handlePendingWork() override;

    // Set before the first step.
    void setClock(Clock clock) { m_now = std::move(clock); }

    std::vector<int> watchedDescriptors() const override;
    bool isListening() const { return static_cast<bool>(m_listenFd); }
    std::size_t connectionCount() const { return m_connections.size(); }

private:
    struct Connection;
    class Budget;
    class FieldsRoom;
    // Whole frames of one read handed to the sink in one call at most: a sink composes them together.
    static constexpr std::size_t kRunFrames = 64;
    using RunFields = std::array<MessageFields, kRunFrames>;

    ListenResult result(ListenStatus status, int error = 0) const;
    void acceptWaiting();
    bool dropIdlestConnection();
    bool dropLongestStalledConnection();
    void serve(Connection& connection);
    void serveReadyConnections();
    bool consume(Connection& connection, const char *data, std::size_t size, std::size_t& used,
                 Budget& budget);
    bool storeText(Connection& connection, const char *data, std::size_t size);
    static std::optional<MessageFields> fieldsAfterText(const std::vector<std::string>& pieces);
    bool handleFrames(Connection& connection, const MessageBatch& batch);
    bool handleLongFrame(Connection& connection);
    bool extendLongFrame();
    void continueLongFrame();
    void endLongFrame();
    bool writeReplies(Connection& connection);
    bool isAlive(int fd, const Connection *connection) const;
    void drop(int fd);

    Clock m_now = &std::chrono::steady_clock::now;
    std::uint64_t m_serials = 0; // connections accepted so far
    MessageSink *m_sink;
    bool m_midMessage = false; // a long frame is open in the sink
    int m_midMessageFd = -1;   // whose connection is owed its reply; -1 when it has gone since
    // The text of the open long frame not yet handed on, from m_longPieces[m_longPiece] at m_longOffset.
    std::vector<std::string> m_longPieces;
    std::size_t m_longPiece = 0;
    std::size_t m_longOffset = 0;
    std::string m_replies; // zero bytes, as many as replies went out at once
    unixsocket::Fd m_listenFd;
    std::string m_socketPath;
    std::optional<unixsocket::FileIdentity> m_socketFile; // the file this end made, to remove at the end
    std::uint32_t m_userId;
    DescriptorReserve m_reserve;
    std::uint64_t m_clock = 0; // stamps connections: accepted, a frame handled, bytes arrived
    std::unordered_map<int, std::unique_ptr<Connection>> m_connections;
    std::uint64_t m_drops = 0;  // connections dropped so far: unchanged means none went meanwhile
    std::vector<int> m_pending; // connections holding bytes read but not yet handled
    // The room of bytes put aside, kept once they are handled for the next ones: a flooding sender
    // leaves some after every step, and fresh room each time is fresh pages to fault in.
    std::string m_spareRoom;
    std::vector<std::unique_ptr<RunFields>> m_fieldsRooms; // one per depth of runs being handed on
    std::size_t m_fieldsDepth = 0;
};

} // namespace vextrel

#pragma once

#include "engine/LogMessage.h"
#include "engine/UnixSocket.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
// hands every complete frame, decoded, to the handler on the caller's thread, one at a time, in the order
// the frames complete. It never blocks: it plugs into any event loop through its descriptors, telling the
// loop when a descriptor starts or stops needing a readability watch; the loop calls handleReadable(fd).
class Receiver {
public:
    using Handler = std::function<void(const LogMessage&)>;
    // (fd, true): watch fd for readability from now on; (fd, false): stop watching it, it is about to be
    // closed. Called from start(), handleReadable() and the destructor, so a watcher for the descriptor
    // that is being handled must be deleted later, not inside the call.
    using WatchChanged = std::function<void(int fd, bool watch)>;

    explicit Receiver(Handler handler, WatchChanged watchChanged = {});
    ~Receiver(); // closes everything and removes the socket file if it is still the one this end made
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Takes the address of the wire's address rule (creating the fallback folder when needed).
    ListenResult start();
    // Takes an explicit socket path, as tests and benchmarks do; no folder rule is applied.
    ListenResult start(const std::string& socketPath);

    // Does one step of work for a descriptor that poll (or the toolkit) reported readable: accepts
    // waiting connections on the listening socket, or reads at most one frame from a connection and, once
    // the frame is whole, calls the handler and replies. Unknown descriptors are ignored.
    void handleReadable(int fd);

    // Waits up to timeoutMs for readable descriptors and handles each once. Returns how many were handled.
    int pollOnce(int timeoutMs);

    std::vector<int> watchedDescriptors() const;
    bool isListening() const { return static_cast<bool>(m_listenFd); }
    std::size_t connectionCount() const { return m_connections.size(); }

private:
    struct Connection;

    ListenResult result(ListenStatus status, int error = 0) const;
    void acceptWaiting();
    bool dropIdlestConnection();
    void turnAwayWaitingPeers();
    void readFrom(Connection& connection);
    void drop(int fd);

    Handler m_handler;
    WatchChanged m_watchChanged;
    unixsocket::Fd m_listenFd;
    std::string m_socketPath;
    std::optional<unixsocket::FileIdentity> m_socketFile; // the file this end made, to remove at the end
    std::uint32_t m_userId;
    unixsocket::Fd m_spareFd;    // freed for a moment to turn peers away when descriptors run out
    std::uint64_t m_lastUse = 0; // stamps connections when accepted and when a frame of theirs is handled
    std::unordered_map<int, std::unique_ptr<Connection>> m_connections;
};

} // namespace vextrel

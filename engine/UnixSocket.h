#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

// The POSIX calls of the receiving end: Unix-domain sockets, peer credentials and the socket file.
// Everything here retries EINTR and reports failures as errno values; nothing throws.
namespace vextrel::unixsocket {

// Where the logger listens by the address rule of VexLinkWire.h, creating the fallback folder if needed.
// Returns 0, or an errno value with `path` holding the folder that was refused.
int defaultSocketPath(std::string& path);

// A listening, non-blocking, close-on-exec socket bound to `path`, or -1 with `error` set
// (EADDRINUSE when a file of that name exists).
int listenAt(const std::string& path, int& error);

enum class Probe {
    Live,   // someone accepts connections on the path
    Stale,  // a file is there but nobody answers
    Absent, // no file any more
    Error,  // something else; see `error`
};
// Asks whether a live listener answers on `path`, without waiting for it.
Probe probe(const std::string& path, int& error);

bool isSocketFile(const std::string& path);

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
// The identity of the file itself (a link is not followed), so a file put in our place is told apart.
std::optional<FileIdentity> fileIdentity(const std::string& path);
void removeFile(const std::string& path);

struct Peer {
    int fd = -1;
    std::uint32_t userId = 0;
    std::uint32_t processId = 0;
};
// Accepts one pending connection as non-blocking and close-on-exec, with its credentials as the kernel
// recorded them when the peer connected. Returns 1 with `peer` filled, 0 when none is pending, -1 on error
// (errno EMFILE or ENFILE when the process or the system is out of descriptors).
int acceptPeer(int listenFd, Peer& peer);

// True when a connection waits to be accepted.
bool hasPendingPeer(int listenFd);

// True when bytes the peer sent wait unread in the kernel.
bool hasUnreadBytes(int fd);

// A descriptor held in reserve (on /dev/null), so that one can be freed when all others are taken; -1 if
// none could be opened.
int openSpareDescriptor();

// Reads up to `size` bytes: the count, 0 at the end of the stream, -1 with errno (EAGAIN when nothing waits).
ssize_t readSome(int fd, void *data, std::size_t size);

// Writes all of `data` without waiting; false when it does not fit at once or the peer is gone.
bool writeWithoutWaiting(int fd, const void *data, std::size_t size);

void closeDescriptor(int fd);

std::uint32_t effectiveUserId();

} // namespace vextrel::unixsocket

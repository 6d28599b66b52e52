/*
 * Wraps the Linux socket and file calls of a local stream listener, turning each result into a
 * plain value, a flag or an errno code. A listener is made by binding a path; when the name is
 * already taken, a trial connect tells a live owner from a leftover file. Accepted peers carry
 * kernel-reported credentials, and their descriptors are then read, peeked at and written without
 * blocking. No state is kept between calls, so whoever receives a descriptor must close it.
 */
#include "engine/UnixSocket.h"

#include "sender/VexLinkWire.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vextrel::unixsocket {

namespace {

bool makeAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The path must leave room for a terminating NUL, which the memset above supplies: with the
    // 108-byte sun_path of Linux, 107 bytes fit and 108 are refused.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

} // namespace

int defaultSocketPath(std::string& path) {
    char buffer[sizeof(sockaddr_un::sun_path)];
    // Keeps `path` a valid, empty string should the call below write nothing.
    buffer[0] = '\0';
    const int error = vexlink_socket_path(buffer, sizeof buffer, VEXLINK_CREATE_FOLDER);
    path = buffer;
    return error;
}

int listenAt(const std::string& path, int& error) {
    sockaddr_un address;
    if (!makeAddress(path, address)) {
        error = ENAMETOOLONG;
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    // bind creates the file and fails with EADDRINUSE if the name exists, even when no process
    // listens there any more.
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        // Saved before close, which may overwrite errno.
        error = errno;
        ::close(fd);
        return -1;
    }
    error = 0;
    return fd;
}

Probe probe(const std::string& path, int& error) {
    sockaddr_un address;
    error = 0;
    if (!makeAddress(path, address)) {
        error = ENAMETOOLONG;
        return Probe::Error;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return Probe::Error;
    }
    int rc;
    // A non-blocking Unix-domain connect succeeds or fails at once, so no wait for completion
    // follows. On success the listener gets a real connection that ends immediately.
    do
        rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    while (rc != 0 && errno == EINTR);
    const int connectError = rc == 0 ? 0 : errno;
    ::close(fd);
    switch (connectError) {
    case 0:
    case EAGAIN: // a listener whose backlog is full is still alive
        return Probe::Live;
    case ECONNREFUSED:
        return Probe::Stale;
    case ENOENT:
        return Probe::Absent;
    default:
        error = connectError;
        return Probe::Error;
    }
}

bool isSocketFile(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::optional<FileIdentity> fileIdentity(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    // An inode number is unique only within its device, so both are needed.
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

void removeFile(const std::string& path) {
    ::unlink(path.c_str());
}

int acceptPeer(int listenFd, Peer& peer) {
    int fd;
    do
        fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    // A peer that gave up before being accepted counts as none pending, not as an error.
    if (fd < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) ? 0 : -1;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        // Unknown peer: treat it like a stranger rather than trust it.
        credentials.uid = static_cast<uid_t>(-1);
        credentials.pid = 0;
    }
    peer.fd = fd;
    peer.userId = static_cast<std::uint32_t>(credentials.uid);
    peer.processId = static_cast<std::uint32_t>(credentials.pid);
    return 1;
}

ssize_t readSome(int fd, void *data, std::size_t size) {
    ssize_t got;
    do
        got = ::recv(fd, data, size, 0);
    while (got < 0 && errno == EINTR);
    return got;
}

bool writeWithoutWaiting(int fd, const void *data, std::size_t size) {
    ssize_t written;
    // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE would by default
    // end the process.
    do
        written = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (written < 0 && errno == EINTR);
    // A partial write is a failure too: 2 of 4 bytes sent gives false, with those 2 already in the
    // stream.
    return written == static_cast<ssize_t>(size);
}

bool hasPendingPeer(int listenFd) {
    pollfd entry{listenFd, POLLIN, 0};
    int ready;
    // The zero timeout makes this a pure query, and unlike accept it needs no free descriptor.
    do
        ready = ::poll(&entry, 1, 0);
    while (ready < 0 && errno == EINTR);
    return ready > 0 && (entry.revents & POLLIN) != 0;
}

bool hasUnreadBytes(int fd) {
    char byte;
    ssize_t got;
    // MSG_PEEK leaves the byte queued for the next readSome. End of stream and errors both give
    // false.
    do
        got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    return got > 0;
}

int openSpareDescriptor() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void closeDescriptor(int fd) {
    if (fd >= 0)
        ::close(fd);
}

std::uint32_t effectiveUserId() {
    return static_cast<std::uint32_t>(::geteuid());
}

} // namespace vextrel::unixsocket

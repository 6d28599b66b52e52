/*
 * Turns the POSIX calls behind a local socket into functions that hand back a Result or a bool.
 * Listening and probing share one address builder and one socket maker, so they accept the same
 * paths and both work on non-blocking sockets. New descriptors leave inside an Fd that closes
 * them, while the reading, writing and polling functions borrow a plain int and leave it open.
 * Nothing is kept between calls, so the caller supplies the order: listen, accept peers, then read
 * from or write to each.
 */
#include "engine/transport/UnixSocket.h"

#include "sender/VexLink.h"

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
    // The path must leave room for its ending zero, which the memset has already put there: with
    // the 108 bytes Linux gives sun_path, 107 is the longest that passes. An empty path would name
    // an abstract address instead of a file, so it is refused too, and callers report it with the
    // same ENAMETOOLONG.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

Result<Fd> newSocket() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Result<Fd>::failure(errno);
    return Fd(fd);
}

} // namespace

void Fd::reset(int fd) {
    // A negative number means nothing is held, so a moved-from Fd, left at -1 by release(), closes
    // nothing.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

Result<std::string> defaultSocketPath() {
    char buffer[sizeof(sockaddr_un::sun_path)];
    // Keeps the buffer a valid string for the failure below, even if the call writes nothing.
    buffer[0] = '\0';
    const int error = VexLinkSocketPath(buffer, sizeof buffer, 1);
    if (error != 0)
        return Result<std::string>::failure(error, buffer);
    return std::string(buffer);
}

Result<Fd> listenAt(const std::string& path) {
    sockaddr_un address;
    if (!makeAddress(path, address))
        return Result<Fd>::failure(ENAMETOOLONG);
    Result<Fd> socket = newSocket();
    if (!socket)
        return socket;
    // The failure copies errno before `socket` goes out of scope, where close() could change it.
    if (::bind(socket->get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(socket->get(), SOMAXCONN) != 0)
        return Result<Fd>::failure(errno);
    return socket;
}

Result<Probe> probe(const std::string& path) {
    sockaddr_un address;
    if (!makeAddress(path, address))
        return Result<Probe>::failure(ENAMETOOLONG);
    // Closed on return, so a live listener may see a peer that connects and leaves without a word.
    const Result<Fd> socket = newSocket();
    if (!socket)
        return Result<Probe>::failure(socket.error());
    int rc;
    do
        rc = ::connect(socket->get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
    while (rc != 0 && errno == EINTR);
    // errno keeps an old value after a success, so rc decides whether it counts.
    const int error = rc == 0 ? 0 : errno;
    switch (error) {
    case 0:
    case EAGAIN: // a listener whose backlog is full is still alive
        return Probe::Live;
    case ECONNREFUSED:
        return Probe::Stale;
    case ENOENT:
        return Probe::Absent;
    default:
        return Result<Probe>::failure(error);
    }
}

bool isSocketFile(const std::string& path) {
    struct stat st;
    // lstat() looks at the name itself: a symbolic link to a socket gives false, as does a missing
    // file.
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

Result<FileIdentity> fileIdentity(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return Result<FileIdentity>::failure(errno);
    // An inode number is unique only within its device, so both are needed to tell files apart.
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<void> removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0)
        return Result<void>::failure(errno);
    return {};
}

Result<Peer> acceptPeer(int listenFd) {
    int fd;
    do
        fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A peer that gave up before it was accepted is no failure of ours.
        const int error = errno == EWOULDBLOCK || errno == ECONNABORTED ? EAGAIN : errno;
        return Result<Peer>::failure(error);
    }
    Peer peer;
    peer.fd = Fd(fd);
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        // Unknown peer: treat it like a stranger rather than trust it.
        credentials.uid = static_cast<uid_t>(-1);
        credentials.pid = 0;
    }
    // After a failed lookup this is 4294967295, so a comparison with a real user's id fails.
    peer.userId = static_cast<std::uint32_t>(credentials.uid);
    peer.processId = static_cast<std::uint32_t>(credentials.pid);
    return peer;
}

Result<std::size_t> readSome(int fd, void *data, std::size_t size) {
    ssize_t got;
    do
        got = ::recv(fd, data, size, MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return Result<std::size_t>::failure(errno == EWOULDBLOCK ? EAGAIN : errno);
    // A `size` of 0 may give 0 as well, so only a non-empty buffer can tell the end of the stream.
    return static_cast<std::size_t>(got);
}

Result<void> writeWithoutWaiting(int fd, const void *data, std::size_t size) {
    ssize_t written;
    // Without MSG_NOSIGNAL a vanished peer would raise SIGPIPE, which by default ends the process.
    do
        written = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (written < 0 && errno == EINTR);
    if (written < 0)
        return Result<void>::failure(errno == EWOULDBLOCK ? EAGAIN : errno);
    // If 60 of 100 bytes fitted, the caller learns only EAGAIN, and sending the same data again
    // would repeat those 60 in the stream.
    if (static_cast<std::size_t>(written) != size)
        return Result<void>::failure(EAGAIN);
    return {};
}

bool hasPendingPeer(int listenFd) {
    pollfd entry{listenFd, POLLIN, 0};
    int ready;
    do
        ready = ::poll(&entry, 1, 0);
    while (ready < 0 && errno == EINTR);
    // poll() also counts an entry that has only an error or a hang-up, so POLLIN is tested by
    // itself.
    return ready > 0 && (entry.revents & POLLIN) != 0;
}

bool hasUnreadBytes(int fd) {
    char byte;
    ssize_t got;
    do
        got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    // The peeked byte stays queued for the next readSome(). The end of the stream gives 0 and so
    // does not count as unread.
    return got > 0;
}

Result<Fd> openSpareDescriptor() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Result<Fd>::failure(errno);
    return Fd(fd);
}

std::uint32_t effectiveUserId() {
    return static_cast<std::uint32_t>(::geteuid());
}

} // namespace vextrel::unixsocket

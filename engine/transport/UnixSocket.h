#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

// The POSIX calls of the receiving end: Unix-domain sockets, peer credentials and the socket file.
// Every call retries EINTR, throws nothing and reports failure one way: a Result holding a value or
// the errno value of the call that failed, taken at once, so no later call can overwrite it.
namespace vextrel::unixsocket {

template <class T> class [[nodiscard]] Result {
public:
    Result(T value) : m_value(std::move(value)) {}
    static Result failure(int error) { return Result(error, T{}); }
    static Result failure(int error, T context) { return Result(error, std::move(context)); }

    bool ok() const { return m_error == 0; }
    explicit operator bool() const { return ok(); }
    int error() const { return m_error; }
    T& value() { return m_value; }
    const T& value() const { return m_value; }
    T& operator*() { return m_value; }
    const T& operator*() const { return m_value; }
    T *operator->() { return &m_value; }
    const T *operator->() const { return &m_value; }

private:
    Result(int error, T context) : m_value(std::move(context)), m_error(error) {}
    T m_value;
    int m_error = 0;
};

template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    static Result failure(int error) {
        Result result;
        result.m_error = error;
        return result;
    }
    bool ok() const { return m_error == 0; }
    explicit operator bool() const { return ok(); }
    int error() const { return m_error; }

private:
    int m_error = 0;
};

// An open descriptor, closed when its owner goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : m_fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// Where the logger listens by the wire's address rule (VexLinkSocketPath), creating the fallback folder
// if needed. On failure the value is the folder that was refused.
Result<std::string> defaultSocketPath();

// A listening, non-blocking, close-on-exec socket bound to `path` (EADDRINUSE when a file of that name
// exists, ENAMETOOLONG when the path does not fit a socket address).
Result<Fd> listenAt(const std::string& path);

enum class Probe {
    Live,   // someone accepts connections on the path
    Stale,  // a file is there but nobody answers
    Absent, // no file any more
};
// Asks whether a live listener answers on `path`, without waiting for it.
Result<Probe> probe(const std::string& path);

bool isSocketFile(const std::string& path);

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
// The identity of the file itself (a link is not followed), so a file put in our place is told apart.
Result<FileIdentity> fileIdentity(const std::string& path);
Result<void> removeFile(const std::string& path);

struct Peer {
    Fd fd;
    std::uint32_t userId = 0;
    std::uint32_t processId = 0;
};
// Accepts one pending connection as non-blocking and close-on-exec, with its credentials as the kernel
// recorded them when the peer connected. EAGAIN when none is pending; EMFILE or ENFILE when the process
// or the system is out of descriptors.
Result<Peer> acceptPeer(int listenFd);

// True when a connection waits to be accepted.
bool hasPendingPeer(int listenFd);

// True when bytes the peer sent wait unread in the kernel.
bool hasUnreadBytes(int fd);

// A descriptor held in reserve (on /dev/null), so that one can be freed when all others are taken.
Result<Fd> openSpareDescriptor();

// Reads up to `size` bytes without waiting: the count, 0 at the end of the stream; EAGAIN when nothing
// waits.
Result<std::size_t> readSome(int fd, void *data, std::size_t size);

// Writes all of `data` without waiting; EAGAIN when it does not fit at once (nothing is then written
// unless part of it fitted, which counts as a failure too), EPIPE or ECONNRESET when the peer is gone.
Result<void> writeWithoutWaiting(int fd, const void *data, std::size_t size);

std::uint32_t effectiveUserId();

} // namespace vextrel::unixsocket

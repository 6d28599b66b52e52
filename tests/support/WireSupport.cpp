/*
 * Plays both ends of a Unix stream connection from one thread: raw sockets and hand-made frames on
 * the client side, a pumped Receiver on the other. RawClient::await runs its check inside
 * TestReceiver::pumpUntil, so the peer gets turns to answer while the client waits. Descriptors
 * from connectTo and boundSocket belong to the caller; RawClient closes its own.
 */
#include "tests/support/WireSupport.h"

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vextrel::test {

namespace {

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed struct keeps the last byte as terminator. A path must fit in the bytes before it,
    // as a longer one is cut and names another file.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

} // namespace

int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int boundSocket(const std::string& path, int backlog) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path);
    // bind fails when the path already exists, even if nobody listens there. With backlog 0 listen
    // is skipped, and connecting is refused.
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        (backlog > 0 && ::listen(fd, backlog) != 0)) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

std::string frame(std::uint32_t processId, std::string_view text, std::uint32_t data, const char *magic) {
    unsigned char header[VEXLINK_HEADER_SIZE];
    vexlink_encode_header(header, processId, static_cast<std::uint32_t>(text.size()));
    // Must follow the encoding, which fills the whole header first. Exactly VEXLINK_MAGIC_SIZE
    // bytes are read from `magic`, so a shorter one is not allowed.
    std::memcpy(header, magic, VEXLINK_MAGIC_SIZE);
    vexlink_put_u32le(header + VEXLINK_OFFSET_DATA, data);
    return std::string(reinterpret_cast<const char *>(header), sizeof header) + std::string(text);
}

std::string headerDeclaring(std::uint32_t length) {
    unsigned char header[VEXLINK_HEADER_SIZE];
    vexlink_encode_header(header, 1, length);
    return std::string(reinterpret_cast<const char *>(header), sizeof header);
}

TestReceiver::TestReceiver()
    : receiver(sink, [this](int fd, bool watch) {
          // Watching 7 twice, or dropping it unwatched, changes nothing in the set and clears the
          // flag for good.
          const bool changed = watch ? watched.insert(fd).second : watched.erase(fd) == 1;
          watchCallsConsistent = watchCallsConsistent && changed;
      }) {}

bool TestReceiver::pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end)
            return false;
        receiver.pollOnce(5);
    }
    return true;
}

int TestReceiver::pumpUntilExit(pid_t pid) {
    return waitForExit(pid, kDeadline, [this] { receiver.pollOnce(5); });
}

std::vector<std::string> TestReceiver::textsFrom(pid_t pid) const {
    std::vector<std::string> texts;
    for (const auto& message : received)
        if (message.processId == static_cast<std::uint32_t>(pid))
            texts.push_back(message.text);
    return texts;
}

RawClient::RawClient(const std::string& path) : m_fd(connectTo(path)) {}

RawClient::~RawClient() {
    if (m_fd >= 0)
        ::close(m_fd);
}

bool RawClient::write(std::string_view bytes) {
    // A partial send counts as failure, and a closed peer gives false instead of SIGPIPE.
    return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

RawClient::Outcome RawClient::await(TestReceiver& end, std::chrono::milliseconds limit) {
    Outcome outcome = Outcome::Nothing;
    end.pumpUntil(
        [&] {
            pollfd entry{m_fd, POLLIN, 0};
            if (::poll(&entry, 1, 0) <= 0)
                return false;
            unsigned char reply[VEXLINK_REPLY_SIZE];
            // Blocks until the whole reply or the end of the stream, with no pumping meanwhile.
            const ssize_t got = ::recv(m_fd, reply, sizeof reply, MSG_WAITALL);
            // A full reply with a nonzero value also counts as Closed.
            outcome = got == static_cast<ssize_t>(sizeof reply) && vexlink_get_u32le(reply) == 0
                          ? Outcome::Reply
                          : Outcome::Closed;
            return true;
        },
        limit);
    return outcome;
}

} // namespace vextrel::test

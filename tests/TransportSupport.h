#pragma once

// Helpers for the transport tests: private socket folders, forked client processes, a receiving end
// pumped with poll, and a raw client that speaks the wire byte by byte.

#include "engine/LogMessage.h"
#include "engine/Receiver.h"
#include "sender/VexLinkWire.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace transport_test {

using Clock = std::chrono::steady_clock;
inline constexpr auto kDeadline = std::chrono::seconds(30);

// A fresh folder of mode 0700 under /tmp, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/vextrel-test-XXXXXX";
        const char *made = ::mkdtemp(pattern);
        if (made)
            m_path = made;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return m_path; }
    std::string socketPath() const { return m_path + "/" VEXLINK_SOCKET_NAME; }

private:
    std::string m_path;
};

// Points the address rule at a folder for this process and the children it forks.
class ScopedRuntimeDir {
public:
    explicit ScopedRuntimeDir(const std::string& folder) {
        if (const char *old = std::getenv("XDG_RUNTIME_DIR"))
            m_old = old, m_hadOld = true;
        ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    }
    ~ScopedRuntimeDir() {
        if (m_hadOld)
            ::setenv("XDG_RUNTIME_DIR", m_old.c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }

private:
    std::string m_old;
    bool m_hadOld = false;
};

// Runs body in a forked child; its return value is the child's exit status. SIGPIPE is left deadly so
// that a sender which raised it shows up as a killed child.
inline pid_t forkChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        const int status = body();
        ::_exit(status);
    }
    return pid;
}

// A receiving end with a log of what reached its handler and of the watch calls it made.
struct TestReceiver {
    std::vector<vextrel::LogMessage> received;
    std::set<int> watched;
    bool watchCallsConsistent = true;
    std::function<void(const vextrel::LogMessage&)> onMessage;
    vextrel::Receiver receiver{[this](const vextrel::LogMessage& message) {
                                   received.push_back(message);
                                   if (onMessage)
                                       onMessage(message);
                               },
                               [this](int fd, bool watch) {
                                   const bool changed =
                                       watch ? watched.insert(fd).second : watched.erase(fd) == 1;
                                   watchCallsConsistent = watchCallsConsistent && changed;
                               }};

    // Pumps until pred holds; false when the deadline passed first.
    bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = kDeadline) {
        const auto end = Clock::now() + limit;
        while (!pred()) {
            if (Clock::now() > end)
                return false;
            receiver.pollOnce(5);
        }
        return true;
    }

    // Pumps until the child ends; returns its wait status, or -1 if it had to be killed at the deadline.
    int pumpUntilExit(pid_t pid) {
        int status = -1;
        const bool ended = pumpUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        return status;
    }

    std::vector<std::string> textsFrom(pid_t pid) const {
        std::vector<std::string> texts;
        for (const auto& message : received)
            if (message.processId == static_cast<std::uint32_t>(pid))
                texts.push_back(message.text);
        return texts;
    }
};

// A Unix stream socket bound to `path`, listening when `backlog` > 0; -1 on failure. A socket bound
// and then closed without listening leaves the file a crashed logger would leave behind.
inline int boundSocket(const std::string& path, int backlog) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        (backlog > 0 && ::listen(fd, backlog) != 0)) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

inline bool exitedCleanly(int status) {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::string frame(std::uint32_t processId, std::string_view text, std::uint32_t data = 0,
                         const char *magic = VEXLINK_MAGIC) {
    unsigned char header[VEXLINK_HEADER_SIZE];
    vexlink_encode_header(header, processId, static_cast<std::uint32_t>(text.size()));
    std::memcpy(header, magic, VEXLINK_MAGIC_SIZE);
    vexlink_put_u32le(header + VEXLINK_OFFSET_DATA, data);
    return std::string(reinterpret_cast<const char *>(header), sizeof header) + std::string(text);
}

inline std::string headerDeclaring(std::uint32_t length) {
    unsigned char header[VEXLINK_HEADER_SIZE];
    vexlink_encode_header(header, 1, length);
    return std::string(reinterpret_cast<const char *>(header), sizeof header);
}

// A client that writes raw bytes, for frames VexLink would never send.
class RawClient {
public:
    explicit RawClient(const std::string& path) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawClient() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    // Small writes only: the receiving end runs on the same thread and is not pumped meanwhile.
    bool write(std::string_view bytes) {
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    enum class Outcome { Reply, Closed, Nothing };
    // What the receiving end answered, pumping it until something arrives or the limit passes.
    Outcome await(TestReceiver& end, std::chrono::milliseconds limit = kDeadline) {
        Outcome outcome = Outcome::Nothing;
        end.pumpUntil(
            [&] {
                pollfd entry{m_fd, POLLIN, 0};
                if (::poll(&entry, 1, 0) <= 0)
                    return false;
                unsigned char reply[VEXLINK_REPLY_SIZE];
                const ssize_t got = ::recv(m_fd, reply, sizeof reply, MSG_WAITALL);
                outcome = got == static_cast<ssize_t>(sizeof reply) && vexlink_get_u32le(reply) == 0
                              ? Outcome::Reply
                              : Outcome::Closed;
                return true;
            },
            limit);
        return outcome;
    }

private:
    int m_fd = -1;
};

} // namespace transport_test

#pragma once

// A socket on which a process of another user listens, for the tests that a sender gives its texts only
// to a logger of its own user. The listener accepts and reads nothing until the test lets it, so a sender
// that returned did so without any help from it. Changing user needs root.

#include "tests/support/TestSupport.h"

#include <cerrno>
#include <memory>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vextrel::test {

class ForeignListener {
public:
    static constexpr uid_t kOtherUser = 65534; // nobody
    static constexpr gid_t kOtherGroup = 65534;

    // Empty when the listener can run here; else why not, for a skipped test.
    static std::string skipReason() {
        return ::geteuid() == 0 ? std::string()
                                : "a listener of another user needs root to change user (this runs as uid " +
                                      std::to_string(::geteuid()) + ")";
    }

    // With `fileIsMine`, the socket file is then given to this process's user, so that only the
    // listening process's credentials show whose it is.
    explicit ForeignListener(bool fileIsMine) : m_folder("vextrel-foreign"), m_path(m_folder.file("sock")) {
        if (!m_folder.isValid() || ::pipe2(m_report, O_CLOEXEC) != 0 ||
            ::chown(m_folder.path().c_str(), kOtherUser, kOtherGroup) != 0)
            return;
        m_process = std::make_unique<ForkedProcess>([this](ProgressPipe& ready) { return listen(ready); });
        m_listening =
            m_process->started() && (!fileIsMine || ::chown(m_path.c_str(), ::geteuid(), ::getegid()) == 0);
    }

    ~ForeignListener() {
        m_process.reset();
        for (const int fd : m_report)
            if (fd >= 0)
                ::close(fd);
    }

    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    bool listening() const { return m_listening; }
    const std::string& socketPath() const { return m_path; }

    struct Take {
        int connections = -1; // -1: no report came
        long long bytes = 0;
        bool allClosed = true; // every sender had closed its end again
    };

    // Lets the listener take every connection waiting for it and read what each holds.
    Take takeWaiting() {
        Take take;
        m_go.signal();
        pollfd entry{m_report[0], POLLIN, 0};
        int ready;
        do
            ready = ::poll(&entry, 1, static_cast<int>(kDeadline.count()));
        while (ready < 0 && errno == EINTR);
        if (ready > 0 && ::read(m_report[0], &take, sizeof take) != static_cast<ssize_t>(sizeof take))
            take = Take{};
        return take;
    }

private:
    int listen(ProgressPipe& ready) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherGroup) != 0 || ::setuid(kOtherUser) != 0)
            return 1;
        const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (server < 0 || m_path.size() >= sizeof addr.sun_path)
            return 1;
        m_path.copy(addr.sun_path, m_path.size());
        if (::bind(server, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(server, 64) != 0)
            return 1;
        ready.signal();
        if (!m_go.await())
            return 1;
        Take take;
        take.connections = 0;
        int connection;
        while ((connection = ::accept(server, nullptr, nullptr)) >= 0) {
            ++take.connections;
            char buffer[4096];
            ssize_t got;
            while ((got = ::recv(connection, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
                take.bytes += got;
            if (got != 0)
                take.allClosed = false;
            ::close(connection);
        }
        return ::write(m_report[1], &take, sizeof take) == static_cast<ssize_t>(sizeof take) ? 0 : 1;
    }

    TempFolder m_folder;
    std::string m_path;
    int m_report[2] = {-1, -1};
    ProgressPipe m_go;
    std::unique_ptr<ForkedProcess> m_process;
    bool m_listening = false;
};

} // namespace vextrel::test

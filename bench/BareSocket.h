#pragma once

// What the transport benchmarks compare with and how they drive senders: the bare floor (a trivial
// client and server speaking the same frames over the same kind of socket) and a pool of sender
// processes that send on a signal. Shared by transport_bench and logger_bench so that both measure
// their floors the same way; the window benchmarks whose senders send messages of their own make them
// with startSenderProcess().

#include "sender/VexLink.h"
#include "sender/VexLinkWire.h"
#include "tests/support/WireSupport.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vextrel::bench {

using test::Clock;
using test::connectTo;

// The text of every benchmark message: 32 bytes, a typical short debug line.
inline const std::string kText = "Init done, 32 bytes of debug tx.";

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A timed figure: the best of several rounds of `messages` messages.
struct Figure {
    const char *name;
    double seconds;
    int messages;
    void keepBest(double measured) {
        if (seconds == 0 || measured < seconds)
            seconds = measured;
    }
    double microsPerMessage() const { return seconds * 1e6 / messages; }
    double perSecond() const { return messages / seconds; }
};

// One whole frame carrying kText, as SendLogMessage would write it.
inline std::string frameBytes() {
    return test::frame(static_cast<std::uint32_t>(::getpid()), kText);
}

// One frame out, its reply in: the bare client's whole work per message.
inline bool bareRoundTrip(int fd, const std::string& frame) {
    unsigned char reply[VEXLINK_REPLY_SIZE];
    return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size()) &&
           ::recv(fd, reply, sizeof reply, MSG_WAITALL) == static_cast<ssize_t>(sizeof reply);
}

inline int listenOn(const std::string& path) {
    return test::boundSocket(path, 64);
}

// The bare server's work for one readable connection: one whole frame read with blocking calls, then
// the reply. False when the connection is done.
inline bool bareServeFrame(int fd, std::vector<char>& text) {
    unsigned char header[VEXLINK_HEADER_SIZE];
    bool ok = ::recv(fd, header, sizeof header, MSG_WAITALL) == static_cast<ssize_t>(sizeof header);
    if (ok) {
        text.resize(vexlink_get_u32le(header + VEXLINK_OFFSET_LENGTH));
        ok = text.empty() ||
             ::recv(fd, text.data(), text.size(), MSG_WAITALL) == static_cast<ssize_t>(text.size());
    }
    const unsigned char reply[VEXLINK_REPLY_SIZE] = {0, 0, 0, 0};
    return ok && ::send(fd, reply, sizeof reply, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof reply);
}

inline volatile std::sig_atomic_t g_stopServer = 0;
inline void stopServerOnSignal(int) {
    g_stopServer = 1;
}

// The trivial server: one thread, poll, one frame per readable connection. Runs until SIGTERM.
inline void bareServer(const std::string& path, test::ProgressPipe& ready) {
    const int listenFd = listenOn(path);
    if (listenFd < 0)
        return;
    ready.signal();
    std::vector<pollfd> fds{{listenFd, POLLIN, 0}};
    std::vector<char> text;
    while (!g_stopServer) {
        if (::poll(fds.data(), fds.size(), 100) <= 0)
            continue;
        for (std::size_t i = fds.size(); i-- > 0;) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == listenFd) {
                const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    fds.push_back({fd, POLLIN, 0});
            } else if (!bareServeFrame(fds[i].fd, text)) {
                ::close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
}

// A server running serve(path, ready) in a child process until it is destroyed (SIGTERM); started()
// says whether it came to listen.
inline std::unique_ptr<test::ForkedProcess>
startServer(void (*serve)(const std::string&, test::ProgressPipe&), const std::string& path) {
    return std::make_unique<test::ForkedProcess>([serve, path](test::ProgressPipe& ready) {
        ::signal(SIGTERM, stopServerOnSignal);
        serve(path, ready);
        return 0;
    });
}

// A sender process of a benchmark's own, forked before the benchmark starts any thread: it sends from a
// process of its own, as another program would, when a command byte tells it to, and answers on a pipe.
struct SenderProcess {
    int commands = -1;
    int answers = -1;
    pid_t pid = -1;

    bool start(char command) const { return ::write(commands, &command, 1) == 1; }
    // Exactly `size` bytes of the answer; false when the sender is gone.
    bool readAnswer(void *into, std::size_t size) const {
        auto *out = static_cast<char *>(into);
        for (std::size_t got = 0; got < size;) {
            const ssize_t n = ::read(answers, out + got, size - got);
            if (n <= 0)
                return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
};

// Forks a sender that runs serve(commands, answers) until it returns, then exits; none when a pipe or
// the fork failed.
inline std::optional<SenderProcess> startSenderProcess(void (*serve)(int commands, int answers)) {
    int toSender[2], fromSender[2];
    if (::pipe2(toSender, O_CLOEXEC) != 0)
        return std::nullopt;
    if (::pipe2(fromSender, O_CLOEXEC) != 0) {
        ::close(toSender[0]);
        ::close(toSender[1]);
        return std::nullopt;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(toSender[1]);
        ::close(fromSender[0]);
        serve(toSender[0], fromSender[1]);
        ::_exit(0);
    }
    ::close(toSender[0]);
    ::close(fromSender[1]);
    if (pid < 0) {
        ::close(toSender[1]);
        ::close(fromSender[0]);
        return std::nullopt;
    }
    return SenderProcess{toSender[1], fromSender[0], pid};
}

// Ends the senders: a sender ends when its command pipe closes, and each holds the pipes of those forked
// before it, so all are closed before any is waited for.
inline void stopSenderProcesses(std::initializer_list<SenderProcess> senders) {
    for (const SenderProcess& sender : senders)
        ::close(sender.commands);
    for (const SenderProcess& sender : senders) {
        ::close(sender.answers);
        ::waitpid(sender.pid, nullptr, 0);
    }
}

// Sender processes made once, before the benchmark starts any thread (a GUI toolkit's among them), and
// told what to send for each measurement. Each sends one warm-up message outside the timing, so the
// figure holds no connecting and no process start-up.
class SenderPool {
public:
    enum class Mode : char {
        VexLink = 'v', // SendLogMessage, to whatever logger the address rule finds
        Located = 'l', // the same text with a level and a place in the source (VEXLOG_WARNING's call)
        Macro = 'm',   // VEXLOG_WARNING("%s", text): the same, formatted on the stack first
        Bare = 'b',    // the bare client, on one kept connection to the given socket
    };

    explicit SenderPool(int processes) {
        // Close-on-exec, so that programs the benchmark starts later hold no end of these pipes.
        int status[2];
        if (::pipe2(status, O_CLOEXEC) != 0)
            return;
        m_statusFd = status[0];
        for (int p = 0; p < processes; ++p) {
            int commands[2];
            if (::pipe2(commands, O_CLOEXEC) != 0)
                break;
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(commands[1]);
                ::close(status[0]);
                for (const Worker& other : m_workers)
                    ::close(other.commandFd);
                work(commands[0], status[1]);
                ::_exit(0);
            }
            ::close(commands[0]);
            if (pid < 0) {
                ::close(commands[1]);
                break;
            }
            m_workers.push_back({pid, commands[1]});
        }
        ::close(status[1]);
    }

    ~SenderPool() {
        for (const Worker& worker : m_workers) {
            ::close(worker.commandFd); // the worker ends when its command pipe closes
            ::waitpid(worker.pid, nullptr, 0);
        }
        if (m_statusFd >= 0)
            ::close(m_statusFd);
    }

    SenderPool(const SenderPool&) = delete;
    SenderPool& operator=(const SenderPool&) = delete;

    int size() const { return static_cast<int>(m_workers.size()); }

    // Seconds from releasing the first `processes` processes (all by default) at once until the last
    // of them has sent messagesEach messages.
    double run(Mode mode, const std::string& socketPath, int messagesEach, int processes = -1) {
        const std::size_t count = processes < 0
                                      ? m_workers.size()
                                      : std::min(m_workers.size(), static_cast<std::size_t>(processes));
        Command command{};
        command.mode = static_cast<char>(mode);
        command.messages = messagesEach;
        std::strncpy(command.path, socketPath.c_str(), sizeof command.path - 1);
        for (std::size_t w = 0; w < count; ++w)
            (void)!::write(m_workers[w].commandFd, &command, sizeof command);
        awaitAll('w', count);
        const auto start = Clock::now();
        for (std::size_t w = 0; w < count; ++w)
            (void)!::write(m_workers[w].commandFd, "g", 1);
        awaitAll('d', count);
        return secondsSince(start);
    }

private:
    struct Worker {
        pid_t pid;
        int commandFd;
    };
    struct Command {
        char mode;
        int messages;
        char path[sizeof(sockaddr_un::sun_path)];
    };

    void awaitAll(char expected, std::size_t count) {
        for (std::size_t done = 0; done < count;) {
            char byte;
            if (::read(m_statusFd, &byte, 1) != 1)
                return;
            done += byte == expected;
        }
    }

    static void work(int commandFd, int statusFd) {
        const std::string frame = frameBytes();
        std::string barePath;
        int bareFd = -1;
        Command command;
        while (::read(commandFd, &command, sizeof command) == static_cast<ssize_t>(sizeof command)) {
            const auto sendOne = [&] {
                if (command.mode == static_cast<char>(Mode::VexLink))
                    SendLogMessage(kText.c_str());
                else if (command.mode == static_cast<char>(Mode::Located))
                    SendLogMessageAt(VEXLINK_LEVEL_WARNING, __FILE__, __LINE__, __func__, kText.c_str());
                else if (command.mode == static_cast<char>(Mode::Macro))
                    VEXLOG_WARNING("%s", kText.c_str());
                else
                    bareRoundTrip(bareFd, frame);
            };
            if (command.mode == static_cast<char>(Mode::Bare) && (bareFd < 0 || barePath != command.path)) {
                if (bareFd >= 0)
                    ::close(bareFd);
                barePath = command.path;
                bareFd = connectTo(barePath);
            }
            sendOne();
            (void)!::write(statusFd, "w", 1);
            char go;
            if (::read(commandFd, &go, 1) != 1)
                break;
            for (int i = 0; i < command.messages; ++i)
                sendOne();
            (void)!::write(statusFd, "d", 1);
        }
    }

    std::vector<Worker> m_workers;
    int m_statusFd = -1;
};

} // namespace vextrel::bench

// Cost of one message through the transport, next to the floor of the same socket kind.
//
//   (a) bare floor: a trivial client and server exchange a 16-byte header, 32 text bytes and a 4-byte
//       reply on one kept connection;
//   (b) SendLogMessage of the same text into the real receiving end, which runs the intake against an
//       in-memory log view;
//   (c) four sender processes at once through SendLogMessage into that receiving end;
//   (d) the same four processes with the bare client against the bare server;
//   (e) for reference: a new connection per message, as a sender that kept no connection would make.
//
// Goals: b/a <= 1.5 per message, c/d >= 0.7 in messages per second. Prints figures; never fails.
// Usage: transport_bench [messages per single-client figure over all rounds, default 15000]

#include "LogMessage.h"
#include "LogText.h"
#include "Receiver.h"
#include "VexLink.h"
#include "VexLinkWire.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kClients = 4;
constexpr int kRounds = 3;
const std::string kText = "Init done, 32 bytes of debug tx.";

volatile std::sig_atomic_t g_stop = 0;
void onTerm(int) {
    g_stop = 1;
}

// The intake the logger runs for each message, against an in-memory view: numbered line with the
// process id, as with the default options.
vextrel::Receiver::Handler intakeHandler(vextrel::LogText& view) {
    return [&view, count = 0](const vextrel::LogMessage& message) mutable {
        ++count;
        view.append(std::to_string(count) + ". PID: " + std::to_string(message.processId) + " " +
                    message.text);
    };
}

std::string frameBytes() {
    unsigned char header[VEXLINK_HEADER_SIZE];
    vexlink_encode_header(header, static_cast<std::uint32_t>(::getpid()),
                          static_cast<std::uint32_t>(kText.size()));
    return std::string(reinterpret_cast<const char *>(header), sizeof header) + kText;
}

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool bareRoundTrip(int fd, const std::string& frame) {
    unsigned char reply[VEXLINK_REPLY_SIZE];
    return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size()) &&
           ::recv(fd, reply, sizeof reply, MSG_WAITALL) == static_cast<ssize_t>(sizeof reply);
}

// The trivial server: one thread, poll, and on each readable connection one whole frame read with
// blocking calls, then the reply.
void bareServer(const std::string& path, int readyFd) {
    const int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path);
    if (::bind(listenFd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listenFd, 64) != 0)
        return;
    (void)!::write(readyFd, "r", 1);
    std::vector<pollfd> fds{{listenFd, POLLIN, 0}};
    std::vector<char> text;
    while (!g_stop) {
        if (::poll(fds.data(), fds.size(), 100) <= 0)
            continue;
        for (std::size_t i = fds.size(); i-- > 0;) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == listenFd) {
                const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    fds.push_back({fd, POLLIN, 0});
                continue;
            }
            unsigned char header[VEXLINK_HEADER_SIZE];
            bool ok =
                ::recv(fds[i].fd, header, sizeof header, MSG_WAITALL) == static_cast<ssize_t>(sizeof header);
            if (ok) {
                text.resize(vexlink_get_u32le(header + VEXLINK_OFFSET_LENGTH));
                ok = text.empty() || ::recv(fds[i].fd, text.data(), text.size(), MSG_WAITALL) ==
                                         static_cast<ssize_t>(text.size());
            }
            const unsigned char reply[VEXLINK_REPLY_SIZE] = {0, 0, 0, 0};
            if (!ok || ::send(fds[i].fd, reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply) {
                ::close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
}

// The real receiving end with the intake, until SIGTERM.
void realLogger(const std::string& path, int readyFd) {
    vextrel::LogText view("Debug  message information:");
    vextrel::Receiver receiver(intakeHandler(view));
    const auto result = receiver.start(path);
    if (result.status != vextrel::ListenStatus::Listening) {
        std::fprintf(stderr, "transport_bench: %s\n", result.text.c_str());
        return;
    }
    (void)!::write(readyFd, "r", 1);
    while (!g_stop)
        receiver.pollOnce(100);
}

pid_t startServer(void (*serve)(const std::string&, int), const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGTERM, onTerm);
        ::close(ready[0]);
        serve(path, ready[1]);
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!started) {
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

void stopServer(pid_t pid, const std::string& path) {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    ::unlink(path.c_str());
}

// Seconds for `messages` sends on this process's one connection.
double timeSends(int messages, const std::function<void()>& sendOne) {
    sendOne(); // connect and warm up outside the measurement
    const auto start = Clock::now();
    for (int i = 0; i < messages; ++i)
        sendOne();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds from releasing kClients processes at once until the last has sent `messages`.
double timeConcurrent(int messages, const std::function<void()>& sendOne) {
    int gate[2], warm[2];
    if (::pipe(gate) != 0 || ::pipe(warm) != 0)
        return 0;
    std::vector<pid_t> clients;
    for (int c = 0; c < kClients; ++c) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            sendOne();
            (void)!::write(warm[1], "w", 1);
            char byte;
            (void)!::read(gate[0], &byte, 1); // returns 0 when the gate closes
            for (int i = 0; i < messages; ++i)
                sendOne();
            ::_exit(0);
        }
        clients.push_back(pid);
    }
    ::close(gate[0]);
    ::close(warm[1]);
    for (int c = 0; c < kClients; ++c) {
        char byte;
        (void)!::read(warm[0], &byte, 1);
    }
    const auto start = Clock::now();
    ::close(gate[1]);
    for (const pid_t pid : clients)
        ::waitpid(pid, nullptr, 0);
    ::close(warm[0]);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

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

void print(const Figure& figure) {
    std::printf("%-58s %10.2f %12.0f\n", figure.name, figure.microsPerMessage(), figure.perSecond());
}

} // namespace

int main(int argc, char **argv) {
    const int messages = argc > 1 ? std::max(300, std::atoi(argv[1])) : 15000;
    char folderPattern[] = "/tmp/vextrel-bench-XXXXXX";
    if (!::mkdtemp(folderPattern)) {
        std::perror("transport_bench: mkdtemp");
        return 0;
    }
    const std::string folder = folderPattern;
    const std::string bare = folder + "/bare";
    const std::string real = folder + "/" VEXLINK_SOCKET_NAME;
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    const std::string frame = frameBytes();

    const pid_t bareServerPid = startServer(bareServer, bare);
    const pid_t loggerPid = startServer(realLogger, real);
    const int fd = connectTo(bare);
    const int perRound = messages / kRounds;
    const int concurrentPerClient = perRound / 2;
    const int fresh = perRound / 4;
    Figure a{"(a) bare floor: bare client -> bare server", 0, perRound};
    Figure b{"(b) SendLogMessage -> Receiver + intake into a LogText", 0, perRound};
    Figure c{"(c) 4 processes: SendLogMessage -> Receiver + intake", 0, kClients * concurrentPerClient};
    Figure d{"(d) 4 processes: bare client -> bare server", 0, kClients * concurrentPerClient};
    Figure e{"(e) reference: new connection per message -> Receiver", 0, fresh};
    // Interleaved rounds, best of each: other load on the machine then hits the figures alike.
    for (int round = 0; round < kRounds; ++round) {
        a.keepBest(timeSends(perRound, [&] { bareRoundTrip(fd, frame); }));
        b.keepBest(timeSends(perRound, [] { SendLogMessage(kText); }));
        d.keepBest(timeConcurrent(concurrentPerClient, [&] {
            static int own = -1;
            if (own < 0)
                own = connectTo(bare);
            bareRoundTrip(own, frame);
        }));
        c.keepBest(timeConcurrent(concurrentPerClient, [] { SendLogMessage(kText); }));
        e.keepBest(timeSends(fresh, [&] {
            const int once = connectTo(real);
            bareRoundTrip(once, frame);
            ::close(once);
        }));
    }
    ::close(fd);
    stopServer(bareServerPid, bare);
    stopServer(loggerPid, real);
    std::filesystem::remove_all(folder);

    std::printf("VexLink transport: %zu-byte texts, Unix stream socket, one reply per message\n",
                kText.size());
    std::printf("%-58s %10s %12s\n", "", "us/message", "messages/s");
    for (const Figure& figure : {a, b, c, d, e})
        print(figure);
    std::printf("b/a = %.2f per message (goal <= 1.5)\n", b.microsPerMessage() / a.microsPerMessage());
    std::printf("c/d = %.2f in messages/s (goal >= 0.7)\n", c.perSecond() / d.perSecond());
    std::printf("e/b = %.2f: what a connection per call would cost\n",
                e.microsPerMessage() / b.microsPerMessage());
    return 0;
}

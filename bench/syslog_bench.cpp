// Syslog into the real Vextrel window (offscreen), next to its floors:
//
//   (a) TCP, one connection, N short RFC 5424 messages, octet-counted, from a raw client: received and
//       shown (through TVextrel's intake into the real view), next to a bare TCP reader that reads and
//       splits the same bytes over loopback; goal at least 50 % of the bare rate, and no message lost;
//   (b) UDP at 20,000 messages/s for 10 s: every message either shown or counted as lost (the kernel's
//       SO_RXQ_OVFL count, shown in one entry); meanwhile the round trip of a local SendLogMessage into
//       the same window, next to its idle round trip; goal at most 2 times.
//
// Prints figures; never fails. Usage: syslog_bench [TCP messages, default 1000000] [UDP seconds, default 10]

#include "engine/syslog/SyslogReceiver.h"
#include "logger/LogTextView.h"
#include "logger/SyslogBinding.h"
#include "logger/Unit1.h"
#include "sender/VexLink.h"
#include "tests/support/LoopbackSupport.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using vextrel::test::loopback;

int connectTcp(std::uint16_t port) {
    const sockaddr_in address = loopback(port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

using vextrel::test::writeAll;

// The client's bytes: N octet-counted frames "<14>1 - bench app - - - message I".
std::string tcpStream(int messages) {
    std::string stream;
    stream.reserve(static_cast<std::size_t>(messages) * 48);
    for (int i = 0; i < messages; ++i) {
        const std::string message = "<14>1 - bench app - - - message " + std::to_string(i);
        stream += std::to_string(message.size());
        stream += ' ';
        stream += message;
    }
    return stream;
}

// Floor: read the stream over loopback TCP and split it into frames, counting them; nothing else.
double bareReaderSeconds(const std::string& stream, int messages) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    const auto start = Clock::now();
    std::thread client([&] {
        const int fd = connectTcp(ntohs(address.sin_port));
        writeAll(fd, stream);
        ::close(fd);
    });
    const int fd = ::accept(listener, nullptr, nullptr);
    std::vector<char> buffer(64 * 1024);
    std::string pending;
    int frames = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got <= 0)
            break;
        pending.append(buffer.data(), static_cast<std::size_t>(got));
        std::size_t at = 0;
        for (;;) {
            const std::size_t space = pending.find(' ', at);
            if (space == std::string::npos)
                break;
            const std::size_t size = std::strtoul(pending.c_str() + at, nullptr, 10);
            if (pending.size() - space - 1 < size)
                break;
            ++frames;
            at = space + 1 + size;
        }
        pending.erase(0, at);
    }
    const double seconds = secondsSince(start);
    client.join();
    ::close(fd);
    ::close(listener);
    if (frames != messages)
        std::printf("  bare reader split %d frames of %d\n", frames, messages);
    return seconds;
}

// Runs the window's event loop until the condition holds or the time is up.
bool runUntil(const std::function<bool()>& done, double seconds) {
    QEventLoop loop;
    QTimer check;
    const auto start = Clock::now();
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done() || secondsSince(start) > seconds)
            loop.quit();
    });
    check.start(5);
    loop.exec();
    return done();
}

double tcpWindowSeconds(TVextrel& window, const std::string& stream, int messages, bool& complete) {
    window.Act_ClearExecute();
    const auto outcome = window.syslog().listen({vextrel::syslog::Transport::Tcp, "127.0.0.1", 0});
    const int id = outcome.id;
    std::uint16_t port = 0;
    for (const auto& info : window.syslog().listeners())
        if (info.id == id)
            port = info.endpoint.port;
    const auto start = Clock::now();
    std::thread client([&] {
        const int fd = connectTcp(port);
        writeAll(fd, stream);
        ::close(fd);
    });
    runUntil([&] { return window.intake().MessageCount() >= messages; }, 600);
    const double seconds = secondsSince(start);
    client.join();
    // None lost: every message counted, and the last line is the last message.
    const std::string last =
        std::to_string(messages) + ". PID: 0 bench app: message " + std::to_string(messages - 1);
    const std::string bytes = window.mmInf->logText().bytes();
    complete = window.intake().MessageCount() == messages && bytes.size() >= last.size() + 2 &&
               bytes.substr(bytes.size() - last.size() - 2) == last + "\r\n";
    window.syslog().stop(id);
    return seconds;
}

// For reference: the listener alone (framing, parsing, the entry's text) with a sink that only counts.
double listenerOnlySeconds(const std::string& stream, int messages) {
    vextrel::test::RecordingSink sink;
    sink.keep = false;
    vextrel::syslog::SyslogReceiver receiver(sink);
    const auto outcome = receiver.listen({vextrel::syslog::Transport::Tcp, "127.0.0.1", 0});
    const std::uint16_t port = receiver.listeners().at(0).endpoint.port;
    const auto start = Clock::now();
    std::thread client([&] {
        const int fd = connectTcp(port);
        writeAll(fd, stream);
        ::close(fd);
    });
    while (sink.messageCount < static_cast<std::size_t>(messages) && secondsSince(start) < 600)
        receiver.pollOnce(100);
    const double seconds = secondsSince(start);
    client.join();
    receiver.stop(outcome.id);
    return seconds;
}

struct RoundTrips {
    double mean = 0;
    double median = 0;
    double p99 = 0;
    std::size_t count = 0;
};

RoundTrips summarise(std::vector<double> micros) {
    RoundTrips out;
    if (micros.empty())
        return out;
    std::sort(micros.begin(), micros.end());
    out.count = micros.size();
    out.mean = std::accumulate(micros.begin(), micros.end(), 0.0) / static_cast<double>(micros.size());
    out.median = micros[micros.size() / 2];
    out.p99 = micros[micros.size() * 99 / 100];
    return out;
}

// SendLogMessage from another thread, one every `gapMicros`, while the GUI thread runs the loop.
std::vector<double> localRoundTrips(const std::atomic<bool>& keepGoing, int atMost, int gapMicros) {
    std::vector<double> micros;
    for (int i = 0; i < atMost && keepGoing; ++i) {
        const auto start = Clock::now();
        SendLogMessage("local round trip");
        micros.push_back(secondsSince(start) * 1e6);
        std::this_thread::sleep_for(std::chrono::microseconds(gapMicros));
    }
    return micros;
}

void udpFlood(TVextrel& window, int rate, int seconds) {
    window.Act_ClearExecute();
    const auto outcome = window.syslog().listen({vextrel::syslog::Transport::Udp, "127.0.0.1", 0});
    std::uint16_t port = 0;
    for (const auto& info : window.syslog().listeners())
        if (info.id == outcome.id)
            port = info.endpoint.port;

    // Idle round trips first.
    std::atomic<bool> always{true};
    std::vector<double> idle;
    {
        std::thread sender([&] { idle = localRoundTrips(always, 2000, 500); });
        runUntil([&] { return idle.size() == 2000; }, 60);
        sender.join();
    }

    std::atomic<bool> flooding{true};
    std::vector<double> busy;
    std::thread local([&] { busy = localRoundTrips(flooding, 1 << 30, 500); });
    long sent = 0;
    std::thread flood([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(port);
        const auto start = Clock::now();
        const long total = static_cast<long>(rate) * seconds;
        while (sent < total) {
            // Paced by the clock: as many as are due by now, then a short sleep.
            const long due = std::min(total, static_cast<long>(secondsSince(start) * rate));
            for (; sent < due; ++sent) {
                const std::string message = "<14>1 - bench udp - - - u" + std::to_string(sent);
                ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr *>(&address),
                         sizeof address);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // The kernel tells its drop count with the next datagram it queues.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::string end = "<14>1 - bench udp - - - end";
        ::sendto(fd, end.data(), end.size(), 0, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        ::close(fd);
        flooding = false;
    });
    const auto start = Clock::now();
    runUntil(
        [&] {
            return !flooding &&
                   window.mmInf->logText().bytes().find("bench udp: end") != std::string_view::npos;
        },
        seconds + 60);
    runUntil([] { return false; }, 0.3); // the entry about losses follows once the queue is drained
    const double took = secondsSince(start);
    flood.join();
    local.join();

    // Count from what the view shows.
    const std::string view = window.mmInf->logText().bytes();
    long shown = 0;
    long lostShown = 0;
    long reports = 0;
    for (std::size_t at = 0; (at = view.find("bench udp: u", at)) != std::string_view::npos; ++at)
        ++shown;
    for (std::size_t at = 0; (at = view.find(" vextrel: ", at)) != std::string_view::npos; ++at) {
        lostShown += std::strtol(view.data() + at + 10, nullptr, 10);
        ++reports;
    }
    const auto info = window.syslog().listeners().back();
    const RoundTrips quiet = summarise(idle);
    const RoundTrips loaded = summarise(busy);
    std::printf("(b) UDP %d msg/s for %d s: sent %ld in %.1f s; shown %ld, lost %ld (in %ld entr%s; listener "
                "counted %llu); shown + lost %s sent\n",
                rate, seconds, sent, took, shown, lostShown, reports, reports == 1 ? "y" : "ies",
                static_cast<unsigned long long>(info.lost), shown + lostShown == sent ? "==" : "!=");
    std::printf("    local SendLogMessage round trip: idle mean %.1f us (median %.1f, p99 %.1f, %zu calls)\n",
                quiet.mean, quiet.median, quiet.p99, quiet.count);
    std::printf("    during the flood: mean %.1f us (median %.1f, p99 %.1f, %zu calls)\n", loaded.mean,
                loaded.median, loaded.p99, loaded.count);
    std::printf("    ratio mean %.2f, median %.2f   goal <= 2.00\n", loaded.mean / quiet.mean,
                loaded.median / quiet.median);
    window.syslog().stop(outcome.id);
}

} // namespace

int main(int argc, char *argv[]) {
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // A runtime folder of our own: the window's local socket and SendLogMessage meet there only.
    const vextrel::test::PrivateRuntimeDir runtimeDir;
    if (!runtimeDir.isValid())
        return 1;
    const int messages = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const int udpSeconds = argc > 2 ? std::atoi(argv[2]) : 10;

    QApplication app(argc, argv);
    TVextrel window;
    window.resize(681, 297);
    window.show();
    if (!window.startReceiving())
        std::printf("the local socket did not start\n");

    const std::string stream = tcpStream(messages);
    double bare = 0;
    double real = 0;
    double alone = 0;
    bool complete = true;
    // Interleaved rounds, best of each, so passing load hits both figures alike.
    for (int round = 0; round < 2; ++round) {
        const double b = bareReaderSeconds(stream, messages);
        bool whole = false;
        const double r = tcpWindowSeconds(window, stream, messages, whole);
        const double l = listenerOnlySeconds(stream, messages);
        alone = round == 0 ? l : std::min(alone, l);
        complete = complete && whole;
        bare = round == 0 ? b : std::min(bare, b);
        real = round == 0 ? r : std::min(real, r);
    }
    std::printf("(a) TCP, one connection, %d RFC 5424 messages of ~%zu bytes\n", messages,
                stream.size() / static_cast<std::size_t>(messages));
    std::printf("    bare reader, read and split:   %10.0f msg/s (%.2f s)\n", messages / bare, bare);
    std::printf("    Vextrel, received and shown:   %10.0f msg/s (%.2f s), %s\n", messages / real, real,
                complete ? "none lost" : "MESSAGES LOST");
    std::printf("    ratio %.2f   goal >= 0.50\n", bare / real);
    std::printf("    for reference, the listener alone without intake and view: %.0f msg/s (ratio %.2f)\n",
                messages / alone, bare / alone);

    udpFlood(window, 20000, udpSeconds);
    return 0;
}

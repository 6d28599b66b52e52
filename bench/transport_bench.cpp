// Cost of one message through the transport, next to the floor of the same socket kind.
//
//   (a) bare floor: a trivial client and server exchange a 16-byte header, 32 text bytes and a 4-byte
//       reply on one kept connection;
//   (b) SendLogMessage of the same text into the real receiving end, which runs the real intake (default
//       options) against an in-memory log view;
//   (c) four sender processes at once through SendLogMessage into that receiving end;
//   (d) the same four processes with the bare client against the bare server;
//   (e) for reference: a new connection per message, as a sender that kept no connection would make;
//   (f) SendLogMessageAt (a level, a file, a line and a function) into the same receiving end, in turn with
//       (b), and the two sent message by message in turn (medians);
//   (g) the four processes of (c) sending that call instead.
//
// Goals: b/a <= 1.5 per message, c/d >= 0.7 in messages per second, f/b <= 1.05, g/c >= 0.9. Prints
// figures; never fails.
// Usage: transport_bench [messages per single-client figure over all rounds, default 15000]

#include "bench/BareSocket.h"
#include "engine/log/Intake.h"
#include "engine/log/Options.h"
#include "engine/text/LogText.h"
#include "engine/transport/Receiver.h"
#include "sender/VexLink.h"
#include "sender/VexLinkWire.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace vextrel::bench;
constexpr int kClients = 4;
constexpr int kRounds = 3;

// The real receiving end running the real intake, through the sink the window gives it, into an
// in-memory view, until SIGTERM. The default
// options show numbers and process ids, not the time, so the fixed clock is never read.
void realLogger(const std::string& path, vextrel::test::ProgressPipe& ready) {
    const vextrel::Options options;
    vextrel::LogText view("Debug  message information:\r\n");
    vextrel::Intake intake(options, view, [] { return vextrel::TimeOfDay{12, 0, 0}; });
    vextrel::IntakeSink sink(intake, [](const std::exception& error) {
        std::fprintf(stderr, "transport_bench: the intake failed: %s\n", error.what());
    });
    vextrel::Receiver receiver(sink);
    const auto result = receiver.start(path);
    if (result.status != vextrel::ListenStatus::Listening) {
        std::fprintf(stderr, "transport_bench: cannot receive on %s: %s\n", result.path.c_str(),
                     std::strerror(result.error));
        return;
    }
    ready.signal();
    while (!g_stopServer)
        receiver.pollOnce(100);
}

// Seconds for `messages` sends on this process's one connection.
double timeSends(int messages, const std::function<void()>& sendOne) {
    sendOne(); // connect and warm up outside the measurement
    const auto start = Clock::now();
    for (int i = 0; i < messages; ++i)
        sendOne();
    return secondsSince(start);
}

// Median microseconds of SendLogMessage and of SendLogMessageAt sent in turn, message by message, each
// first as often as the other: load that comes and goes falls on both alike.
std::pair<double, double> alternatingMedians(int messages) {
    std::vector<double> plain;
    std::vector<double> located;
    SendLogMessage(kText);
    for (int i = 0; i < messages; ++i) {
        for (int k = 0; k < 2; ++k) {
            const bool withFields = (i + k) % 2 == 1;
            const auto start = Clock::now();
            if (withFields)
                SendLogMessageAt(VEXLINK_LEVEL_WARNING, __FILE__, __LINE__, __func__, kText.c_str());
            else
                SendLogMessage(kText);
            (withFields ? located : plain).push_back(secondsSince(start) * 1e6);
        }
    }
    std::sort(plain.begin(), plain.end());
    std::sort(located.begin(), located.end());
    return {plain[plain.size() / 2], located[located.size() / 2]};
}

void print(const Figure& figure) {
    std::printf("%-58s %10.2f %12.0f\n", figure.name, figure.microsPerMessage(), figure.perSecond());
}

} // namespace

int main(int argc, char **argv) {
    const int messages = argc > 1 ? std::max(300, std::atoi(argv[1])) : 15000;
    // SendLogMessage finds the real logger here, in this process and in the sender processes alike.
    const vextrel::test::PrivateRuntimeDir folder;
    const std::string bare = folder.file("bare");
    const std::string real = folder.socketPath();
    const std::string frame = frameBytes();

    const auto bareServerProcess = startServer(bareServer, bare);
    const auto loggerProcess = startServer(realLogger, real);
    if (!bareServerProcess->started() || !loggerProcess->started())
        std::fprintf(stderr, "transport_bench: a server did not start; its figures mean nothing\n");
    SenderPool senders(kClients); // after the servers, which need none of its pipes
    const int fd = connectTo(bare);
    const int perRound = messages / kRounds;
    const int concurrentPerClient = perRound / 2;
    const int fresh = perRound / 4;
    Figure a{"(a) bare floor: bare client -> bare server", 0, perRound};
    Figure b{"(b) SendLogMessage -> Receiver + intake into a LogText", 0, perRound};
    Figure c{"(c) 4 processes: SendLogMessage -> Receiver + intake", 0, kClients * concurrentPerClient};
    Figure d{"(d) 4 processes: bare client -> bare server", 0, kClients * concurrentPerClient};
    Figure e{"(e) reference: new connection per message -> Receiver", 0, fresh};
    Figure f{"(f) SendLogMessageAt (level, file, line, function)", 0, perRound};
    Figure g{"(g) 4 processes: SendLogMessageAt -> Receiver + intake", 0, kClients * concurrentPerClient};
    std::pair<double, double> medians{0, 0};
    // Interleaved rounds, best of each: other load on the machine then hits the figures alike.
    for (int round = 0; round < kRounds; ++round) {
        a.keepBest(timeSends(perRound, [&] { bareRoundTrip(fd, frame); }));
        // (b) and (f) in turn first: the one that follows another figure's round is slower on a busy
        // machine.
        for (int k = 0; k < 2; ++k) {
            if ((round + k) % 2 == 0)
                b.keepBest(timeSends(perRound, [] { SendLogMessage(kText); }));
            else
                f.keepBest(timeSends(perRound, [] {
                    SendLogMessageAt(VEXLINK_LEVEL_WARNING, __FILE__, __LINE__, __func__, kText.c_str());
                }));
        }
        const auto roundMedians = alternatingMedians(perRound / 2);
        if (medians.first == 0 || roundMedians.first < medians.first)
            medians = roundMedians;
        d.keepBest(senders.run(SenderPool::Mode::Bare, bare, concurrentPerClient));
        c.keepBest(senders.run(SenderPool::Mode::VexLink, real, concurrentPerClient));
        g.keepBest(senders.run(SenderPool::Mode::Located, real, concurrentPerClient));
        e.keepBest(timeSends(fresh, [&] {
            const int once = connectTo(real);
            bareRoundTrip(once, frame);
            ::close(once);
        }));
    }
    ::close(fd);

    std::printf("VexLink transport: %zu-byte texts, Unix stream socket, one reply per message\n",
                kText.size());
    std::printf("%-58s %10s %12s\n", "", "us/message", "messages/s");
    for (const Figure& figure : {a, b, c, d, e, f, g})
        print(figure);
    std::printf("b/a = %.2f per message (goal <= 1.5)\n", b.microsPerMessage() / a.microsPerMessage());
    std::printf("c/d = %.2f in messages/s (goal >= 0.7)\n", c.perSecond() / d.perSecond());
    std::printf("e/b = %.2f: what a connection per call would cost\n",
                e.microsPerMessage() / b.microsPerMessage());
    std::printf(
        "f/b = %.2f per message, a call with a level and a place against SendLogMessage (goal <= 1.05)\n",
        f.microsPerMessage() / b.microsPerMessage());
    std::printf("    the same message by message, medians: %.2f / %.2f us = %.2f (goal <= 1.05)\n",
                medians.second, medians.first, medians.second / medians.first);
    std::printf("g/c = %.2f in messages/s, four senders with fields against without (goal >= 0.9)\n",
                g.perSecond() / c.perSecond());
    return 0;
}

// One huge message into the real Vextrel window (offscreen), sent over the socket by SendLogMessage
// from another process, while the GUI thread runs its event loop:
//
//   - the longest time the GUI thread is busy in one go (from the event dispatcher waking up to it
//     blocking again) while the message is received and shown; goal <= 100 ms;
//   - the round trip of a small message from a second sender process, sent right after the big one's
//     reply, for one second, next to its idle round trips for one second before it (the median next to
//     the median, the slowest next to the slowest of as many); goal <= 2 times idle;
//   - the memory the window holds after showing it, above the message's own bytes in the log; goal
//     <= 3 times the message's size.
//
// For a 64 MiB message without spaces, a 64 MiB message of words, a 1 MiB hex line, a line of 64,000
// bytes of log-like words, about the longest that the view lays out whole at once to find where its rows
// start, and 4 MiB of them, which it cuts so bit by bit while the second sender sends. The log is cleared
// between them. Prints figures; never
// fails.

#include "bench/BareSocket.h"
#include "bench/GuiBusySpan.h"
#include "engine/memory/BlockPool.h"
#include "engine/text/LogText.h"
#include "logger/LogTextView.h"
#include "logger/Unit1.h"
#include "tests/support/TestSupport.h"

#include "sender/VexLink.h"
#include "sender/VexLinkWire.h"

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string bigMessage(char kind) {
    std::string text;
    if (kind == 'n') {
        text.assign(64u << 20, 'x');
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = "0123456789ABCDEF"[(i * 13) % 16];
    } else if (kind == 'w') {
        text.reserve(64u << 20);
        for (unsigned i = 0; text.size() + 16 < (64u << 20); ++i)
            text += "word" + std::to_string(i % 100000) + ' ';
    } else if (kind == 'l' || kind == 'm') {
        static const char *const kWords[] = {"GET",   "/api/v2/items?id=42", "user-agent:", "(pid=4711)",
                                             "a-b-c", "key=value;",          "0x7ffe42",    "done."};
        const std::size_t size = kind == 'l' ? 64000 : 4u << 20;
        for (unsigned i = 0; text.size() + 32 < size; ++i)
            text += std::string(kWords[(i * 5 + i / 8) % 8]) + ' ';
    } else {
        text.assign(1u << 20, 'x');
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = "0123456789abcdef"[(i * 7) % 16];
    }
    return text;
}

// The sender process: reads a command byte, answers with a double (seconds).
//   n, w, h, l, m: send that big message, answer its round trip;
//   p: send a small message, answer its round trip.
void senderMain(int commands, int answers) {
    char command = 0;
    while (::read(commands, &command, 1) == 1) {
        std::string text = command == 'p' ? std::string("ping") : bigMessage(command);
        const auto start = Clock::now();
        SendLogMessageN(text.data(), text.size());
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (::write(answers, &seconds, sizeof seconds) != sizeof seconds)
            break;
    }
}

using Sender = vextrel::bench::SenderProcess;

// The round trip of the message `command` names, in seconds; -1 when the sender is gone.
double run(const Sender& sender, char command) {
    double seconds = -1;
    if (!sender.start(command) || !sender.readAnswer(&seconds, sizeof seconds))
        return -1;
    return seconds;
}

struct Scenario {
    const char *name;
    char kind;
    double busyMs = 0;
    double idleRoundTripMs = 0;
    double idleWorstMs = 0;
    double coldIdleMs = 0; // the first round trip after the sender and the window were quiet a while
    double firstAfterMs = 0;
    double medianAfterMs = 0;
    double worstAfterMs = 0;
    double bigRoundTripS = 0;
    double memoryAboveBytes = 0; // times the message's size
    double size = 0;
};

using vextrel::bench::GuiBusySpan;
using vextrel::bench::onGuiThread;

void measure(std::vector<Scenario>& scenarios, const Sender& big, const Sender& small, GuiBusySpan& busy) {
    for (Scenario& s : scenarios) {
        onGuiThread([] {
            Vextrel->Act_Clear->trigger(); // as a user clears: the log and its entries
            Vextrel->mmInf->applyPendingChanges();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        onGuiThread([] {
            // What the last message freed goes back to the system, from the heap and from the pools,
            // which would otherwise keep it for the next log and hide the growth measured below.
            malloc_trim(0);
            vextrel::BlockPool::trimAll();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // As many round trips as after the big message (one second of them), so that the slowest of
        // each is drawn from as many.
        std::vector<double> idle;
        const auto idleStart = Clock::now();
        while (Clock::now() - idleStart < std::chrono::seconds(1))
            idle.push_back(run(small, 'p'));
        std::sort(idle.begin(), idle.end());
        s.idleRoundTripMs = idle[idle.size() / 2] * 1e3;
        s.idleWorstMs = idle.back() * 1e3;
        // The first message after a quiet spell wakes an idle CPU, the sender and the window: on a
        // virtual machine that alone costs several idle round trips. It is the floor of the first one
        // after the big message, which the sender sends after as long a wait.
        std::vector<double> cold;
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            cold.push_back(run(small, 'p'));
        }
        std::sort(cold.begin(), cold.end());
        s.coldIdleMs = cold[cold.size() / 2] * 1e3;
        long long rssBefore = 0;
        std::size_t logBefore = 0;
        onGuiThread([&] {
            rssBefore = vextrel::test::statusBytes("VmRSS:");
            logBefore = Vextrel->mmInf->logText().size();
        });
        busy.reset();
        s.bigRoundTripS = run(big, s.kind);
        // Small messages for one second after the big reply: the window keeps answering.
        const auto after = Clock::now();
        std::vector<double> rtts;
        while (Clock::now() - after < std::chrono::seconds(1))
            rtts.push_back(run(small, 'p'));
        s.firstAfterMs = rtts.front() * 1e3;
        std::sort(rtts.begin(), rtts.end());
        s.medianAfterMs = rtts[rtts.size() / 2] * 1e3;
        s.worstAfterMs = rtts.back() * 1e3;
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the frames that show it
        s.busyMs = busy.longestMs();
        onGuiThread([&] {
            Vextrel->mmInf->viewport()->repaint();
            const double added = static_cast<double>(Vextrel->mmInf->logText().size() - logBefore);
            s.size = added;
            s.memoryAboveBytes =
                (static_cast<double>(vextrel::test::statusBytes("VmRSS:") - rssBefore) - added) / added;
        });
    }
}

// The same message straight into the window's log, without the socket and the intake: where the GUI
// thread's time goes.
void viewAlone(const Scenario& s) {
    const std::string text = bigMessage(s.kind);
    LogTextView& view = *Vextrel->mmInf;
    vextrel::LogDocument& log = Vextrel->document();
    log.clear();
    view.applyPendingChanges();
    const auto start = Clock::now();
    log.entries().append(text);
    const auto appended = Clock::now();
    view.applyPendingChanges();
    view.viewport()->repaint();
    const auto shown = Clock::now();
    view.selectAll();
    view.copy();
    const auto copied = Clock::now();
    log.clear();
    view.applyPendingChanges();
    view.viewport()->repaint();
    const auto cleared = Clock::now();
    const auto ms = [](auto from, auto to) {
        return std::chrono::duration<double, std::milli>(to - from).count();
    };
    // Floor: one copy of the message into memory not touched before, as appending or copying must make.
    const auto floorStart = Clock::now();
    {
        std::unique_ptr<char[]> fresh(new char[text.size()]);
        std::memcpy(fresh.get(), text.data(), text.size());
        asm volatile("" : : "r"(fresh.get()) : "memory");
    }
    const double floorMs = ms(floorStart, Clock::now());
    std::printf("  %-22s append %6.1f ms, first frame %5.1f ms, select all + copy %6.1f ms, clear %4.1f ms; "
                "floor: one copy into new memory %6.1f ms\n",
                s.name, ms(start, appended), ms(appended, shown), ms(shown, copied), ms(copied, cleared),
                floorMs);
}

} // namespace

int main(int argc, char *argv[]) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const vextrel::test::PrivateRuntimeDir runtimeDir;
    if (!runtimeDir.isValid()) {
        std::fprintf(stderr, "long_message_bench: no temporary folder\n");
        return 0;
    }
    const std::string& folder = runtimeDir.path();

    // The senders exist before Qt starts a thread: one sends the big messages, the other the small ones
    // before and after, as another program would.
    const std::optional<Sender> bigSender = vextrel::bench::startSenderProcess(senderMain);
    const std::optional<Sender> smallSender = vextrel::bench::startSenderProcess(senderMain);
    if (!bigSender || !smallSender) {
        std::perror("long_message_bench: sender");
        return 0;
    }

    std::vector<Scenario> scenarios{{"64 MiB without spaces", 'n'},
                                    {"64 MiB of words", 'w'},
                                    {"1 MiB hex line", 'h'},
                                    {"64 KB of log words", 'l'},
                                    {"4 MiB of log words", 'm'}};
    {
        QApplication app(argc, argv);
        Vextrel = new TVextrel;
        if (!Vextrel->startReceiving(folder + "/" VEXLINK_SOCKET_NAME))
            std::fprintf(stderr, "long_message_bench: the window does not receive\n");
        Vextrel->show();
        GuiBusySpan busy;
        busy.start();
        std::thread controller([&] {
            measure(scenarios, *bigSender, *smallSender, busy);
            QMetaObject::invokeMethod(
                qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
        });
        QApplication::exec();
        controller.join();
        busy.stop();
        std::printf("The log view alone, the same messages appended directly (no socket, no intake):\n");
        for (const Scenario& s : scenarios)
            viewAlone(s);
        delete Vextrel;
        Vextrel = nullptr;
    }
    vextrel::bench::stopSenderProcesses({*bigSender, *smallSender});

    std::printf("One huge message into the Vextrel window (offscreen), sent by SendLogMessage from another "
                "process\n");
    std::printf("%-22s %13s %24s %23s %10s %10s\n", "", "busiest span", "idle RTT", "RTT in the 1 s after",
                "RSS above", "big msg");
    std::printf("%-22s %13s %24s %23s %10s %10s\n", "", "(goal 100 ms)", "median / max / cold",
                "first / median / max", "its bytes", "RTT");
    for (const Scenario& s : scenarios)
        std::printf("%-22s %10.1f ms %6.3f /%6.3f /%6.3f ms %6.3f /%6.3f /%6.3f ms %9.2fx %8.2f s\n", s.name,
                    s.busyMs, s.idleRoundTripMs, s.idleWorstMs, s.coldIdleMs, s.firstAfterMs, s.medianAfterMs,
                    s.worstAfterMs, s.memoryAboveBytes, s.bigRoundTripS);
    std::printf(
        "goals: busiest span <= 100 ms; RTT after the big reply <= 2x idle (first against cold idle, the\n"
        "first after 300 ms of quiet; median against idle median; max against idle max); RSS above the\n"
        "message's bytes in the log <= 3x its size\n");
    return 0;
}

// The real Vextrel window (offscreen) while another process sends it ten messages a second of one letter
// with 21,800 combining marks (43.6 KB, as a datagram may carry), over the socket by SendLogMessage:
//
//   - how soon the event loop answers: the round trips of a second sender's small messages during five
//     seconds of that, median, 90th percentile and slowest; goal: median <= 50 ms. Next to them the same
//     sender's when the window is idle, and while ten messages a second of 43.6 KB of words arrive
//     instead: what a long message costs anyway;
//   - the longest time the GUI thread is busy in one go meanwhile (a 1 ms timer on it notes the longest
//     gap between its firings).
//
// The same two loads are measured again with the log in DejaVu Sans, a font that stacks the marks (the
// window's own font, a Courier New or its substitute, may draw them all in one place).
//
// Prints figures; never fails.

#include "bench/BareSocket.h"
#include "bench/GuiBusySpan.h"
#include "logger/LogTextView.h"
#include "logger/Unit1.h"
#include "tests/support/TestSupport.h"

#include "sender/VexLink.h"
#include "sender/VexLinkWire.h"

#include <QApplication>
#include <QFont>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLoad = std::chrono::seconds(5);
constexpr int kPerSecond = 10;
constexpr int kMarks = 21800;
// A small message, and a look at how soon the GUI thread runs a posted call, this often: seldom enough
// that the screen shows the other sender's messages.
constexpr auto kProbeEvery = std::chrono::milliseconds(100);
constexpr auto kPostEvery = std::chrono::milliseconds(10);

std::string loadMessage(char kind) {
    std::string text = "a";
    for (int i = 0; i < kMarks; ++i)
        text += "\xCC\x81"; // U+0301 COMBINING ACUTE ACCENT
    if (kind == 'w') {
        const std::size_t size = text.size();
        text.clear();
        for (unsigned i = 0; text.size() < size; ++i)
            text += "word" + std::to_string(i % 1000) + ' ';
        text.resize(size);
    }
    return text;
}

// A sender process: reads a command byte and answers.
//   m, w: sends that message ten times a second for kLoad, then answers 0 as a count;
//   p: sends a small message every kProbeEvery for kLoad, then answers their count and round trips.
void senderMain(int commands, int answers) {
    char command = 0;
    while (::read(commands, &command, 1) == 1) {
        std::vector<double> rtts;
        const auto start = Clock::now();
        if (command == 'p') {
            // Between the messages of the other sender, so that the log shows theirs.
            for (int i = 0; Clock::now() - start < kLoad; ++i) {
                std::this_thread::sleep_until(start + kProbeEvery / 2 + i * kProbeEvery);
                const auto sent = Clock::now();
                SendLogMessage("ping");
                rtts.push_back(std::chrono::duration<double>(Clock::now() - sent).count());
            }
        } else {
            const std::string text = loadMessage(command);
            for (int i = 0; Clock::now() - start < kLoad; ++i) {
                std::this_thread::sleep_until(start + i * std::chrono::milliseconds(1000 / kPerSecond));
                SendLogMessageN(text.data(), text.size());
            }
        }
        const std::size_t count = rtts.size();
        if (::write(answers, &count, sizeof count) != sizeof count ||
            !vextrel::test::writeAll(answers, std::string_view(reinterpret_cast<const char *>(rtts.data()),
                                                               count * sizeof(double))))
            break;
    }
}

using Sender = vextrel::bench::SenderProcess;

// A sender's round trips, once it is done.
std::vector<double> results(const Sender& sender) {
    std::size_t count = 0;
    if (!sender.readAnswer(&count, sizeof count))
        return {};
    std::vector<double> rtts(count);
    if (!sender.readAnswer(rtts.data(), count * sizeof(double)))
        return {};
    return rtts;
}

struct Scenario {
    const char *name;
    char kind;             // 0: nobody else sends
    const char *font = ""; // the log's font, when not the window's own
    double medianMs = 0;
    double p90Ms = 0;
    double worstMs = 0;
    std::size_t roundTrips = 0;
    double postedMedianMs = 0;
    double postedP90Ms = 0;
    double busyMs = 0;
};

double percentile(std::vector<double>& values, int percent) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * static_cast<std::size_t>(percent) / 100)];
}

using vextrel::bench::GuiBusySpan;
using vextrel::bench::onGuiThread;

void measure(std::vector<Scenario>& scenarios, const Sender& load, const Sender& probe, GuiBusySpan& busy) {
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the window's first paints
    for (Scenario& s : scenarios) {
        onGuiThread([&s] {
            static const QFont logFont = Vextrel->mmInf->font();
            QFont font = logFont;
            if (*s.font)
                font.setFamily(QString::fromLatin1(s.font));
            Vextrel->mmInf->setFont(font);
            Vextrel->Act_Clear->trigger();
            Vextrel->mmInf->applyPendingChanges();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        busy.reset();
        if (s.kind && !load.start(s.kind))
            std::perror("marks_bench: sender");
        if (!probe.start('p'))
            std::perror("marks_bench: sender");
        // Meanwhile, how long a call posted to the GUI thread waits: what input and painting wait for.
        std::vector<double> posted;
        std::atomic<int> pending{0};
        const auto start = Clock::now();
        for (int i = 0; Clock::now() - start < kLoad; ++i) {
            std::this_thread::sleep_until(start + i * kPostEvery);
            if (pending > 0)
                continue; // still waiting for the last one: it counts, a second would only queue
            const auto at = Clock::now();
            ++pending;
            QMetaObject::invokeMethod(
                qApp,
                [&posted, &pending, at] {
                    posted.push_back(std::chrono::duration<double>(Clock::now() - at).count() * 1e3);
                    --pending;
                },
                Qt::QueuedConnection);
        }
        std::vector<double> rtts = results(probe);
        if (s.kind)
            results(load);
        onGuiThread([] {}); // the last posted call has run
        s.busyMs = busy.longestMs();
        s.roundTrips = rtts.size();
        for (double& rtt : rtts)
            rtt *= 1e3;
        s.medianMs = percentile(rtts, 50);
        s.p90Ms = percentile(rtts, 90);
        s.worstMs = percentile(rtts, 100);
        s.postedMedianMs = percentile(posted, 50);
        s.postedP90Ms = percentile(posted, 90);
    }
}

} // namespace

int main(int argc, char *argv[]) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const vextrel::test::PrivateRuntimeDir runtimeDir;
    if (!runtimeDir.isValid()) {
        std::fprintf(stderr, "marks_bench: no temporary folder\n");
        return 0;
    }
    // The senders exist before Qt starts a thread.
    const std::optional<Sender> load = vextrel::bench::startSenderProcess(senderMain);
    const std::optional<Sender> probe = vextrel::bench::startSenderProcess(senderMain);
    if (!load || !probe) {
        std::perror("marks_bench: sender");
        return 0;
    }
    std::vector<Scenario> scenarios{{"idle window", 0},
                                    {"10/s: a + 21,800 U+0301", 'm'},
                                    {"10/s: 43.6 KB of words", 'w'},
                                    // A font that stacks marks above their letter, as high as they go.
                                    {"  the same in DejaVu Sans", 'm', "DejaVu Sans"},
                                    {"  words in DejaVu Sans", 'w', "DejaVu Sans"}};
    {
        QApplication app(argc, argv);
        Vextrel = new TVextrel;
        if (!Vextrel->startReceiving(runtimeDir.path() + "/" VEXLINK_SOCKET_NAME))
            std::fprintf(stderr, "marks_bench: the window does not receive\n");
        Vextrel->show();
        GuiBusySpan busy;
        busy.start();
        std::thread controller([&] {
            measure(scenarios, *load, *probe, busy);
            QMetaObject::invokeMethod(
                qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
        });
        QApplication::exec();
        controller.join();
        busy.stop();
        delete Vextrel;
        Vextrel = nullptr;
    }
    vextrel::bench::stopSenderProcesses({*load, *probe});

    std::printf(
        "The Vextrel window (offscreen) for %lld s while another process sends it ten messages a second\n",
        static_cast<long long>(kLoad.count()));
    std::printf("%-26s %30s %26s %13s\n", "", "round trip of a small message", "a call posted to the GUI",
                "busiest span");
    std::printf("%-26s %30s %26s %13s\n", "", "median / 90th pct / slowest", "thread: median / 90th pct",
                "of the GUI");
    for (const Scenario& s : scenarios)
        std::printf("%-26s %7.2f /%7.2f /%7.2f ms (%zu) %11.2f /%7.2f ms %10.1f ms\n", s.name, s.medianMs,
                    s.p90Ms, s.worstMs, s.roundTrips, s.postedMedianMs, s.postedP90Ms, s.busyMs);
    const Scenario& marks = scenarios[1];
    std::printf("goal: median round trip under the marks <= 50 ms: %.2f ms (%s); floors: the idle window "
                "(%.2f ms), the same bytes as words (%.2f ms)\n",
                marks.medianMs, marks.medianMs <= 50 ? "met" : "missed", scenarios[0].medianMs,
                scenarios[2].medianMs);
    return 0;
}

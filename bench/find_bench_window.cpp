// The parts of find_bench that run the real window: typing into its find bar (find_bench_typing.cpp),
// and a sender's round trips over the socket while the window counts the matches of a pattern over
// 10,000,000 entries and builds a filter over them, next to the same sender's round trips while the
// window is idle. Goal: at most 2 times the idle median.

#include "bench/BareSocket.h"
#include "bench/FindBenchSupport.h"
#include "logger/FindBar.h"
#include "logger/Unit1.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vextrel::bench;

constexpr int kEntries = 10'000'000;
constexpr int kIdleRoundTrips = 3000;
constexpr int kRounds = 3;

QtMessageHandler g_defaultMessageHandler = nullptr;

// The offscreen platform warns that it cannot pass on size hints; that line would only clutter the
// figures.
void withoutSizeHintWarning(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (!message.contains(QLatin1String("propagateSizeHints")))
        g_defaultMessageHandler(type, context, message);
}

struct RoundTrips {
    std::vector<double> micros;
    double seconds = 0;
    void add(double roundTrip) { micros.push_back(roundTrip * 1e6); }
    void sort() { std::sort(micros.begin(), micros.end()); }
    double median() const { return micros.empty() ? 0 : micros[micros.size() / 2]; }
    double p99() const { return micros.empty() ? 0 : micros[micros.size() * 99 / 100]; }
};

void keepLowerMedian(RoundTrips& best, RoundTrips measured) {
    if (best.micros.empty() || (!measured.micros.empty() && measured.median() < best.median()))
        best = std::move(measured);
}

double oneRoundTrip() {
    const auto start = Clock::now();
    SendLogMessage(kText.c_str());
    return secondsSince(start);
}

// Runs body on the GUI thread and waits for it.
template <typename Body> void onGui(Body body) {
    QMetaObject::invokeMethod(qApp, body, Qt::BlockingQueuedConnection);
}

void printRow(const char *name, const RoundTrips& during, const RoundTrips& idle) {
    std::printf("%-44s median %7.1f us (idle %5.1f) ratio %5.2f goal <= 2.0;  p99 %8.1f us (idle %6.1f) "
                "ratio %6.2f;  %zu round trips in %.2f s\n",
                name, during.median(), idle.median(), during.median() / idle.median(), during.p99(),
                idle.p99(), during.p99() / idle.p99(), during.micros.size(), during.seconds);
}

} // namespace

int windowTyping(const std::string& folder);

namespace {

int windowRoundTrips() {
    const vextrel::test::PrivateRuntimeDir folder;
    auto *window = new TVextrel;
    if (!window->startReceiving(folder.socketPath())) {
        std::fprintf(stderr, "find_bench: the window does not receive on %s\n", folder.socketPath().c_str());
        delete window;
        return 1;
    }
    FindBar *bar = window->findBar();
    {
        static const char *const kWords[] = {"connect", "read",  "write",  "timeout", "retry", "buffer",
                                             "socket",  "frame", "value",  "state",   "queue", "worker",
                                             "ready",   "flush", "ошибка", "данные"};
        std::mt19937 random(11);
        vextrel::EntryLog& log = window->document().entries();
        for (int i = 1; i <= kEntries; ++i) {
            log.beginEntry(vextrel::bench::onConnection(800 + static_cast<std::uint32_t>(i % 8)));
            log.append(std::to_string(i) + ". PID: 80" + std::to_string(i % 8) + " " +
                       kWords[random() % std::size(kWords)] + " " + std::to_string(random() % 1000));
        }
    }
    window->show();
    const double megabytes = static_cast<double>(window->document().entries().wholeText().size()) / 1e6;

    // The GUI thread says whether the work still runs; the sender keeps sending until it ends.
    std::atomic<bool> busy{false};
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        busy = bar->isCounting() || window->document().entries().isRebuilding() || bar->isWorkerBusy();
    });
    watch.start();

    // Rounds interleave the idle figure with the busy ones and the round with the lowest median of each
    // is kept, so that other load on the machine hits a figure and its floor alike.
    RoundTrips idle;
    RoundTrips counting;
    RoundTrips filtering;
    std::thread controller([&] {
        SendLogMessage(kText.c_str()); // connected outside the timing
        const auto during = [&](const std::function<void()>& start) {
            RoundTrips trips;
            const auto begin = Clock::now();
            onGui([&] {
                start();
                busy = true;
            });
            while (busy)
                trips.add(oneRoundTrip());
            trips.seconds = secondsSince(begin);
            trips.sort();
            return trips;
        };
        for (int round = 0; round < kRounds; ++round) {
            RoundTrips quiet;
            for (int i = 0; i < kIdleRoundTrips; ++i)
                quiet.add(oneRoundTrip());
            quiet.sort();
            keepLowerMedian(idle, std::move(quiet));
            // A pattern that is there, so that typing it finds the first match near the caret at once.
            const char *pattern = round % 2 ? "RETRY" : "PID: 80[37] buffer \\d+";
            keepLowerMedian(counting, during([&] {
                                bar->open();
                                bar->Regex->setChecked(round % 2 == 0);
                                bar->Field->setText(QString::fromUtf8(pattern));
                            }));
            // Hiding the entries that hold a word shows the other fifteen sixteenths: the most to copy.
            keepLowerMedian(filtering, during([&] {
                                bar->Regex->setChecked(false);
                                bar->Field->setText(QStringLiteral("timeout"));
                                bar->HideMatching->setChecked(true);
                            }));
            onGui([&] {
                bar->showAll();
                bar->close();
            });
        }
        QMetaObject::invokeMethod(
            qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    QApplication::exec();
    controller.join();
    std::printf("\nThe window with %d entries (%.0f MB), a sender's round trips over its socket, best of %d "
                "rounds:\n",
                kEntries, megabytes, kRounds);
    printRow("while counting the matches of a pattern", counting, idle);
    printRow("while a filter hides 1/16 of the entries", filtering, idle);
    delete window;
    return 0;
}

} // namespace

// Both parts that run the real window, in one application.
int windowParts(int argc, char **argv, const std::string& folder, bool typing, bool roundTrips) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    g_defaultMessageHandler = qInstallMessageHandler(withoutSizeHintWarning);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vextrel"));
    if (typing) {
        const vextrel::test::PrivateRuntimeDir runtime;
        if (const int failed = windowTyping(folder))
            return failed;
    }
    return roundTrips ? windowRoundTrips() : 0;
}

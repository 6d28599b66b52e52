// The part of find_bench that runs the real window: a sender's round trips over the socket while the
// window counts the matches of a pattern over 10,000,000 entries and builds a filter over them, next to
// the same sender's round trips while the window is idle. Goal: at most 2 times the idle median.

#include "bench/BareSocket.h"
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

QtMessageHandler g_defaultMessageHandler = nullptr;

// The offscreen platform warns that it cannot pass on size hints; that line would only clutter the
// figures.
void withoutSizeHintWarning(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (!message.contains(QLatin1String("propagateSizeHints")))
        g_defaultMessageHandler(type, context, message);
}

struct RoundTrips {
    std::vector<double> micros;
    void add(double seconds) { micros.push_back(seconds * 1e6); }
    void sort() { std::sort(micros.begin(), micros.end()); }
    double median() const { return micros.empty() ? 0 : micros[micros.size() / 2]; }
    double p99() const { return micros.empty() ? 0 : micros[micros.size() * 99 / 100]; }
};

double oneRoundTrip() {
    const auto start = Clock::now();
    SendLogMessage(kText.c_str());
    return secondsSince(start);
}

// Runs body on the GUI thread and waits for it.
template <typename Body> void onGui(Body body) {
    QMetaObject::invokeMethod(qApp, body, Qt::BlockingQueuedConnection);
}

void printRow(const char *name, const RoundTrips& during, const RoundTrips& idle, double seconds) {
    std::printf("%-44s median %7.1f us (idle %5.1f) ratio %5.2f goal <= 2.0;  p99 %8.1f us (idle %6.1f) "
                "ratio %6.2f;  %zu round trips in %.2f s\n",
                name, during.median(), idle.median(), during.median() / idle.median(), during.p99(),
                idle.p99(), during.p99() / idle.p99(), during.micros.size(), seconds);
}

} // namespace

int windowRoundTrips(int argc, char **argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const vextrel::test::PrivateRuntimeDir folder;
    g_defaultMessageHandler = qInstallMessageHandler(withoutSizeHintWarning);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vextrel"));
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
        vextrel::EntryLog& log = bar->log();
        for (int i = 1; i <= kEntries; ++i) {
            log.beginEntry(800 + static_cast<std::uint32_t>(i % 8));
            log.append(std::to_string(i) + ". PID: 80" + std::to_string(i % 8) + " " +
                       kWords[random() % std::size(kWords)] + " " + std::to_string(random() % 1000));
        }
    }
    window->show();
    const double megabytes = static_cast<double>(bar->log().wholeText().size()) / 1e6;

    // The GUI thread says whether the work still runs; the sender keeps sending until it ends.
    std::atomic<bool> busy{false};
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout,
                     [&] { busy = bar->isCounting() || bar->log().isRebuilding() || bar->isWorkerBusy(); });
    watch.start();

    RoundTrips idle;
    RoundTrips openIdle;
    RoundTrips counting;
    RoundTrips filtering;
    double countSeconds = 0;
    double filterSeconds = 0;
    std::thread controller([&] {
        SendLogMessage(kText.c_str()); // connected outside the timing
        for (int i = 0; i < kIdleRoundTrips; ++i)
            idle.add(oneRoundTrip());
        const auto during = [&](RoundTrips& trips, double& seconds, const std::function<void()>& start) {
            const auto begin = Clock::now();
            onGui([&] {
                start();
                busy = true;
            });
            while (busy)
                trips.add(oneRoundTrip());
            seconds += secondsSince(begin);
        };
        // Patterns that are there, so that typing them finds the first match near the caret at once.
        for (const char *pattern : {"timeout", "RETRY", "ошибка", "PID: 80[37] buffer \\d+"}) {
            const bool regex = pattern[0] == 'P';
            during(counting, countSeconds, [&] {
                bar->open();
                bar->Regex->setChecked(regex);
                bar->Field->setText(QString::fromUtf8(pattern));
            });
        }
        // The bar open with the last pattern, nothing running: what the open bar itself costs.
        for (int i = 0; i < kIdleRoundTrips; ++i)
            openIdle.add(oneRoundTrip());
        // Hiding the entries that hold a word shows the other fifteen sixteenths: the most to copy.
        for (const bool hide : {true, false}) {
            during(filtering, filterSeconds, [&] {
                bar->Regex->setChecked(false);
                bar->Field->setText(QStringLiteral("timeout"));
                (hide ? bar->HideMatching : bar->OnlyMatching)->setChecked(true);
            });
            onGui([&] { bar->showAll(); });
        }
        QMetaObject::invokeMethod(
            qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    QApplication::exec();
    controller.join();
    idle.sort();
    counting.sort();
    openIdle.sort();
    filtering.sort();
    std::printf("\nThe window with %d entries (%.0f MB), a sender's round trips over its socket:\n", kEntries,
                megabytes);
    printRow("while counting matches (4 patterns)", counting, idle, countSeconds);
    printRow("reference: bar open, nothing running", openIdle, idle, 0);
    printRow("while filtering (hide, then only matching)", filtering, idle, filterSeconds);
    delete window;
    return 0;
}

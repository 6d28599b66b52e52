// A log past its memory budget, in the real Vextrel window (offscreen) fed over its socket by four
// `vexlink` processes at once, lines of 60 bytes: first LINES lines (at most 10,000,000) below the default
// budget, for the rate there, then, after a Clear, LINES lines with the budget set to BUDGET MiB. Prints the
// process's resident memory throughout (the peak, sampled every 20 ms, and at the end: RssAnon and RssFile),
// the rates below and beyond the budget (goal: beyond >= 0.8 of below), the longest the event loop was kept
// from a 1 ms timer (goal: <= 100 ms), how much went to the spool, and whether Save wrote every line
// byte for byte (each sender's lines all there, in order, with their exact text). The figure is
// 100,000,000 lines with a 1 GiB budget (RSS <= 1.3 GiB).
//
// Prints figures; never fails. Usage: spool_bench [LINES, default 10000000] [BUDGET MiB, default 128]
//                                                  [folder for the saved log, default $TMPDIR or /tmp]

#include "bench/VexlinkSenders.h"
#include "engine/log/LogSaver.h"
#include "engine/memory/BlockPool.h"
#include "engine/memory/LogMemory.h"
#include "logger/Unit1.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSenders = 4;
constexpr std::size_t kTextBytes = 60;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds until all four vexlink processes, each sending `linesEach` lines, have exited (every line is
// in the log then); 0 when one failed.
double sendFromFour(long long linesEach, long long firstLine = 0) {
    std::vector<std::function<void(int)>> feeders;
    for (int s = 0; s < kSenders; ++s)
        feeders.push_back([s, firstLine, linesEach](int fd) {
            vextrel::bench::feedNumberedLines(fd, s, firstLine, linesEach, kTextBytes);
        });
    return vextrel::bench::sendThroughVexlink(VEXLINK_COMMAND, {}, feeders);
}

void onGui(const std::function<void()>& work) {
    QMetaObject::invokeMethod(qApp, work, Qt::BlockingQueuedConnection);
}

// Reads the saved log (of a log cleared before the senders began) line by line: every line must be
// "N. PID: P sender S line L ...x" with each sender's L counting up from 0, and exactly `linesEach` of
// each sender's.
bool everyLineThere(const std::string& path, long long linesEach, long long& lines) {
    std::ifstream file(path, std::ios::binary);
    std::string line;
    std::array<long long, kSenders> next{};
    lines = 0;
    while (std::getline(file, line)) {
        if (line.empty() || line.back() != '\r')
            return false;
        line.pop_back();
        const std::size_t text = line.find("sender ");
        if (text == std::string::npos || line.size() - text != kTextBytes)
            return false;
        int sender = -1;
        long long number = -1;
        if (std::sscanf(line.c_str() + text, "sender %d line %lld", &sender, &number) != 2 || sender < 0 ||
            sender >= kSenders || number != next[sender])
            return false;
        char expected[kTextBytes + 2];
        std::snprintf(expected, sizeof expected, "sender %d line %-12lld ", sender, number);
        std::string entry(expected);
        entry.resize(kTextBytes, 'x');
        if (line.compare(text, std::string::npos, entry) != 0)
            return false;
        ++next[sender];
        ++lines;
    }
    return std::all_of(next.begin(), next.end(), [linesEach](long long n) { return n == linesEach; });
}

struct Figures {
    long long belowLines = 0;
    double belowSeconds = 0;
    double beyondSeconds = 0;
    double lastQuarterSeconds = 0;
    std::atomic<long long> peakRss{0};
    long long peakAnon = 0; // at the peak
    long long peakFile = 0;
    long long baseline = 0;  // before the flood, after the Clear
    long long floodPeak = 0; // the peak before Save
    long long floodPeakFile = 0;
    long long rssAnon = 0;
    long long rssFile = 0;
    long long rss = 0;
    vextrel::LogMemory::Status memory;
    std::uint64_t logBytes = 0;
    double saveSeconds = 0;
    bool saved = false;
    bool allLines = false;
    long long savedLines = 0;
    long long entries = 0;
};

} // namespace

int main(int argc, char *argv[]) {
    const long long total = argc > 1 ? std::max(4LL, std::atoll(argv[1])) : 10'000'000;
    const std::uint64_t budget = (argc > 2 ? std::max(4ULL, std::strtoull(argv[2], nullptr, 10)) : 128) << 20;
    const char *tmp = std::getenv("TMPDIR");
    const std::string folder = argc > 3 ? argv[3] : tmp && *tmp ? tmp : "/tmp";
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const vextrel::test::PrivateRuntimeDir runtime;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vextrel"));
    Vextrel = new TVextrel;
    if (!Vextrel->startReceiving(runtime.socketPath()))
        std::fprintf(stderr, "spool_bench: the window does not receive\n");
    Vextrel->show();

    // The event loop's longest stretch away from a 1 ms timer, while `probing`.
    std::atomic<bool> probing{false};
    qint64 longestBlockNs = 0;
    QElapsedTimer sinceTick;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (probing.load() && sinceTick.isValid())
            longestBlockNs = std::max(longestBlockNs, sinceTick.nsecsElapsed());
        sinceTick.restart();
    });
    tick.start();

    Figures figures;
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling.load()) {
            const long long rss = vextrel::test::statusBytes("VmRSS:");
            if (rss > figures.peakRss.load()) {
                figures.peakRss = rss;
                figures.peakAnon = vextrel::test::statusBytes("RssAnon:");
                figures.peakFile = vextrel::test::statusBytes("RssFile:");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    std::thread controller([&] {
        // Below the budget: the default one, a quarter of the machine's memory; as many lines (up to
        // 10,000,000, which a machine of 4 GB holds below it).
        figures.belowLines = std::min(total, 10'000'000LL) / kSenders * kSenders;
        figures.belowSeconds = sendFromFour(figures.belowLines / kSenders);
        onGui([&] {
            Vextrel->Act_Clear->trigger();
            vextrel::BlockPool::trimAll();
            vextrel::LogMemory::instance().setBudget(budget);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        figures.baseline = vextrel::test::statusBytes("VmRSS:");
        figures.peakRss = 0;
        onGui([&] {
            probing = true;
            sinceTick.restart();
        });
        const long long linesEach = total / kSenders;
        const long long firstPart = linesEach - linesEach / 4;
        figures.beyondSeconds = sendFromFour(firstPart);
        figures.lastQuarterSeconds = sendFromFour(linesEach - firstPart, firstPart);
        figures.beyondSeconds += figures.lastQuarterSeconds;
        onGui([&] { probing = false; });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        figures.floodPeak = figures.peakRss.load();
        figures.floodPeakFile = figures.peakFile;
        figures.rss = vextrel::test::statusBytes("VmRSS:");
        figures.rssAnon = vextrel::test::statusBytes("RssAnon:");
        figures.rssFile = vextrel::test::statusBytes("RssFile:");
        figures.memory = vextrel::LogMemory::instance().status();
        const std::string saved = folder + "/spool_bench.saved";
        onGui([&] {
            figures.logBytes = Vextrel->document().wholeText().size();
            figures.entries = static_cast<long long>(Vextrel->document().entries().entries().size());
            const auto start = Clock::now();
            figures.saved =
                static_cast<bool>(vextrel::saveLog(saved, Vextrel->document().wholeText().spans(), nullptr));
            figures.saveSeconds = secondsSince(start);
        });
        // Two senders' numbering differs from the other two only in the pid: each sender's lines are
        // checked in their order.
        figures.allLines = figures.saved && everyLineThere(saved, linesEach, figures.savedLines);
        ::unlink(saved.c_str());
        QMetaObject::invokeMethod(
            qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    QApplication::exec();
    controller.join();
    sampling = false;
    sampler.join();

    const long long linesEach = total / kSenders;
    const double lines = static_cast<double>(linesEach * kSenders);
    const double mib = 1024.0 * 1024.0;
    std::printf("%lld lines of %zu bytes from %d vexlink processes into the window (%s), budget %.0f MiB\n",
                linesEach * kSenders, kTextBytes, kSenders, qPrintable(QApplication::platformName()),
                static_cast<double>(budget) / mib);
    std::printf("%-52s %14s  %s\n", "", "figure", "goal");
    const double below = static_cast<double>(figures.belowLines) / figures.belowSeconds;
    const double beyond = lines / figures.beyondSeconds;
    const double lastQuarter =
        static_cast<double>(linesEach - (linesEach - linesEach / 4)) * kSenders / figures.lastQuarterSeconds;
    std::printf("%-52s %14.0f  (%lld lines)\n", "lines/s, below the budget (the default one)", below,
                figures.belowLines);
    std::printf("%-52s %14.0f  ratio %.2f (>= 0.8)\n", "lines/s, all lines past the budget", beyond,
                beyond / below);
    std::printf("%-52s %14.0f  ratio %.2f\n", "lines/s, the last quarter (all spooled)", lastQuarter,
                lastQuarter / below);
    std::printf("%-52s %14.1f  <= 100 ms\n", "event loop's longest block, ms",
                static_cast<double>(longestBlockNs) / 1e6);
    std::printf("%-52s %14.1f  <= 1.3 x budget (%.0f MiB); RssAnon %.1f, RssFile %.1f then\n",
                "peak RSS while past the budget, MiB", static_cast<double>(figures.peakRss.load()) / mib,
                1.3 * static_cast<double>(budget) / mib, static_cast<double>(figures.peakAnon) / mib,
                static_cast<double>(figures.peakFile) / mib);
    std::printf("%-52s %14.1f  (RssFile %.1f then); the peak above may be Save's\n",
                "peak RSS during the flood, MiB", static_cast<double>(figures.floodPeak) / mib,
                static_cast<double>(figures.floodPeakFile) / mib);
    std::printf("%-52s %14.1f\n", "RSS before the flood (the window, Qt, the bench), MiB",
                static_cast<double>(figures.baseline) / mib);
    std::printf("%-52s %14.1f  (RssAnon %.1f, RssFile %.1f)\n", "RSS at the end, MiB",
                static_cast<double>(figures.rss) / mib, static_cast<double>(figures.rssAnon) / mib,
                static_cast<double>(figures.rssFile) / mib);
    std::printf("%-52s %14.1f  (in memory %.1f MiB, spool on disk %.1f MiB)\n", "log's text, MiB",
                static_cast<double>(figures.logBytes) / mib,
                static_cast<double>(figures.memory.inMemory) / mib,
                static_cast<double>(figures.memory.spoolBlocks) / mib);
    std::printf("%-52s %14.1f\n", "spooled regions not sealed at the end, MiB",
                static_cast<double>(figures.memory.spooledOpen) / mib);
    std::printf("%-52s %14lld  (%s)\n", "entries", figures.entries, figures.memory.spoolFolder.c_str());
    std::printf("%-52s %14.1f  %s, %lld lines checked, every sender's in order: %s\n", "Save, seconds",
                figures.saveSeconds, figures.saved ? "written" : "FAILED", figures.savedLines,
                figures.allLines ? "yes" : "NO");
    delete Vextrel;
    Vextrel = nullptr;
    return 0;
}

// Messages that carry fields (a level, the time, the place in the source, the thread) against bare
// texts, in the real Vextrel window (offscreen) fed over its socket as users feed it:
//
//   (a) the round trip of one sender process: SendLogMessage next to SendLogMessageAt (a level, a file, a
//       line and a function, with the time and the thread) and VEXLOG_WARNING("%s", text), in interleaved
//       rounds, the order turned each round; and a sender that sends the three in turn, message by
//       message, timing each (medians); goal: each with fields at most 1.05 times SendLogMessage;
//   (b) four sender processes at once through the same calls, messages per second;
//   (c) 1,000,000 lines from four `vexlink` processes at once (250,000 each), bare and with
//       `--level warning` (the level and the time on every line), until the last has exited (each exits
//       after its last reply, so every line is in the log then), the log cleared before each; goal: the
//       rate with fields at least 0.9 of the rate without;
//   (d) what the log's entry index holds per entry after (b) and (c): the entries with fields beyond the
//       bytes of an entry without; goal at most 24 bytes, each distinct file and function kept once.
//
// Rounds are interleaved and the best of each figure kept, so other load hits a figure and its floor
// alike. Prints figures; never fails. Usage: fields_bench [round trips per single-sender figure, 30000];
// FIELDS_BENCH_ONLY_LINES=1 runs (c) alone.

#include "bench/BareSocket.h"
#include "bench/VexlinkSenders.h"
#include "logger/Unit1.h"
#include "tests/support/TestSupport.h"

#include <QApplication>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using namespace vextrel::bench;
constexpr int kSenders = 4;
constexpr int kRounds = 5;
constexpr int kLinesEach = 250000;

void onGui(const std::function<void()>& work) {
    QMetaObject::invokeMethod(qApp, work, Qt::BlockingQueuedConnection);
}

// Seconds until four vexlink processes (with `level`, when not null), fed `inputs`, have exited; 0 when
// one could not start or failed.
double sendFromFour(const std::array<std::string, kSenders>& inputs, const char *level) {
    std::vector<std::function<void(int)>> feeders;
    for (const std::string& input : inputs)
        feeders.push_back(vextrel::bench::feedBytes(input));
    return vextrel::bench::sendThroughVexlink(
        VEXLINK_COMMAND, level ? std::vector<std::string>{"--level", level} : std::vector<std::string>{},
        feeders);
}

// The CPU clock of the GUI thread, which runs the window and its receiving end.
clockid_t g_guiClock;

double guiCpuSeconds() {
    timespec now{};
    ::clock_gettime(g_guiClock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void keepBest(double& best, double measured) {
    if (measured > 0 && (best == 0 || measured < best))
        best = measured;
}

// One sender process that sends the three calls of (a) in turn, message by message, and times each one:
// load that comes and goes on a shared machine then falls on all three alike. Made before Qt starts a
// thread.
class AlternatingSender {
public:
    static constexpr int kCalls = 3; // SendLogMessage, SendLogMessageAt, VEXLOG_WARNING
    struct Times {
        std::array<double, kCalls> median{};
        std::array<double, kCalls> p90{};
    };

    AlternatingSender() {
        int commands[2];
        int results[2];
        if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(results, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(commands[1]);
            ::close(results[0]);
            int count = 0;
            while (::read(commands[0], &count, sizeof count) == sizeof count && count > 0) {
                const Times times = measure(count);
                (void)!::write(results[1], &times, sizeof times);
            }
            ::_exit(0);
        }
        ::close(commands[0]);
        ::close(results[1]);
        m_commands = commands[1];
        m_results = results[0];
    }
    ~AlternatingSender() {
        if (m_pid <= 0)
            return;
        ::close(m_commands);
        ::close(m_results);
        ::waitpid(m_pid, nullptr, 0);
    }
    AlternatingSender(const AlternatingSender&) = delete;
    AlternatingSender& operator=(const AlternatingSender&) = delete;

    // `count` messages of each call, interleaved; microseconds.
    Times run(int count) {
        Times times;
        if (m_pid <= 0 || ::write(m_commands, &count, sizeof count) != sizeof count ||
            ::read(m_results, &times, sizeof times) != sizeof times)
            return Times{};
        return times;
    }

private:
    static void send(int call) {
        if (call == 0)
            SendLogMessage(kText.c_str());
        else if (call == 1)
            SendLogMessageAt(VEXLINK_LEVEL_WARNING, __FILE__, __LINE__, __func__, kText.c_str());
        else
            VEXLOG_WARNING("%s", kText.c_str());
    }
    static Times measure(int count) {
        std::array<std::vector<double>, kCalls> micros;
        for (int call = 0; call < kCalls; ++call) {
            send(call); // connected outside the timing
            micros[static_cast<std::size_t>(call)].reserve(static_cast<std::size_t>(count));
        }
        for (int i = 0; i < count; ++i) {
            for (int k = 0; k < kCalls; ++k) {
                const int call = (i + k) % kCalls; // each call first as often as the others
                const auto start = Clock::now();
                send(call);
                micros[static_cast<std::size_t>(call)].push_back(secondsSince(start) * 1e6);
            }
        }
        Times times;
        for (std::size_t call = 0; call < kCalls; ++call) {
            std::sort(micros[call].begin(), micros[call].end());
            times.median[call] = micros[call][micros[call].size() / 2];
            times.p90[call] = micros[call][micros[call].size() * 9 / 10];
        }
        return times;
    }

    pid_t m_pid = -1;
    int m_commands = -1;
    int m_results = -1;
};

// The entry index of the window's log: its entries and the bytes it holds for them.
struct IndexUse {
    std::size_t entries = 0;
    std::size_t bytes = 0;       // EntryIndex::memoryInUse
    std::size_t detailBytes = 0; // of which what entries with fields hold beyond the others
};

IndexUse indexUse() {
    IndexUse use;
    onGui([&] {
        const vextrel::EntryIndex& index = Vextrel->document().entries().entries();
        use.entries = index.size();
        use.bytes = index.memoryInUse();
        use.detailBytes = index.detailMemoryInUse();
    });
    return use;
}

struct Results {
    AlternatingSender::Times alternating; // (a) message by message, the round with the lowest plain median
    Figure plain{"(a) SendLogMessage", 0, 0};
    Figure at{"    SendLogMessageAt (level, file, line, function)", 0, 0};
    Figure macro{"    VEXLOG_WARNING(\"%s\", text)", 0, 0};
    Figure plainFour{"(b) 4 processes: SendLogMessage", 0, 0};
    Figure atFour{"    4 processes: SendLogMessageAt", 0, 0};
    double lines = 0;     // (c), seconds for the bare lines
    double withLevel = 0; // (c), seconds with --level warning
    double linesCpu = 0;  // the GUI thread's CPU seconds meanwhile, best round
    double withLevelCpu = 0;
    IndexUse plainIndex, atIndex, linesIndex, levelIndex;
};

void measure(Results& results, SenderPool& senders, AlternatingSender& alternating, int messages) {
    const int perRound = messages / kRounds;
    const int perProcess = perRound / 2;
    results.plain.messages = results.at.messages = results.macro.messages = perRound;
    results.plainFour.messages = results.atFour.messages = senders.size() * perProcess;
    using Mode = SenderPool::Mode;
    const std::array<std::pair<Mode, Figure *>, 3> single = {
        {{Mode::VexLink, &results.plain}, {Mode::Located, &results.at}, {Mode::Macro, &results.macro}}};
    const bool onlyLines = std::getenv("FIELDS_BENCH_ONLY_LINES") != nullptr;
    for (int round = 0; round < kRounds && !onlyLines; ++round) {
        for (int i = 0; i < 3; ++i) {
            const auto& [mode, figure] = single[static_cast<std::size_t>((round + i) % 3)];
            figure->keepBest(senders.run(mode, {}, perRound, 1));
        }
        const AlternatingSender::Times times = alternating.run(perRound / 3);
        if (times.median[0] > 0 &&
            (results.alternating.median[0] == 0 || times.median[0] < results.alternating.median[0]))
            results.alternating = times;
        onGui([] { Vextrel->Act_Clear->trigger(); });
        results.plainFour.keepBest(senders.run(Mode::VexLink, {}, perProcess));
        results.plainIndex = indexUse();
        onGui([] { Vextrel->Act_Clear->trigger(); });
        results.atFour.keepBest(senders.run(Mode::Located, {}, perProcess));
        results.atIndex = indexUse();
    }
    std::array<std::string, kSenders> inputs;
    for (int s = 0; s < kSenders; ++s)
        inputs[s] = vextrel::bench::typicalLines(s, kLinesEach);
    for (int round = 0; round < kRounds; ++round) {
        onGui([] { Vextrel->Act_Clear->trigger(); });
        double cpu = guiCpuSeconds();
        keepBest(results.lines, sendFromFour(inputs, nullptr));
        keepBest(results.linesCpu, guiCpuSeconds() - cpu);
        results.linesIndex = indexUse();
        onGui([] { Vextrel->Act_Clear->trigger(); });
        cpu = guiCpuSeconds();
        keepBest(results.withLevel, sendFromFour(inputs, "warning"));
        keepBest(results.withLevelCpu, guiCpuSeconds() - cpu);
        results.levelIndex = indexUse();
    }
}

void printRatio(const Figure& figure, const Figure& floor, bool perMessage, const char *goal) {
    const double value = perMessage ? figure.microsPerMessage() : figure.perSecond();
    const double base = perMessage ? floor.microsPerMessage() : floor.perSecond();
    std::printf("%-52s %10.2f %10.2f %8.2f  %s\n", figure.name, value, base, value / base, goal);
}

// Bytes per entry of `with` beyond those of `without`, and what its details hold per entry.
void printIndex(const char *name, const IndexUse& with, const IndexUse& without) {
    const auto perEntry = [](std::size_t bytes, std::size_t entries) {
        return entries > 1 ? static_cast<double>(bytes) / static_cast<double>(entries - 1) : 0.0;
    };
    std::printf("%-52s %10.2f %10.2f %8.2f  <= 24 beyond\n", name, perEntry(with.bytes, with.entries),
                perEntry(without.bytes, without.entries),
                perEntry(with.bytes, with.entries) - perEntry(without.bytes, without.entries));
    std::printf("    of which details (fields, their strings once each)  %10.2f\n",
                perEntry(with.detailBytes, with.entries));
}

} // namespace

int main(int argc, char *argv[]) {
    const int messages = argc > 1 ? std::max(300, std::atoi(argv[1])) : 30000;
    ::pthread_getcpuclockid(::pthread_self(), &g_guiClock);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // SendLogMessage finds the window here, in this process and in the sender processes alike.
    const vextrel::test::PrivateRuntimeDir runtime;
    Results results;
    {
        SenderPool senders(kSenders); // before Qt starts a thread
        AlternatingSender alternating;
        QApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("vextrel"));
        Vextrel = new TVextrel;
        if (!Vextrel->startReceiving(runtime.socketPath()))
            std::fprintf(stderr, "fields_bench: the window does not receive\n");
        Vextrel->show();
        std::thread controller([&] {
            measure(results, senders, alternating, messages);
            QMetaObject::invokeMethod(
                qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
        });
        QApplication::exec();
        controller.join();

        std::printf("Messages with fields into the Vextrel window (%s), %zu-byte texts, best of %d rounds\n",
                    qPrintable(QApplication::platformName()), kText.size(), kRounds);
        std::printf("%-52s %10s %10s %8s  %s\n", "", "figure", "floor", "ratio", "goal");
        printRatio(results.plain, results.plain, true, "us/message");
        printRatio(results.at, results.plain, true, "<= 1.05");
        printRatio(results.macro, results.plain, true, "<= 1.05");
        const AlternatingSender::Times& t = results.alternating;
        const char *const calls[] = {"    message by message: SendLogMessage, median",
                                     "    SendLogMessageAt, median (90th percentile)",
                                     "    VEXLOG_WARNING, median (90th percentile)"};
        for (std::size_t call = 0; call < AlternatingSender::kCalls; ++call)
            std::printf("%-52s %10.2f %10.2f %8.2f  %s (%.2f / %.2f)\n", calls[call], t.median[call],
                        t.median[0], t.median[0] > 0 ? t.median[call] / t.median[0] : 0.0,
                        call == 0 ? "us" : "<= 1.05", t.p90[call], t.p90[0]);
        printRatio(results.plainFour, results.plainFour, false, "messages/s");
        printRatio(results.atFour, results.plainFour, false, ">= 0.9");
        const double lines = static_cast<double>(kSenders) * kLinesEach;
        if (results.lines > 0 && results.withLevel > 0)
            std::printf("%-52s %10.0f %10.0f %8.2f  >= 0.9 (%.0f / %.0f ms)\n",
                        "(c) 4 vexlink --level warning / bare, lines/s", lines / results.withLevel,
                        lines / results.lines, results.lines / results.withLevel, results.withLevel * 1e3,
                        results.lines * 1e3);
        else
            std::printf("(c) a vexlink round failed: no figure\n");
        std::printf("%-52s %10.1f %10.1f %8.2f  ms, best round\n", "    the GUI thread's CPU meanwhile",
                    results.withLevelCpu * 1e3, results.linesCpu * 1e3,
                    results.withLevelCpu / results.linesCpu);
        std::printf("(d) entry index, bytes per entry: with fields, without, difference\n");
        printIndex("    SendLogMessageAt of (b) / SendLogMessage", results.atIndex, results.plainIndex);
        printIndex("    vexlink --level warning of (c) / bare", results.levelIndex, results.linesIndex);
        delete Vextrel;
        Vextrel = nullptr;
    }
    return 0;
}

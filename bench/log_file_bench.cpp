// Writing the log to a file as it grows, in the real Vextrel window (offscreen): 1,000,000 lines from
// four `vexlink` processes at once (250,000 each, separate processes over the socket), timed from starting
// them until the last has exited (each exits after its last reply, so every line is in the log then),
// with the log written to a file (--log-file, from the log's first line) and without; goal: the rate
// with the file at least 0.9 of the rate without. After each round with the file, the file is compared
// byte for byte with what Save writes of the log. Rounds are interleaved and the best of each is kept.
//
// Prints figures; never fails. Usage: log_file_bench [folder for the files, default $TMPDIR or /tmp]

#include "bench/VexlinkSenders.h"
#include "engine/log/LogSaver.h"
#include "logger/LogFileBinding.h"
#include "logger/Unit1.h"
#include "tests/support/TestSupport.h"

#include <QApplication>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSenders = 4;
constexpr int kLinesEach = 250000;
constexpr int kRounds = 5;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds until all four vexlink processes, fed `inputs` on their standard input, have exited; 0 when one
// could not start or failed.
double sendFromFour(const std::array<std::string, kSenders>& inputs) {
    std::vector<std::function<void(int)>> feeders;
    for (const std::string& input : inputs)
        feeders.push_back(vextrel::bench::feedBytes(input));
    return vextrel::bench::sendThroughVexlink(VEXLINK_COMMAND, {}, feeders);
}

void onGui(const std::function<void()>& work) {
    QMetaObject::invokeMethod(qApp, work, Qt::BlockingQueuedConnection);
}

struct Results {
    double without = 0;
    double with = 0;
    double lag = 0; // from the senders' end until the file was whole, in the best round with the file
    bool allEqual = true;
    int compared = 0;
    std::uint64_t fileBytes = 0;
    std::uint64_t lost = 0;
};

void keepBest(double& best, double measured) {
    if (measured > 0 && (best == 0 || measured < best))
        best = measured;
}

void measure(Results& results, const std::string& folder) {
    std::array<std::string, kSenders> inputs;
    for (int s = 0; s < kSenders; ++s)
        inputs[s] = vextrel::bench::typicalLines(s, kLinesEach);
    for (int round = 0; round < kRounds; ++round) {
        onGui([] { Vextrel->Act_Clear->trigger(); });
        keepBest(results.without, sendFromFour(inputs));

        const std::string file = folder + "/log_file_bench.log";
        const std::string saved = folder + "/log_file_bench.saved";
        ::unlink(file.c_str());
        onGui([&] {
            Vextrel->Act_Clear->trigger();
            Vextrel->logFile().start(QString::fromStdString(file), 0);
        });
        const double seconds = sendFromFour(inputs);
        const auto sent = Clock::now();
        onGui([&] {
            Vextrel->logFile().waitUntilWritten();
            results.lost += Vextrel->logFile().status().lostBytes;
            Vextrel->logFile().stop();
        });
        const double lag = secondsSince(sent);
        if (seconds > 0 && (results.with == 0 || seconds < results.with)) {
            results.with = seconds;
            results.lag = lag;
        }
        onGui([&] {
            Vextrel->logFile().waitUntilWritten();
            vextrel::saveLog(saved, Vextrel->document().wholeText().spans(), nullptr);
        });
        const std::optional<std::string> written = vextrel::test::readFile(file);
        const std::optional<std::string> expected = vextrel::test::readFile(saved);
        results.allEqual = results.allEqual && written && expected && *written == *expected;
        results.fileBytes = written ? written->size() : 0;
        ++results.compared;
        ::unlink(file.c_str());
        ::unlink(saved.c_str());
    }
}

} // namespace

int main(int argc, char *argv[]) {
    const char *tmp = std::getenv("TMPDIR");
    const std::string folder = argc > 1 ? argv[1] : tmp && *tmp ? tmp : "/tmp";
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const vextrel::test::PrivateRuntimeDir runtime;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vextrel"));
    Vextrel = new TVextrel;
    if (!Vextrel->startReceiving(runtime.socketPath()))
        std::fprintf(stderr, "log_file_bench: the window does not receive\n");
    Vextrel->show();
    Results results;
    std::thread controller([&] {
        measure(results, folder);
        QMetaObject::invokeMethod(
            qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    QApplication::exec();
    controller.join();

    const double lines = static_cast<double>(kSenders) * kLinesEach;
    std::printf(
        "1,000,000 lines from %d vexlink processes into the window (%s), best of %d rounds, files in %s\n",
        kSenders, qPrintable(QApplication::platformName()), kRounds, folder.c_str());
    std::printf("%-44s %12s %12s %8s  %s\n", "", "with file", "without", "ratio", "goal");
    if (results.with > 0 && results.without > 0)
        std::printf("%-44s %12.0f %12.0f %8.2f  %s\n", "lines per second, until the senders exited",
                    lines / results.with, lines / results.without, results.without / results.with, ">= 0.9");
    else
        std::printf("a round failed: no figure\n");
    std::printf("%-44s %12.1f ms\n", "file whole after the senders exited", results.lag * 1e3);
    std::printf("%-44s %12.1f MB, %s in %d of %d rounds; bytes lost %llu\n", "file = what Save writes",
                static_cast<double>(results.fileBytes) / 1e6, results.allEqual ? "equal" : "NOT equal",
                results.allEqual ? results.compared : 0, results.compared,
                static_cast<unsigned long long>(results.lost));
    delete Vextrel;
    Vextrel = nullptr;
    return 0;
}

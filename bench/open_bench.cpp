// Opening a saved log of 1 GB in the real Vextrel window (offscreen), next to `wc -l` on the same file:
//
//   (a) from choosing the file until the log holds it and the first frame of it is painted, the window's
//       event loop running meanwhile; goal at most 2 times `wc -l`. With it: the reading alone
//       (readLogFile), and the GUI thread's longest stall while the file was opened (a 1 ms timer's
//       longest gap), which is what the user would feel as a frozen window.
//   (b) scrolling: a frame painted at the top, in the middle and at the end of the opened log.
//   (c) finding: counting the matches of a literal in the opened log, next to `grep -c` on the file, and
//       the same count in a log built as received (entry by entry), next to the same grep; goal: the
//       opened log at the received one's ratio.
//
// The file is generated in $TMPDIR (or /tmp, or the folder given) in the saved format: entries of four
// senders with the time, some in the header layout, some with several lines, and separators, CR LF line
// ends. Figures are the best of three; the file is in the page cache for all of them, as for `wc -l`. The
// first read of all goes into memory the process never had, as when `vextrel FILE` starts: the kernel's
// clearing of fresh pages is in that figure, and varies with how much free memory it has at hand.
// Prints figures; never fails. Usage: open_bench [folder] [megabytes, default 1024]

#include "engine/log/LineComposer.h"
#include "engine/log/LogFileReader.h"
#include "engine/search/TextSearch.h"
#include "logger/LogOpening.h"
#include "logger/LogTextView.h"
#include "logger/Unit1.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTries = 3;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes `megabytes` of a saved log to `path`; false when it could not.
bool generate(const std::string& path, std::size_t megabytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const std::size_t target = megabytes << 20;
    std::string buffer = "Debug  message information:\r\n";
    std::size_t written = 0;
    vextrel::Options options;
    options.set(vextrel::Option::InsrtTime, true);
    const std::string separator = std::string(vextrel::SeparatorLine) + "\r\n";
    bool ok = true;
    for (std::int32_t count = 1; ok && written + buffer.size() < target; ++count) {
        const auto pid = static_cast<std::uint32_t>(20000 + count % 4);
        const bool header = count % 1000 == 0;
        options.set(vextrel::Option::ToCaption, header);
        char time[16];
        std::snprintf(time, sizeof time, "%02d:%02d:%02d", count / 3600 % 24, count / 60 % 60, count % 60);
        buffer += vextrel::composeLine(options, count, pid,
                                       count % 97 == 0 ? "request done in 12 ms\r\n  status 200, 4312 bytes"
                                                       : "worker " + std::to_string(count % 13) +
                                                             ": processed item " + std::to_string(count),
                                       time);
        buffer += "\r\n";
        if (count % 500 == 0)
            buffer += separator;
        if (buffer.size() >= (1 << 20)) {
            ok = vextrel::test::writeAll(fd, buffer);
            written += buffer.size();
            buffer.clear();
        }
    }
    ok = ok && vextrel::test::writeAll(fd, buffer);
    return ::close(fd) == 0 && ok;
}

// Seconds a program takes on the file, its output read and thrown away; best of kTries. Not into
// /dev/null: grep sees that and stops at the first match.
double timeProgram(const char *program, std::initializer_list<const char *> arguments) {
    double best = 0;
    for (int i = 0; i < kTries; ++i) {
        int out[2];
        if (::pipe(out) != 0)
            return 0;
        const auto start = Clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char *> argv{const_cast<char *>(program)};
            for (const char *argument : arguments)
                argv.push_back(const_cast<char *>(argument));
            argv.push_back(nullptr);
            ::execvp(program, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        char discard[4096];
        while (::read(out[0], discard, sizeof discard) > 0) {
        }
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        const double seconds = secondsSince(start);
        if (!WIFEXITED(status) || WEXITSTATUS(status) > 1)
            return 0;
        best = best == 0 ? seconds : std::min(best, seconds);
    }
    return best;
}

void keepBest(double& best, double measured) {
    if (measured > 0 && (best == 0 || measured < best))
        best = measured;
}

double countSeconds(const vextrel::TextSearch& search, const vextrel::LogText& text, std::size_t& matches) {
    double best = 0;
    for (int i = 0; i < kTries; ++i) {
        const auto start = Clock::now();
        matches = search.count(text);
        keepBest(best, secondsSince(start));
    }
    return best;
}

void printRow(const char *name, double figure, double floor, const char *goal) {
    std::printf("%-52s %9.1f %9.1f ms %7.2f  %s\n", name, figure * 1e3, floor * 1e3, figure / floor, goal);
}

} // namespace

int main(int argc, char *argv[]) {
    const char *tmp = std::getenv("TMPDIR");
    const std::string folder = argc > 1 ? argv[1] : tmp && *tmp ? tmp : "/tmp";
    const std::size_t megabytes = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 1024;
    const std::string path = folder + "/open_bench.log";
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::printf("generating %zu MB in %s ...\n", megabytes, path.c_str());
    std::fflush(stdout);
    if (!generate(path, megabytes)) {
        std::fprintf(stderr, "open_bench: cannot write %s\n", path.c_str());
        return 0;
    }
    const double wc = timeProgram("wc", {"-l", path.c_str()});

    double readAlone = 0;
    double firstRead = 0; // into memory the process has never had, as when `vextrel FILE` starts
    std::size_t lines = 0;
    std::size_t entries = 0;
    for (int i = 0; i < kTries; ++i) {
        const auto start = Clock::now();
        vextrel::ReadResult result = vextrel::readLogFile(path);
        keepBest(readAlone, secondsSince(start));
        if (i == 0)
            firstRead = secondsSince(start);
        lines = result.log.text.lineCount();
        entries = result.log.entries.size() - 1;
    }

    const vextrel::test::PrivateRuntimeDir runtime;
    QApplication app(argc, argv);
    double opened = 0;
    double longestStall = 0;
    double topFrame = 0, middleFrame = 0, endFrame = 0;
    double countOpened = 0, countReceived = 0;
    std::size_t matchesOpened = 0, matchesReceived = 0;
    {
        TVextrel window;
        window.resize(681, 297);
        window.show();
        QCoreApplication::processEvents();
        for (int i = 0; i < kTries; ++i) {
            window.Act_Clear->trigger();
            QCoreApplication::processEvents();
            // A 1 ms timer: the longest gap between its firings is the longest the GUI thread was busy.
            QElapsedTimer sinceTick;
            double stall = 0;
            QTimer ticker;
            ticker.setInterval(1);
            QObject::connect(&ticker, &QTimer::timeout, [&] {
                stall = std::max(stall, static_cast<double>(sinceTick.nsecsElapsed()) / 1e9);
                sinceTick.restart();
            });
            QEventLoop loop;
            QObject::connect(&window.logOpening(), &LogOpening::finished, &loop, &QEventLoop::quit);
            const auto start = Clock::now();
            sinceTick.start();
            ticker.start();
            window.logOpening().open(QString::fromStdString(path), false);
            loop.exec();
            window.mmInf->applyPendingChanges();
            window.mmInf->viewport()->repaint();
            const double seconds = secondsSince(start);
            ticker.stop();
            if (window.mmInf->logText().size() < (megabytes << 20) / 2) {
                std::fprintf(stderr, "open_bench: the file did not open\n");
                return 0;
            }
            if (opened == 0 || seconds < opened) {
                opened = seconds;
                longestStall = stall;
            }
        }
        const auto frameAt = [&](int value) {
            const auto start = Clock::now();
            window.mmInf->verticalScrollBar()->setValue(value);
            window.mmInf->viewport()->repaint();
            return secondsSince(start);
        };
        QScrollBar *bar = window.mmInf->verticalScrollBar();
        for (int i = 0; i < kTries; ++i) {
            keepBest(topFrame, frameAt(bar->minimum()));
            keepBest(middleFrame, frameAt((bar->minimum() + bar->maximum()) / 2));
            keepBest(endFrame, frameAt(bar->maximum()));
        }

        vextrel::TextSearch search;
        search.setPattern("processed item 4242", {true, false});
        countOpened = countSeconds(search, window.document().wholeText(), matchesOpened);
        // The same bytes as a received log holds them: appended line by line, as entries arrive.
        vextrel::LogText received;
        {
            const vextrel::LogText& text = window.document().wholeText();
            std::string carried;
            text.forEachSpan(0, text.size(), [&](std::string_view span) {
                for (std::size_t lf; (lf = span.find('\n')) != std::string_view::npos;
                     span.remove_prefix(lf + 1)) {
                    if (carried.empty()) {
                        received.appendRaw(span.substr(0, lf + 1));
                    } else {
                        carried.append(span.substr(0, lf + 1));
                        received.appendRaw(carried);
                        carried.clear();
                    }
                }
                carried.append(span);
            });
            received.appendRaw(carried);
        }
        countReceived = countSeconds(search, received, matchesReceived);
    }
    const double grep = timeProgram("grep", {"-cF", "processed item 4242", path.c_str()});

    std::printf("a saved log of %zu MB: %zu lines, %zu entries; best of %d\n", megabytes, lines, entries,
                kTries);
    std::printf("%-52s %9s %9s    %7s  %s\n", "", "figure", "floor", "ratio", "goal");
    printRow("(a) open in the window until painted / wc -l", opened, wc, "<= 2");
    printRow("    reading alone (readLogFile) / wc -l", readAlone, wc, "");
    printRow("    the first read, into fresh memory / wc -l", firstRead, wc, "");
    std::printf("    GUI thread's longest stall while opening: %.1f ms\n", longestStall * 1e3);
    std::printf("(b) a frame at the top / middle / end: %.2f / %.2f / %.2f ms\n", topFrame * 1e3,
                middleFrame * 1e3, endFrame * 1e3);
    printRow("(c) count a literal in the opened log / grep -cF", countOpened, grep, "");
    printRow("    the same in a log built as received / grep -cF", countReceived, grep, "");
    std::printf(
        "    ratios: opened %.2f, received %.2f (goal: opened at the received one's); matches %zu / %zu\n",
        countOpened / grep, countReceived / grep, matchesOpened, matchesReceived);
    ::unlink(path.c_str());
    return 0;
}

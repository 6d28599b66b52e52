// What knowing a line's sender costs: showing the tooltip of a sender with a 1 MiB command line, and
// what the process table keeps and spends for 200 senders with such command lines. Prints figures next
// to their goals; never fails.
//
//   sender_tooltip_bench

#include "engine/log/ProcessInfo.h"
#include "logger/LogTextView.h"
#include "logger/SenderToolTip.h"
#include "logger/Unit1.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QToolTip>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace vextrel;

namespace {

constexpr std::size_t kCommandLineBytes = 1024 * 1024;
constexpr int kSenders = 200;

// A shell waiting for a sleep, with arguments adding up to `bytes` (the kernel takes at most 128 KiB in
// one argument); running once its command line can be read.
pid_t startLongCommandLine(std::size_t bytes) {
    constexpr std::size_t kArgument = 128 * 1024 - 1;
    std::vector<std::string> arguments{"/bin/sh", "-c", "sleep 300; :", "sh"};
    for (std::size_t left = bytes; left > 0;) {
        const std::size_t n = std::min(left, kArgument);
        arguments.emplace_back(n, 'a');
        left -= n;
    }
    std::vector<char *> argv;
    for (std::string& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
    const auto deadline = test::Clock::now() + test::kDeadline;
    while (test::readFile(cmdline).value_or(std::string()).size() < bytes && test::Clock::now() < deadline)
        ::usleep(1000);
    return pid;
}

void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

QWidget *shownToolTip() {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->inherits("QTipLabel") && w->isVisible())
            return w;
    return nullptr;
}

// A folder laid out like /proc whose pids all lead to one real process's folder.
std::string folderOfPids(const test::TempFolder& folder, pid_t real, std::uint32_t first, int count) {
    const std::string target = "/proc/" + std::to_string(real);
    for (int i = 0; i < count; ++i)
        ::symlink(target.c_str(), folder.file(std::to_string(first + static_cast<std::uint32_t>(i))).c_str());
    return folder.path();
}

// Bytes the heap hands out now, small blocks and mapped ones.
std::size_t heapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

double secondsOf(const std::function<void()>& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    const test::PrivateRuntimeDir runtime;
    QApplication app(argc, argv);
    const pid_t child = startLongCommandLine(kCommandLineBytes);
    if (child < 0) {
        std::printf("could not start a process with a long command line\n");
        return 0;
    }

    // The tooltip: made, shown and painted, as hovering the line's "PID: N" does; its floor is the
    // tooltip of this program, whose command line is short. Each is shown a few times, the best kept,
    // after one shown to warm up.
    {
        TVextrel window;
        window.show();
        window.GetWMCopyData({static_cast<std::uint32_t>(::getpid()), "x"});
        window.GetWMCopyData({static_cast<std::uint32_t>(child), "x"});
        QApplication::processEvents();
        const vextrel::LogText& text = window.mmInf->logText();
        struct Shown {
            double ms = 1e9;
            double textMs = 1e9;
            qsizetype characters = 0;
            int width = 0;
        };
        const auto show = [&](std::size_t line, Shown& best) {
            QElapsedTimer timer;
            timer.start();
            const QString tip = window.findChild<SenderToolTip *>()->text(text.lineStart(line) + 8);
            const double made = static_cast<double>(timer.nsecsElapsed()) / 1e6;
            QToolTip::showText(window.mmInf->viewport()->mapToGlobal(QPoint(10, 10)), tip,
                               window.mmInf->viewport());
            QWidget *label = shownToolTip();
            if (label)
                label->grab();
            const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
            if (ms < best.ms)
                best = {ms, made, tip.size(), label ? label->width() : -1};
            QToolTip::hideText();
            QApplication::processEvents();
        };
        Shown warmUp, shortLine, longLine;
        show(1, warmUp);
        for (int i = 0; i < 3; ++i) {
            show(2, longLine);
            show(1, shortLine);
        }
        std::printf("%-52s %9.2f ms  (text %.2f ms, %lld characters, %d px wide)   goal <= 5 ms\n",
                    "tooltip of a sender with a 1 MiB command line", longLine.ms, longLine.textMs,
                    static_cast<long long>(longLine.characters), longLine.width);
        std::printf("%-52s %9.2f ms  (text %.2f ms, %lld characters, %d px wide)   the floor\n",
                    "tooltip of a sender with a short command line", shortLine.ms, shortLine.textMs,
                    static_cast<long long>(shortLine.characters), shortLine.width);
    }

    // The process table: 200 senders, each with a 1 MiB command line (the same process under 200 pids),
    // next to 200 senders with this program's short one.
    {
        struct Noted {
            double msPerSender = 0;
            double keptKiB = 0; // the strings' sizes
            double heapKiB = 0; // what the heap grew by
        };
        const auto note = [](pid_t real, std::uint32_t first) {
            const test::TempFolder proc("vextrel-proc");
            const std::string root = folderOfPids(proc, real, first, kSenders);
            const std::size_t before = heapInUse();
            ProcessTable table(root);
            const double s = secondsOf([&] {
                for (int i = 0; i < kSenders; ++i)
                    table.noteSender(first + static_cast<std::uint32_t>(i));
            });
            const std::size_t after = heapInUse();
            std::size_t kept = 0;
            for (std::size_t slot = 0; slot < table.size(); ++slot)
                kept += table[static_cast<std::uint32_t>(slot)].commandLine.capacity() +
                        table[static_cast<std::uint32_t>(slot)].program.capacity();
            return Noted{s * 1e3 / kSenders, static_cast<double>(kept) / 1024.0 / kSenders,
                         static_cast<double>(after - before) / 1024.0 / kSenders};
        };
        const Noted longLines = note(child, 100000);
        const Noted shortLines = note(::getpid(), 100000);
        std::printf("%-52s %9.2f ms per sender  floor %.2f ms (short)   goal <= 1 ms\n",
                    "first message of a sender with a 1 MiB command line", longLines.msPerSender,
                    shortLines.msPerSender);
        std::printf("%-52s %9.1f KiB per sender (heap %.1f KiB)  floor %.1f KiB (short)   goal <= 8 KiB\n",
                    "kept of 200 such senders", longLines.keptKiB, longLines.heapKiB, shortLines.heapKiB);
    }

    // What telling a sender costs per message: asking whether the process read is still there (its
    // folder held), and for a sender beyond the held ones, reading its start time.
    {
        const test::TempFolder proc("vextrel-proc");
        const int senders = static_cast<int>(ProcessTable::kHeldFolders) + 1;
        const std::string root = folderOfPids(proc, ::getpid(), 200000, senders);
        ProcessTable table(root);
        for (int i = 0; i < senders; ++i)
            table.noteSender(static_cast<std::uint32_t>(200000 + i));
        const int n = 20'000;
        const double one = secondsOf([&] {
            for (int i = 0; i < n; ++i)
                table.noteSender(200000);
        });
        const double beyond = secondsOf([&] {
            for (int i = 0; i < n; ++i)
                table.noteSender(static_cast<std::uint32_t>(200000 + senders - 1));
        });
        std::printf("%-52s %9.2f us per message\n", "sender look-up, its folder held", one * 1e6 / n);
        std::printf("%-52s %9.2f us per message\n", "sender look-up, beyond the held folders",
                    beyond * 1e6 / n);
    }
    stop(child);
    return 0;
}

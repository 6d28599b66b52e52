// The part of find_bench that types into the real window's find bar over 1,000,000 lines, as a user
// does: the count of an absent word typed a key at a time against the same word set at once and
// against ripgrep, counts of regular expressions against grep -P, the event loop's worst answer while a
// catastrophic pattern is typed over lines it backtracks on and then cancelled, and how soon after
// Escape the worker is free for the next count. Prints figures next to their floors and goals.

#include "bench/FindBenchSupport.h"
#include "logger/FindBar.h"
#include "logger/LogTextView.h"
#include "logger/Unit1.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>

namespace {

using namespace vextrel::bench;

constexpr int kLines = 1'000'000;
// Lines on which `(a+)+$` backtracks for long at every start: 22 letters and a mark that fails it.
constexpr int kCatastrophicLines = 40;
constexpr double kCap = 20; // seconds: what a figure waits at most

void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until done() or `cap` seconds; the seconds it took, or a negative figure at the cap.
double waitFor(const std::function<bool()>& done, double cap = kCap) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (static_cast<double>(clock.nsecsElapsed()) * 1e-9 > cap)
            return -1;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return static_cast<double>(clock.nsecsElapsed()) * 1e-9;
}

// The longest the event loop took to answer a 1 ms timer.
class GapProbe {
public:
    GapProbe() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_worst = std::max(m_worst, now - m_last);
            m_last = now;
        });
        m_clock.start();
    }
    void start() {
        m_worst = 0;
        m_last = m_clock.nsecsElapsed();
        m_timer.start();
    }
    double stop() {
        m_timer.stop();
        return static_cast<double>(std::max(m_worst, m_clock.nsecsElapsed() - m_last)) * 1e-6;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_worst = 0;
};

void sendKey(QWidget *to, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(to, &press);
}

void printRatio(const char *what, double ours, const char *floorName, double floor, double goal) {
    if (ours < 0) {
        std::printf("%-58s > %6.0f ms  %s %8.1f ms   goal <= %.1f\n", what, kCap * 1e3, floorName,
                    floor * 1e3, goal);
        return;
    }
    if (floor <= 0) {
        std::printf("%-58s %8.1f ms   (%s did not run)\n", what, ours * 1e3, floorName);
        return;
    }
    std::printf("%-58s %8.1f ms   %s %8.1f ms   ratio %5.2f   goal <= %.1f\n", what, ours * 1e3, floorName,
                floor * 1e3, ours / floor, goal);
}

} // namespace

int windowTyping(const std::string& folder) {
    TVextrel window;
    FindBar *bar = window.findBar();
    std::mt19937 random(42);
    for (int i = 1; i <= kLines - kCatastrophicLines; ++i)
        window.GetWMCopyData({800 + static_cast<std::uint32_t>(i % 8), makeMessage(random)});
    for (int i = 0; i < kCatastrophicLines; ++i)
        window.GetWMCopyData({812, std::string(22, 'a') + "!"});
    window.resize(900, 600);
    window.show();
    spin(200);
    const vextrel::LogText& text = window.mmInf->logText();
    const std::string file = folder + "/vextrel-find-bench-typing.log";
    {
        std::ofstream out(file, std::ios::binary);
        for (std::string_view span : text.spans())
            out.write(span.data(), static_cast<std::streamsize>(span.size()));
    }
    std::printf("\nThe window's find bar over %d lines (%.1f MB), the last %d of them 22 letters a and a !\n",
                kLines, static_cast<double>(text.size()) / 1e6, kCatastrophicLines);

    const auto idle = [bar] { return !bar->isCounting() && !bar->isWorkerBusy(); };
    // Sets a pattern as a paste does, from an empty field, and times until the count is done.
    const auto countAtOnce = [&](const QString& pattern, bool regex, bool matchCase) {
        bar->open();
        bar->Field->clear();
        bar->Regex->setChecked(regex);
        bar->MatchCase->setChecked(matchCase);
        waitFor(idle);
        window.mmInf->setCursorPosition(0);
        double result = 1e9;
        for (int round = 0; round < 3; ++round) {
            bar->Field->clear();
            waitFor(idle);
            QElapsedTimer clock;
            clock.start();
            bar->Field->setText(pattern);
            const double waited = waitFor(idle);
            if (waited < 0)
                return -1.0;
            result = std::min(result, static_cast<double>(clock.nsecsElapsed()) * 1e-9);
        }
        return result;
    };

    // An absent word, typed a key at a time with the event loop turning between keys, against the same
    // word set at once.
    const QString absent = QStringLiteral("zebrafish");
    const double atOnce = countAtOnce(absent, false, false);
    double keyByKey = 1e9;
    for (int round = 0; round < 3 && keyByKey >= 0; ++round) {
        bar->Field->clear();
        waitFor(idle);
        QElapsedTimer clock;
        for (qsizetype n = 1; n <= absent.size(); ++n) {
            clock.start();
            bar->Field->setText(absent.left(n));
            QCoreApplication::processEvents();
        }
        const double waited = waitFor(idle);
        keyByKey = waited < 0 ? -1 : std::min(keyByKey, static_cast<double>(clock.nsecsElapsed()) * 1e-9);
    }
    printRatio("count of an absent word typed key by key, from the last key", keyByKey, "set at once", atOnce,
               1.2);
    printRatio("count of an absent word (any case), set at once", atOnce, "rg",
               commandSeconds({"rg", "--count-matches", "-i", "zebrafish", file}), 1.0);
    const double caseAtOnce = countAtOnce(absent, false, true);
    printRatio("count of an absent word (match case), set at once", caseAtOnce, "rg",
               commandSeconds({"rg", "--count-matches", "zebrafish", file}), 1.0);
    for (const char *regex : {"\\d{3}-\\d+", "\\w+@\\w+"}) {
        for (const bool matchCase : {false, true}) {
            const double ours = countAtOnce(QString::fromUtf8(regex), true, matchCase);
            printRatio((std::string("count of ") + regex + (matchCase ? " (match case)" : " (any case)") +
                        ", set at once")
                           .c_str(),
                       ours, matchCase ? "grep -cP" : "grep -ciP",
                       commandSeconds({"grep", matchCase ? "-cP" : "-ciP", regex, file}), 1.5);
        }
    }

    // A catastrophic pattern typed a key at a time with the caret and the screen over the lines it
    // backtracks on, then Escape: the event loop's longest pause, next to its longest when idle.
    GapProbe probe;
    bar->Field->clear();
    bar->Regex->setChecked(true);
    bar->MatchCase->setChecked(false);
    waitFor(idle);
    window.mmInf->setCursorPosition(text.lineStart(text.lineCount() - kCatastrophicLines - 1));
    const QString catastrophic = QStringLiteral("(a+)+$");
    const int steps = static_cast<int>(catastrophic.size()) + 2;
    probe.start();
    spin(50 * steps);
    const double idleGap = probe.stop();
    probe.start();
    for (qsizetype n = 1; n <= catastrophic.size(); ++n) {
        bar->Field->setText(catastrophic.left(n));
        spin(50);
    }
    sendKey(bar->Field, Qt::Key_Escape);
    spin(100);
    const double typedGap = probe.stop();
    std::printf("%-58s %8.1f ms   idle %8.1f ms   goal <= 100 ms\n",
                "event loop's longest pause, (a+)+$ typed, then Escape", typedGap, idleGap);
    waitFor(idle);

    // A pattern that backtracks for long on every line, then Escape: how soon a plain count typed next
    // is done, less what that count takes alone.
    const double plain = countAtOnce(QStringLiteral("timeout"), false, true);
    bar->open();
    bar->Field->clear();
    bar->Regex->setChecked(true);
    waitFor(idle);
    window.mmInf->setCursorPosition(0);
    bar->Field->setText(QStringLiteral("(\\w+)(?:.*\\1){2}=207"));
    spin(300);
    sendKey(bar->Field, Qt::Key_Escape);
    QElapsedTimer sinceEscape;
    sinceEscape.start();
    const double stopped = waitFor([bar] { return bar->isWorkerIdle(); });
    std::printf("%-58s %8.1f ms   goal <= 50 ms\n", "Escape -> the worker's threads stopped",
                stopped < 0 ? kCap * 1e3 : stopped * 1e3);
    bar->open();
    bar->Regex->setChecked(false);
    bar->MatchCase->setChecked(true);
    bar->Field->setText(QStringLiteral("timeout"));
    const double next = waitFor(idle);
    const double stop = next < 0 ? -1 : static_cast<double>(sinceEscape.nsecsElapsed()) * 1e-9 - plain;
    if (stop < 0)
        std::printf("%-58s > %6.0f ms   goal <= 50 ms\n",
                    "Escape -> the worker free (next count, less alone)", kCap * 1e3);
    else
        std::printf("%-58s %8.1f ms   (the count alone %.1f ms)   goal <= 50 ms\n",
                    "Escape -> the worker free (next count, less alone)", stop * 1e3, plain * 1e3);
    std::fflush(stdout);
    ::unlink(file.c_str());
    if (next < 0)
        std::_Exit(0); // the worker still runs what Escape did not stop; waiting for it takes minutes
    return 0;
}

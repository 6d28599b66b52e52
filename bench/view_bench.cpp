// The log view under load: the cost of one more message at 1,000 and at 1,000,000 lines, how painting
// is coalesced when messages arrive one per event-loop turn, and the memory of a million-line log
// after paging through all of it. Prints figures next to their goals; never fails.

#include "LogTextView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Resident set size in bytes, from /proc/self/status.
long long residentBytes(const char *field = "VmRSS:") {
    std::ifstream status("/proc/self/status");
    std::string key;
    long long value = 0;
    std::string unit;
    while (status >> key) {
        if (key == field) {
            status >> value >> unit;
            return value * 1024;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

// A composed line of about 60 bytes, as the intake makes them.
std::string entry(long long n) {
    std::string line = std::to_string(n) + ". PID: 812 ";
    line += "Lorem ipsum dolor sit amet, consectetur adipiscing";
    line.resize(60, '.');
    return line;
}

void fill(LogTextView& view, long long lines) {
    std::vector<std::string> batch;
    for (long long n = 1; n <= lines; ++n) {
        batch.push_back(entry(n));
        if (batch.size() == 10000 || n == lines) {
            view.appendBatch(batch);
            batch.clear();
        }
    }
}

void prepare(LogTextView& view) {
    QFont font(QStringLiteral("Courier New"), 10, QFont::Bold);
    font.setStyleHint(QFont::Monospace);
    view.setFont(font);
    view.resize(681, 254);
    view.show();
    QApplication::processEvents();
}

struct CycleCost {
    double appendMicros = 0; // append alone
    double cycleMicros = 0;  // append, catch up and paint, median
};

// One more message and its frame, at the given log length, following the newest line.
CycleCost measureCycle(long long lines) {
    LogTextView view("Debug  message information:\r\n");
    prepare(view);
    fill(view, lines);
    view.applyPendingChanges();
    view.viewport()->repaint();

    constexpr int kAppends = 20000;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < kAppends; ++i)
        view.append(entry(lines + i));
    CycleCost cost;
    cost.appendMicros = static_cast<double>(timer.nsecsElapsed()) / 1000.0 / kAppends;
    view.applyPendingChanges();
    view.viewport()->repaint();

    std::vector<double> samples;
    for (int i = 0; i < 3000; ++i) {
        timer.restart();
        view.append(entry(lines + kAppends + i));
        view.applyPendingChanges();
        view.viewport()->repaint();
        samples.push_back(static_cast<double>(timer.nsecsElapsed()) / 1000.0);
    }
    std::sort(samples.begin(), samples.end());
    cost.cycleMicros = samples[samples.size() / 2];
    return cost;
}

struct LoopCost {
    double micros = 0;
    int messages = 0;
    int paints = 0;
};

class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// Messages arriving one per event-loop turn, as from senders that each wait for their reply.
// With requestUpdate the view is asked to repaint after every message, as a plain update() would.
LoopCost measureLoop(bool requestUpdate) {
    LogTextView view("Debug  message information:\r\n");
    prepare(view);
    fill(view, 1000);
    PaintCounter counter;
    view.viewport()->installEventFilter(&counter);
    QApplication::processEvents();
    counter.paints = 0;
    // Long enough for the frame timer to fire many times.
    constexpr qint64 kRunNs = 500'000'000;
    QElapsedTimer timer;
    timer.start();
    int messages = 0;
    while (timer.nsecsElapsed() < kRunNs) {
        view.append(entry(messages++));
        if (requestUpdate) {
            view.applyPendingChanges();
            view.viewport()->update();
        }
        QApplication::processEvents();
    }
    LoopCost cost;
    cost.micros = static_cast<double>(timer.nsecsElapsed()) / 1000.0 / messages;
    cost.messages = messages;
    cost.paints = counter.paints;
    return cost;
}

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    std::printf("Log view benchmark (offscreen, 681x254, monospace bold 10 pt, 60-byte lines)\n\n");

    const CycleCost small = measureCycle(1000);
    const CycleCost large = measureCycle(1000000);
    std::printf("append alone:               %8.2f us at 1,000 lines  %8.2f us at 1,000,000 lines\n",
                small.appendMicros, large.appendMicros);
    std::printf("append + catch up + paint:  %8.2f us at 1,000 lines  %8.2f us at 1,000,000 lines\n",
                small.cycleMicros, large.cycleMicros);
    std::printf("  ratio 1,000,000 / 1,000:  %8.2f   (goal <= 1.20)\n\n",
                large.cycleMicros / small.cycleMicros);

    const LoopCost framed = measureLoop(false);
    const LoopCost perMessage = measureLoop(true);
    std::printf("one message per event-loop turn for 0.5 s:\n");
    std::printf("  16 ms frame timer:        %8.2f us/message, %7d messages, %4d paints\n", framed.micros,
                framed.messages, framed.paints);
    std::printf("  update() per message:     %8.2f us/message, %7d messages, %4d paints\n\n",
                perMessage.micros, perMessage.messages, perMessage.paints);

    // Memory: a million lines, then paged through from the top to the bottom.
    const long long before = residentBytes();
    {
        LogTextView view("Debug  message information:\r\n");
        prepare(view);
        fill(view, 1000000);
        view.applyPendingChanges();
        const long long filled = residentBytes();
        const auto raw = static_cast<double>(view.logText().size());

        QScrollBar *bar = view.verticalScrollBar();
        QElapsedTimer timer;
        timer.start();
        bar->setValue(0);
        int pages = 0;
        for (int value = 0;; value += bar->pageStep(), ++pages) {
            bar->setValue(value);
            view.viewport()->repaint();
            if (value >= bar->maximum())
                break;
        }
        const double pagingSeconds = static_cast<double>(timer.elapsed()) / 1000.0;
        const long long paged = residentBytes();
        std::printf("1,000,000 lines, raw size %.1f MB:\n", raw / 1e6);
        std::printf("  RSS growth after filling:         %7.1f MB  = %5.2f x raw  (%.0f bytes per line)\n",
                    static_cast<double>(filled - before) / 1e6, static_cast<double>(filled - before) / raw,
                    static_cast<double>(filled - before) / 1e6);
        std::printf("  RSS growth after paging through:  %7.1f MB  = %5.2f x raw  (goal <= 5.00)\n",
                    static_cast<double>(paged - before) / 1e6, static_cast<double>(paged - before) / raw);
        std::printf("  paged %d screens in %.1f s (%.0f us per screen)\n", pages, pagingSeconds,
                    pagingSeconds * 1e6 / std::max(1, pages));
    }
    std::printf("  peak RSS of the whole run:        %7.1f MB\n",
                static_cast<double>(residentBytes("VmHWM:")) / 1e6);
    return 0;
}

// The log view under load: the memory of a million-line log after paging through all of it, the cost
// of one more message at 1,000 and at 1,000,000 lines, and how painting is coalesced when messages
// arrive one per event-loop turn. Prints figures next to their goals; never fails.

#include "logger/LogTextView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Resident set size (or another size field of /proc/self/status) in bytes.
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

// A composed line of 60 bytes, as the intake makes them.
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

void measureMemory() {
    // A first small view loads fonts and the platform, so the growth below is the log's own.
    {
        LogTextView warmUp("Debug  message information:\r\n");
        prepare(warmUp);
        warmUp.viewport()->repaint();
    }
    const long long before = residentBytes();
    LogTextView view("Debug  message information:\r\n");
    prepare(view);
    fill(view, 1000000);
    view.applyPendingChanges();
    view.viewport()->repaint();
    const long long filled = residentBytes();
    const auto raw = static_cast<double>(view.logText().size());

    // Page through from the top to the bottom, painting every screen.
    QScrollBar *bar = view.verticalScrollBar();
    QElapsedTimer timer;
    timer.start();
    int pages = 0;
    for (int value = 0;; value += bar->pageStep(), ++pages) {
        bar->setValue(value);
        view.viewport()->repaint();
        if (value >= bar->maximum())
            break;
    }
    const double seconds = static_cast<double>(timer.elapsed()) / 1000.0;
    const long long paged = residentBytes();

    const auto growth = [&](long long after) { return static_cast<double>(after - before); };
    std::printf("1,000,000 lines of 60 bytes, raw size %.1f MB:\n", raw / 1e6);
    std::printf("  RSS growth after filling:         %7.1f MB = %5.2f x raw (%.0f bytes per line)\n",
                growth(filled) / 1e6, growth(filled) / raw, growth(filled) / 1e6);
    std::printf("  RSS growth after paging through:  %7.1f MB = %5.2f x raw (goal <= 5.00)\n",
                growth(paged) / 1e6, growth(paged) / raw);
    std::printf("  paged %d screens in %.1f s (%.0f us per screen)\n", pages, seconds,
                seconds * 1e6 / std::max(1, pages));

    // Keys typed by hand into the million-line log, at its end and at its start (median of 7; the
    // first may have to grow the buffer).
    const auto typeAt = [&](std::size_t pos) {
        std::vector<double> samples;
        for (int i = 0; i < 7; ++i) {
            view.setCursorPosition(pos);
            view.viewport()->repaint();
            timer.restart();
            view.insertBytes("x");
            view.viewport()->repaint();
            samples.push_back(static_cast<double>(timer.nsecsElapsed()) / 1000.0);
        }
        std::sort(samples.begin(), samples.end());
        return samples[samples.size() / 2];
    };
    const double atEnd = typeAt(view.logText().size());
    const double atStart = typeAt(0);
    std::printf("  one typed character + paint: %.0f us at the end, %.0f us at the start\n\n", atEnd,
                atStart);
}

struct CycleCost {
    double appendMicros = 0; // append alone
    double cycleMicros = 0;  // append, catch up and paint, median
};

// One more message and its frame at each log length, following the newest line. The views take turns
// sample by sample, so load from elsewhere on the machine falls on all of them alike.
std::vector<CycleCost> measureCycles(const std::vector<long long>& lengths) {
    std::vector<std::unique_ptr<LogTextView>> views;
    std::vector<CycleCost> costs(lengths.size());
    QElapsedTimer timer;
    for (std::size_t v = 0; v < lengths.size(); ++v) {
        views.push_back(std::make_unique<LogTextView>("Debug  message information:\r\n"));
        LogTextView& view = *views.back();
        prepare(view);
        fill(view, lengths[v]);
        constexpr int kAppends = 20000;
        timer.start();
        for (int i = 0; i < kAppends; ++i)
            view.append(entry(lengths[v] + i));
        costs[v].appendMicros = static_cast<double>(timer.nsecsElapsed()) / 1000.0 / kAppends;
        view.applyPendingChanges();
        view.viewport()->repaint();
    }
    std::vector<std::vector<double>> samples(lengths.size());
    for (int i = 0; i < 4000; ++i) {
        for (std::size_t v = 0; v < views.size(); ++v) {
            LogTextView& view = *views[v];
            timer.restart();
            view.append(entry(i));
            view.applyPendingChanges();
            view.viewport()->repaint();
            samples[v].push_back(static_cast<double>(timer.nsecsElapsed()) / 1000.0);
        }
    }
    for (std::size_t v = 0; v < views.size(); ++v) {
        std::sort(samples[v].begin(), samples[v].end());
        costs[v].cycleMicros = samples[v][samples[v].size() / 2];
    }
    return costs;
}

class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

struct LoopCost {
    double micros = 0;
    int messages = 0;
    int paints = 0;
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

    std::printf("Log view benchmark (offscreen, 681x254, monospace bold 10 pt)\n\n");
    measureMemory();

    const std::vector<CycleCost> cycles = measureCycles({1000, 1000000});
    std::printf("append alone:               %8.2f us at 1,000 lines  %8.2f us at 1,000,000 lines\n",
                cycles[0].appendMicros, cycles[1].appendMicros);
    std::printf("append + catch up + paint:  %8.2f us at 1,000 lines  %8.2f us at 1,000,000 lines\n",
                cycles[0].cycleMicros, cycles[1].cycleMicros);
    std::printf("  ratio 1,000,000 / 1,000:  %8.2f (goal <= 1.20)\n\n",
                cycles[1].cycleMicros / cycles[0].cycleMicros);

    const LoopCost framed = measureLoop(false);
    const LoopCost perMessage = measureLoop(true);
    std::printf("one message per event-loop turn for 0.5 s:\n");
    std::printf("  16 ms frame timer:        %8.2f us/message, %7d messages, %4d paints\n", framed.micros,
                framed.messages, framed.paints);
    std::printf("  update() per message:     %8.2f us/message, %7d messages, %4d paints\n\n",
                perMessage.micros, perMessage.messages, perMessage.paints);

    std::printf("peak RSS of the whole run: %.1f MB\n", static_cast<double>(residentBytes("VmHWM:")) / 1e6);
    return 0;
}

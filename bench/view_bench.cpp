// The log view under load: the memory of a million-line log after paging through a sample of its
// screens; growing to 10,000,000 lines one message at a time (slowest append against the median,
// memory against the raw bytes); the cost of one more message at 1,000 and at 10,000,000 lines; a key
// typed at the start and at the end of that 620 MB log; and how painting is coalesced when messages
// arrive one per event-loop turn. Prints figures next to their goals; never fails.

#include "engine/memory/BlockPool.h"
#include "logger/LogTextView.h"
#include "tests/logger/ShownLog.h"
#include "tests/support/EngineFakes.h"
#include "tests/support/PaintCounter.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

double threadCpuMicros() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// A composed line of 60 bytes, as the intake makes them.
std::string entry(long long n) {
    std::string line = std::to_string(n) + ". PID: 812 ";
    line += "Lorem ipsum dolor sit amet, consectetur adipiscing";
    line.resize(60, '.');
    return line;
}

void fill(vextrel::test::ShownLog& view, long long lines) {
    std::vector<std::string> batch;
    for (long long n = 1; n <= lines; ++n) {
        batch.push_back(entry(n));
        if (batch.size() == 10000 || n == lines) {
            view.appendBatch(batch);
            batch.clear();
        }
    }
}

void prepare(vextrel::test::ShownLog& view) {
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
        vextrel::test::ShownLog warmUp(vextrel::test::kInitialText);
        prepare(warmUp);
        warmUp.viewport()->repaint();
    }
    // Memory given back by what went before is kept by the pools for reuse: give it back to the system,
    // so that the growth below is all the view's own.
    vextrel::BlockPool::trimAll();
    const long long before = vextrel::test::statusBytes("VmRSS:");
    vextrel::test::ShownLog view(vextrel::test::kInitialText);
    prepare(view);
    fill(view, 1000000);
    view.applyPendingChanges();
    view.viewport()->repaint();
    const long long filled = vextrel::test::statusBytes("VmRSS:");
    const auto raw = static_cast<double>(view.logText().size());

    // Page through a sample of screens spread from the top to the bottom, painting each.
    QScrollBar *bar = view.verticalScrollBar();
    QElapsedTimer timer;
    timer.start();
    constexpr int pages = 400;
    for (int page = 0; page <= pages; ++page) {
        bar->setValue(static_cast<int>(static_cast<long long>(bar->maximum()) * page / pages));
        view.viewport()->repaint();
    }
    const double seconds = static_cast<double>(timer.elapsed()) / 1000.0;
    const long long paged = vextrel::test::statusBytes("VmRSS:");

    const auto growth = [&](long long after) { return static_cast<double>(after - before); };
    std::printf("1,000,000 lines of 60 bytes, raw size %.1f MB:\n", raw / 1e6);
    std::printf("  RSS growth after filling:         %7.1f MB = %5.2f x raw (%.0f bytes per line)\n",
                growth(filled) / 1e6, growth(filled) / raw, growth(filled) / 1e6);
    std::printf("  RSS growth after paging:          %7.1f MB = %5.2f x raw (goal <= 5.00)\n",
                growth(paged) / 1e6, growth(paged) / raw);
    std::printf("  painted %d screens spread over the log in %.2f s (%.0f us per screen)\n", pages + 1,
                seconds, seconds * 1e6 / (pages + 1));
}

struct MachineGaps {
    long long over20us = 0;
    double longestMicros = 0;
};

// What the machine takes from a thread that does nothing but read the clock for `seconds`: its
// interrupts, the scheduler's preemptions and, on a virtual machine, the host's. Any work timed call by
// call shows these in its slowest calls, however little it does.
MachineGaps machineGaps(double seconds) {
    MachineGaps gaps;
    QElapsedTimer timer;
    timer.start();
    const auto end = static_cast<qint64>(seconds * 1e9);
    qint64 last = timer.nsecsElapsed();
    while (last < end) {
        const qint64 now = timer.nsecsElapsed();
        const qint64 gap = now - last;
        gaps.over20us += gap >= 20'000 ? 1 : 0;
        gaps.longestMicros = std::max(gaps.longestMicros, static_cast<double>(gap) / 1000.0);
        last = now;
    }
    return gaps;
}

struct CycleCost {
    double appendMicros = 0; // append alone
    double cycleMicros = 0;  // append, catch up and paint, median
};

// One growth of a view, append by append.
struct Growth {
    explicit Growth(long long lines)
        : micros(static_cast<std::size_t>(lines), 0.0f), controlMicros(static_cast<std::size_t>(lines), 0.0f),
          startedChunk(static_cast<std::size_t>(lines), false) {
        batchCpu.reserve(static_cast<std::size_t>(lines / 1000 + 1));
    }
    std::vector<float> micros;
    // The same timing around a copy of the line into a buffer, after each append: what the wall clock of
    // this machine shows for work that never stalls (its interrupts, the scheduler, the timer itself).
    std::vector<float> controlMicros;
    // Which appends started a chunk of the text: those take fresh memory for the chunk's line index.
    std::vector<bool> startedChunk;
    // Batches of 1,000 appends (about what arrives between two frames at full speed), in the thread's
    // CPU time: a stall of the text (a reallocation copying the log) shows there, while the scheduler's
    // preemptions on a shared machine do not.
    std::vector<double> batchCpu;
};

// Grows a shown view by `growth`'s size in messages one append at a time, as the intake does, timing each
// append and painting a frame every 16,000 appends (about what arrives between frames at full speed).
void grow(vextrel::test::ShownLog& view, Growth& growth) {
    const auto lines = static_cast<long long>(growth.micros.size());
    char copied[64];
    QElapsedTimer timer;
    timer.start();
    std::string line;
    std::size_t chunks = view.logText().chunkCount();
    double batchStart = threadCpuMicros();
    for (long long n = 1; n <= lines; ++n) {
        line = entry(n);
        if (n % 1000 == 0) {
            const double now = threadCpuMicros();
            growth.batchCpu.push_back(now - batchStart);
            batchStart = now;
        }
        const qint64 start = timer.nsecsElapsed();
        view.append(line);
        growth.micros[static_cast<std::size_t>(n - 1)] =
            static_cast<float>(timer.nsecsElapsed() - start) / 1000.0f;
        const qint64 controlStart = timer.nsecsElapsed();
        std::memcpy(copied, line.data(), std::min(line.size(), sizeof copied));
        asm volatile("" : : "r"(copied) : "memory"); // the copy is made, not optimized away
        growth.controlMicros[static_cast<std::size_t>(n - 1)] =
            static_cast<float>(timer.nsecsElapsed() - controlStart) / 1000.0f;
        if (view.logText().chunkCount() != chunks) {
            chunks = view.logText().chunkCount();
            growth.startedChunk[static_cast<std::size_t>(n - 1)] = true;
        }
        if (n % 16000 == 0) {
            view.applyPendingChanges();
            view.viewport()->repaint();
            batchStart = threadCpuMicros(); // the frame is not an append's
        }
    }
    view.applyPendingChanges();
    view.viewport()->repaint();
}

// Grows a view to `lines` messages (see grow()) and reports on it; then grows others alike, and takes each
// append's fastest over the runs.
std::unique_ptr<vextrel::test::ShownLog> measureGrowth(long long lines) {
    // Touched before the first reading of the memory, so that only the view's growth counts.
    Growth growth(lines);
    vextrel::BlockPool::trimAll(); // as in measureMemory()
    const long long before = vextrel::test::statusBytes("VmRSS:");
    auto view = std::make_unique<vextrel::test::ShownLog>(vextrel::test::kInitialText);
    prepare(*view);
    QElapsedTimer timer;
    timer.start();
    grow(*view, growth);
    const std::vector<float>& micros = growth.micros;
    const std::vector<float>& controlMicros = growth.controlMicros;
    const std::vector<bool>& startedChunk = growth.startedChunk;
    const std::size_t chunks = view->logText().chunkCount();
    const double seconds = static_cast<double>(timer.elapsed()) / 1000.0;
    const auto raw = static_cast<double>(view->logText().size());
    const auto grown = static_cast<double>(vextrel::test::statusBytes("VmRSS:") - before);
    // The same growth again into fresh views: the machine's interruptions fall on other appends each time,
    // while what an append itself costs (a chunk or a region to start, a table to grow) falls on the same
    // one. Each append's fastest over the runs is its own cost.
    constexpr int kRuns = 3;
    std::vector<float> fastest = micros;
    for (int run = 1; run < kRuns; ++run) {
        Growth again(lines);
        {
            vextrel::test::ShownLog other(vextrel::test::kInitialText);
            prepare(other);
            grow(other, again);
        }
        for (std::size_t i = 0; i < fastest.size(); ++i)
            fastest[i] = std::min(fastest[i], again.micros[i]);
    }
    std::vector<float> sorted = micros;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    const auto slowestAt = std::max_element(micros.begin(), micros.end());
    const double slowest = *slowestAt;
    // Appends slower than the goal's bound: on a shared machine a few are the scheduler's, not ours.
    const auto over = std::count_if(micros.begin(), micros.end(), [&](float m) { return m > 20 * median; });
    long long overStartingChunk = 0;
    float slowestInChunk = 0;
    for (std::size_t i = 0; i < micros.size(); ++i) {
        if (startedChunk[i])
            overStartingChunk += micros[i] > 20 * median ? 1 : 0;
        else
            slowestInChunk = std::max(slowestInChunk, micros[i]);
    }
    std::vector<float> top = micros;
    std::nth_element(top.begin(), top.begin() + 100, top.end(), std::greater<float>());
    std::printf("growing to %lld lines of 60 bytes one append at a time (%.1f s), raw %.1f MB:\n", lines,
                seconds, raw / 1e6);
    std::printf("  append: median %.2f us, slowest %.1f us (append %lld) = %.1f x median (goal <= 20)\n",
                median, slowest, static_cast<long long>(slowestAt - micros.begin()) + 1, slowest / median);
    std::printf("  %lld appends over 20 x median, %lld of them the first of a chunk (%zu chunks); the 100th "
                "slowest took %.1f us = %.1f x median\n",
                static_cast<long long>(over), overStartingChunk, chunks, static_cast<double>(top[100]),
                top[100] / median);
    std::printf("  slowest append that started no chunk: %.1f us = %.1f x median\n",
                static_cast<double>(slowestInChunk), slowestInChunk / median);
    // Percentiles, and the same for the control: where the appends' tail is the machine's, not the view's.
    const auto describe = [](std::vector<float> values) {
        std::sort(values.begin(), values.end());
        const auto at = [&values](double fraction) {
            return static_cast<double>(
                values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))]);
        };
        std::printf(
            "median %.2f, 99.9 %% %.2f, 99.99 %% %.2f, 99.999 %% %.1f, slowest %.1f us = %.0f x median\n",
            at(0.5), at(0.999), at(0.9999), at(0.99999), static_cast<double>(values.back()),
            static_cast<double>(values.back()) / at(0.5));
    };
    std::printf("  appends:                      ");
    describe(micros);
    std::printf("  control, a 60-byte copy timed the same way: ");
    describe(controlMicros);
    {
        // Past a new log's first chunk (whose index grows from nothing), and the appends that start a chunk.
        const std::size_t firstChunkEnds = static_cast<std::size_t>(
            std::find(startedChunk.begin(), startedChunk.end(), true) - startedChunk.begin());
        std::vector<float> ordered = fastest, chunkStarts;
        for (std::size_t i = 0; i < fastest.size(); ++i)
            if (startedChunk[i])
                chunkStarts.push_back(fastest[i]);
        std::nth_element(ordered.begin(), ordered.begin() + static_cast<long>(ordered.size() / 2),
                         ordered.end());
        std::sort(chunkStarts.begin(), chunkStarts.end());
        const double fastestMedian = ordered[ordered.size() / 2];
        const auto ownSlowestAt = std::max_element(fastest.begin(), fastest.end());
        const auto laterSlowestAt =
            std::max_element(fastest.begin() + static_cast<long>(firstChunkEnds), fastest.end());
        std::printf(
            "  each append's fastest of %d growths alike: median %.2f, slowest %.2f us (append %zu) = "
            "%.1f x median (goal <= 20)\n",
            kRuns, fastestMedian, static_cast<double>(*ownSlowestAt),
            static_cast<std::size_t>(ownSlowestAt - fastest.begin()) + 1, *ownSlowestAt / fastestMedian);
        std::printf(
            "    past the first chunk: slowest %.2f us (append %zu) = %.1f x median; the appends that "
            "start a chunk: median %.2f, 99 %% %.2f us\n",
            static_cast<double>(*laterSlowestAt),
            static_cast<std::size_t>(laterSlowestAt - fastest.begin()) + 1, *laterSlowestAt / fastestMedian,
            static_cast<double>(chunkStarts[chunkStarts.size() / 2]),
            static_cast<double>(chunkStarts[chunkStarts.size() * 99 / 100]));
    }
    const MachineGaps gaps = machineGaps(seconds);
    std::printf(
        "  the machine: a loop that only reads the clock for as long lost %lld spans of 20 us or more "
        "(%.0f a second), the longest %.1f us\n",
        gaps.over20us, static_cast<double>(gaps.over20us) / seconds, gaps.longestMicros);
    std::vector<double> batches = growth.batchCpu;
    std::sort(batches.begin(), batches.end());
    std::printf(
        "  batches of 1,000 appends, thread CPU time: median %.0f us, slowest %.0f us = %.1f x median "
        "(goal <= 20)\n",
        batches[batches.size() / 2], batches.back(), batches.back() / batches[batches.size() / 2]);
    std::printf("  RSS growth %.1f MB = %.2f x raw (goal <= 1.50); the text itself holds %.2f x raw\n\n",
                grown / 1e6, grown / raw, static_cast<double>(view->logText().memoryUse()) / raw);
    return view;
}

// Keys typed by hand into a big log, at its end and at its start (median of 7).
void measureTyping(vextrel::test::ShownLog& view) {
    QElapsedTimer timer;
    // Median of 21 keys: the whole key (edit, catch-up, paint), and the text's edit alone.
    const auto typeAt = [&](std::size_t pos, double& textMicros) {
        std::vector<double> samples, textSamples;
        for (int i = 0; i < 21; ++i) {
            view.setCursorPosition(pos);
            view.repaint();
            timer.restart();
            view.insertBytes("x");
            view.repaint(); // the whole widget: the scroll bar changes with every key too
            samples.push_back(static_cast<double>(timer.nsecsElapsed()) / 1000.0);
            timer.restart();
            view.logText().insert(pos, "y");
            textSamples.push_back(static_cast<double>(timer.nsecsElapsed()) / 1000.0);
            view.applyPendingChanges();
        }
        std::sort(samples.begin(), samples.end());
        std::sort(textSamples.begin(), textSamples.end());
        textMicros = textSamples[textSamples.size() / 2];
        return samples[samples.size() / 2];
    };
    double textAtEnd = 0, textAtStart = 0;
    const double atEnd = typeAt(view.logText().size(), textAtEnd);
    const double atStart = typeAt(0, textAtStart);
    std::printf("one typed character + paint in the %.0f MB log: %.0f us at the end, %.0f us at the start\n",
                static_cast<double>(view.logText().size()) / 1e6, atEnd, atStart);
    std::printf("  of which the text's own edit: %.1f us at the end, %.1f us at the start\n", textAtEnd,
                textAtStart);
    std::printf("  ratio start / end: %.2f (goal <= 2.00)\n\n", atStart / atEnd);
}

// One more message and its frame at each log length, following the newest line. The views take turns
// sample by sample, so load from elsewhere on the machine falls on all of them alike.
std::vector<CycleCost> measureCycles(const std::vector<vextrel::test::ShownLog *>& views) {
    std::vector<CycleCost> costs(views.size());
    QElapsedTimer timer;
    for (std::size_t v = 0; v < views.size(); ++v) {
        vextrel::test::ShownLog& view = *views[v];
        constexpr int kAppends = 20000;
        timer.start();
        for (int i = 0; i < kAppends; ++i)
            view.append(entry(i));
        costs[v].appendMicros = static_cast<double>(timer.nsecsElapsed()) / 1000.0 / kAppends;
        view.applyPendingChanges();
        view.viewport()->repaint();
    }
    std::vector<std::vector<double>> samples(views.size());
    for (int i = 0; i < 4000; ++i) {
        for (std::size_t v = 0; v < views.size(); ++v) {
            vextrel::test::ShownLog& view = *views[v];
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

using vextrel::test::PaintCounter;

struct LoopCost {
    double micros = 0;
    int messages = 0;
    int paints = 0;
};

// Messages arriving one per event-loop turn, as from senders that each wait for their reply.
// With requestUpdate the view is asked to repaint after every message, as a plain update() would.
LoopCost measureLoop(bool requestUpdate) {
    vextrel::test::ShownLog view(vextrel::test::kInitialText);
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

    std::unique_ptr<vextrel::test::ShownLog> big = measureGrowth(10000000);
    measureTyping(*big);
    // The keys at the start scrolled the big log to its top; Ctrl+End, as a user presses it, makes it
    // follow the newest line again, as the small one does, for the cycles below.
    QKeyEvent end(QEvent::KeyPress, Qt::Key_End, Qt::ControlModifier);
    QApplication::sendEvent(big.get(), &end);
    vextrel::test::ShownLog small(vextrel::test::kInitialText);
    prepare(small);
    fill(small, 1000);
    const std::vector<CycleCost> cycles = measureCycles({&small, big.get()});
    if (!big->isFollowingBottom())
        std::printf("(the 10,000,000-line log did not follow its newest line: the figures below are not)\n");
    std::printf("append alone:               %8.2f us at 1,000 lines  %8.2f us at 10,000,000 lines\n",
                cycles[0].appendMicros, cycles[1].appendMicros);
    std::printf("append + catch up + paint:  %8.2f us at 1,000 lines  %8.2f us at 10,000,000 lines\n",
                cycles[0].cycleMicros, cycles[1].cycleMicros);
    std::printf("  ratio 10,000,000 / 1,000: %8.2f (goal <= 1.20)\n\n",
                cycles[1].cycleMicros / cycles[0].cycleMicros);
    big.reset();

    const LoopCost framed = measureLoop(false);
    const LoopCost perMessage = measureLoop(true);
    std::printf("one message per event-loop turn for 0.5 s:\n");
    std::printf("  16 ms frame timer:        %8.2f us/message, %7d messages, %4d paints\n", framed.micros,
                framed.messages, framed.paints);
    std::printf("  update() per message:     %8.2f us/message, %7d messages, %4d paints\n\n",
                perMessage.micros, perMessage.messages, perMessage.paints);

    std::printf("peak RSS of the whole run: %.1f MB\n",
                static_cast<double>(vextrel::test::statusBytes("VmHWM:")) / 1e6);
    return 0;
}

#pragma once

// What the benchmarks of the real window that time its GUI thread share: a call run on that thread from
// the thread that measures, and the longest time the GUI thread is busy in one go.

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <utility>

namespace vextrel::bench {

// Runs f on the GUI thread and returns once it has run.
template <typename F> void onGuiThread(F&& f) {
    QMetaObject::invokeMethod(qApp, std::forward<F>(f), Qt::BlockingQueuedConnection);
}

// The GUI thread's longest busy span: a 1 ms timer on that thread notes the longest gap between its
// firings, less the interval. Made and started on the GUI thread; read and reset from any thread.
class GuiBusySpan {
public:
    GuiBusySpan() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const auto now = std::chrono::steady_clock::now();
            const long long gap =
                std::chrono::duration_cast<std::chrono::nanoseconds>(now - m_lastTick).count() - 1'000'000;
            if (m_lastTick != std::chrono::steady_clock::time_point{} && gap > m_longestNs)
                m_longestNs = gap;
            m_lastTick = now;
        });
    }

    void start() { m_timer.start(); }
    void stop() { m_timer.stop(); }
    void reset() { m_longestNs = 0; }
    double longestMs() const { return static_cast<double>(m_longestNs.load()) / 1e6; }

private:
    QTimer m_timer;
    std::atomic<long long> m_longestNs{0};
    std::chrono::steady_clock::time_point m_lastTick; // touched on the GUI thread only
};

} // namespace vextrel::bench

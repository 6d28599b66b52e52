#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace vextrel {

// A receiving end that never blocks, as an event loop drives it: descriptors to watch for readability,
// and work left over from a turn that needs no new readiness (bytes already read but not yet handled,
// put aside so that one busy peer cannot hold the loop). Any loop can drive one: poll, or a toolkit's
// notifiers plus a zero-delay timer.
class EventSource {
public:
    // (fd, true): watch fd for readability from now on; (fd, false): stop watching it, it is about to be
    // closed. Called from inside the source's own calls, so a watcher for the descriptor that is being
    // handled must be deleted later, not inside the call.
    using WatchChanged = std::function<void(int fd, bool watch)>;

    virtual ~EventSource() = default;

    // Set before the source opens descriptors.
    void setWatchChanged(WatchChanged watchChanged) { m_watchChanged = std::move(watchChanged); }

    // One bounded step of work for a descriptor that the loop found readable. Unknown ones are ignored.
    virtual void handleReadable(int fd) = 0;
    // True when a step left work that handlePendingWork() does without waiting for readiness: the loop
    // calls it on its next turn, after the other events of this one.
    virtual bool hasPendingWork() const { return false; }
    virtual void handlePendingWork() {}
    // Work due at a time rather than on readiness (closing connections quiet for too long): how long
    // until it is due, none when nothing is. Once that time has passed the loop calls handleDueWork(),
    // which does what is due by then.
    virtual std::optional<std::chrono::milliseconds> timeUntilDue() const { return std::nullopt; }
    virtual void handleDueWork() {}

    // The descriptors it watches now.
    virtual std::vector<int> watchedDescriptors() const = 0;

    // The loop of a program or a test without a toolkit: waits up to timeoutMs for readable descriptors
    // (not at all while work is pending, no longer than until work is due), handles each once, then the
    // pending work and the work due. Returns how many descriptors it handled, one more for each of the
    // other two when it did them.
    int pollOnce(int timeoutMs);

protected:
    void watchChanged(int fd, bool watch) const {
        if (m_watchChanged)
            m_watchChanged(fd, watch);
    }

private:
    WatchChanged m_watchChanged;
};

} // namespace vextrel

/*
 * Runs one turn of a poll loop: it waits, hands ready descriptors to the source, then does pending
 * work and due work.
 */
#include "engine/transport/EventSource.h"

#include <algorithm>
#include <poll.h>

namespace vextrel {

int EventSource::pollOnce(int timeoutMs) {
    std::vector<pollfd> fds;
    for (const int fd : watchedDescriptors())
        fds.push_back(pollfd{fd, POLLIN, 0});
    int wait = hasPendingWork() ? 0 : timeoutMs;
    // A negative wait means no limit, so any due time shortens it; an overdue one becomes 0.
    if (const auto due = timeUntilDue(); due && (wait < 0 || *due < std::chrono::milliseconds(wait)))
        wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(due->count(), 0));
    const int ready = ::poll(fds.data(), fds.size(), wait);
    int handled = 0;
    if (ready > 0) {
        for (const pollfd& entry : fds) {
            if (entry.revents != 0) {
                handleReadable(entry.fd);
                ++handled;
            }
        }
    }
    if (hasPendingWork()) {
        handlePendingWork();
        ++handled;
    }
    // Asked again, since the wait and the handlers may have changed what is due.
    if (const auto due = timeUntilDue(); due && due->count() <= 0) {
        handleDueWork();
        ++handled;
    }
    return handled;
}

} // namespace vextrel

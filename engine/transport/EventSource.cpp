#include "engine/transport/EventSource.h"

#include <poll.h>

namespace vextrel {

int EventSource::pollOnce(int timeoutMs) {
    std::vector<pollfd> fds;
    for (const int fd : watchedDescriptors())
        fds.push_back(pollfd{fd, POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), hasPendingWork() ? 0 : timeoutMs);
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
    return handled;
}

} // namespace vextrel

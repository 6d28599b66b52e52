#include "engine/transport/DescriptorReserve.h"

#include <cerrno>
#include <sys/socket.h>
#include <utility>

namespace vextrel {

DescriptorReserve::DescriptorReserve() {
    if (auto spare = unixsocket::openSpareDescriptor())
        m_spare = std::move(*spare);
}

bool DescriptorReserve::afterAcceptFailed(int listenFd, int error, const std::function<bool()>& makeRoom,
                                          std::uint64_t& turnedAway) {
    if (error != EMFILE && error != ENFILE)
        return false;
    // Accept fails so also when nobody waits; then there is no one to make room for.
    if (!unixsocket::hasPendingPeer(listenFd))
        return false;
    if (makeRoom())
        return true;
    turnedAway += turnAway(listenFd);
    return false;
}

std::size_t DescriptorReserve::turnAway(int listenFd) {
    if (!m_spare)
        return 0;
    m_spare.reset();
    std::size_t count = 0;
    while (count < kTurnAwayAtMost) {
        const unixsocket::Fd peer(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer)
            break;
        ++count;
    } // each closed before the reserve is opened again
    if (auto spare = unixsocket::openSpareDescriptor())
        m_spare = std::move(*spare);
    return count;
}

} // namespace vextrel

#pragma once

#include "engine/transport/UnixSocket.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vextrel {

// Out of descriptors, accept fails whether or not a peer waits, and a waiting one keeps the listening
// socket readable: the event loop would spin on it, and its sender wait, until some descriptor came free.
// Every listening end keeps one descriptor in reserve for that moment and follows the same rule: close a
// connection that can go (the caller knows which) and accept again; with none to close, accept the waiting
// peers on the reserve and close them at once, so that their senders go on as when nobody listens.
class DescriptorReserve {
public:
    // Peers turned away at most in one go.
    static constexpr std::size_t kTurnAwayAtMost = 64;

    DescriptorReserve();

    // After accepting on `listenFd` failed with `error`: true when accepting may go on, because the
    // process or the system was out of descriptors with a peer waiting and `makeRoom` closed a
    // connection. Otherwise false; when `makeRoom` found none to close, the waiting peers were turned
    // away and their number is added to `turnedAway`.
    bool afterAcceptFailed(int listenFd, int error, const std::function<bool()>& makeRoom,
                           std::uint64_t& turnedAway);

private:
    std::size_t turnAway(int listenFd);

    unixsocket::Fd m_spare;
};

} // namespace vextrel

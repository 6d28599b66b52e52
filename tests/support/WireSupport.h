#pragma once

// The transport seen from outside: sockets made by hand, frames written byte by byte, a receiving end
// pumped with poll. Used by the transport tests and the benchmarks alike.

#include "engine/transport/LogMessage.h"
#include "engine/transport/Receiver.h"
#include "sender/VexLinkWire.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TestSupport.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vextrel::test {

// A stream socket connected to `path`, or -1 when nobody listens there (yet).
int connectTo(const std::string& path);

// A stream socket bound to `path`, listening when `backlog` > 0; -1 on failure. A socket bound and then
// closed without listening leaves the file a crashed logger would leave behind.
int boundSocket(const std::string& path, int backlog);

// One frame as a sender writes it; magic and data may be set to what VexLink would never send.
std::string frame(std::uint32_t processId, std::string_view text, std::uint32_t data = 0,
                  const char *magic = VEXLINK_MAGIC);
// A header alone, declaring `length` text bytes.
std::string headerDeclaring(std::uint32_t length);

// A clock for Receiver::setClock that moves only when told. A handler that advances it by a cost for each
// frame makes every step and turn of the receiving end end after the same frames, however fast the
// machine and however busy its cores are.
class FrameClock {
public:
    Receiver::Clock reading() {
        return [this] { return m_now; };
    }
    void advance(std::chrono::microseconds by) { m_now += by; }

private:
    Clock::time_point m_now;
};

// A receiving end with a log of what reached its sink and of the watch calls it made.
struct TestReceiver {
    TestReceiver();

    RecordingSink sink;
    std::vector<LogMessage>& received = sink.received;
    std::function<void(const LogMessage&)>& onMessage = sink.onMessage;
    std::set<int> watched;
    bool watchCallsConsistent = true;
    Receiver receiver;

    // Pumps until pred holds; false when the deadline passed first.
    bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = kDeadline);
    // Pumps until the child ends; its wait status, or -1 if it had to be killed at the deadline.
    int pumpUntilExit(pid_t pid);
    std::vector<std::string> textsFrom(pid_t pid) const;
};

// A client that writes raw bytes, for frames VexLink would never send.
class RawClient {
public:
    explicit RawClient(const std::string& path);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    // Small writes only: the receiving end runs on the same thread and is not pumped meanwhile.
    bool write(std::string_view bytes);

    enum class Outcome { Reply, Closed, Nothing };
    // What the receiving end answered, pumping it until something arrives or the limit passes.
    Outcome await(TestReceiver& end, std::chrono::milliseconds limit = kDeadline);

private:
    int m_fd = -1;
};

} // namespace vextrel::test

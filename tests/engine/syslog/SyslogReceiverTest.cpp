/*
 * Drives SyslogReceiver over real loopback sockets. A test opens a listener on port 0, acts as the
 * peer with plain sockets, and pumps the receiver from its own thread until an entry reaches the
 * recording sink or a counter moves. As the test does the pumping, it can first arrange what waits
 * in the kernel, such as an unaccepted peer or an overflowing queue. Counters are read from fresh
 * listeners() snapshots, and the idle tests replace the clock so that no real time has to pass.
 */
#include "engine/syslog/SyslogReceiver.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace vextrel::syslog;

namespace {

// Listeners on loopback ports the system picks, and what they handed on.
class SyslogReceiverTest : public testing::Test {
protected:
    // Declared before the receiver that hands entries to it. Members are destroyed in reverse
    // order, so the receiver goes first.
    vextrel::test::RecordingSink sink;
    // A reference into the sink, so a condition that looks at it sees entries as soon as they are
    // handed on.
    std::vector<vextrel::LogMessage>& entries = sink.received;
    SyslogReceiver receiver{sink};

    // Port 0 lets the system choose, so the endpoint is looked up again by id and carries the port
    // that peers must use. A failed listen is recorded but does not end the test; when no listener
    // has the id the caller gets a default Endpoint.
    Endpoint listen(Transport transport, const std::string& host = "127.0.0.1") {
        const ListenOutcome outcome = receiver.listen(Endpoint{transport, host, 0});
        EXPECT_TRUE(outcome.listening) << std::strerror(outcome.error);
        for (const ListenerInfo& info : receiver.listeners())
            if (info.id == outcome.id)
                return info.endpoint;
        return {};
    }

    // Pumps the receiver until the condition holds, for at most kDeadline.
    bool pumpUntil(const std::function<bool()>& done) {
        const auto deadline = vextrel::test::Clock::now() + vextrel::test::kDeadline;
        // The condition is tested before each turn. One that already holds returns without
        // polling, so nothing is accepted or read by such a call.
        while (!done()) {
            if (vextrel::test::Clock::now() > deadline)
                return false;
            // The short wait brings control back to the deadline check even when nothing arrives.
            receiver.pollOnce(50);
        }
        return true;
    }

    // Copies the texts in the order received, so one comparison checks content, count and order.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& entry : entries)
            out.push_back(entry.text);
        return out;
    }
};

// Builds the socket address for either family and reports its size through length. A colon in the
// host selects IPv6, since an IPv4 address or port never puts one there.
sockaddr_storage addressOf(const Endpoint& endpoint, socklen_t& length) {
    // Zeroed, so fields not set below, such as the IPv6 scope id, are 0.
    sockaddr_storage storage{};
    if (endpoint.host.find(':') == std::string::npos) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
        v4->sin_family = AF_INET;
        // Socket addresses hold the port in network byte order.
        v4->sin_port = htons(endpoint.port);
        ::inet_pton(AF_INET, endpoint.host.c_str(), &v4->sin_addr);
        length = sizeof(sockaddr_in);
    } else {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(endpoint.port);
        ::inet_pton(AF_INET6, endpoint.host.c_str(), &v6->sin6_addr);
        length = sizeof(sockaddr_in6);
    }
    return storage;
}

// Returns a connected socket that the caller must close, or -1. The kernel completes the handshake
// for a listening socket by itself, so the connect returns before the receiver has been pumped,
// although both run on the same thread.
int connectTo(const Endpoint& endpoint) {
    socklen_t length = 0;
    const sockaddr_storage address = addressOf(endpoint, length);
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Uses a new socket for each datagram, so each one may come from a different source port. The
// result of sending is not checked; a datagram that does not arrive shows up as a pumpUntil that
// times out.
void sendDatagram(const Endpoint& endpoint, const std::string& bytes) {
    socklen_t length = 0;
    const sockaddr_storage address = addressOf(endpoint, length);
    const int fd = ::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&address), length);
    ::close(fd);
}

using vextrel::test::writeAll;

// True when the peer's end of the connection was closed (what it sent meanwhile is read and dropped).
bool closedByPeer(int fd) {
    pollfd entry{fd, POLLIN, 0};
    char bytes[256];
    // Waits up to ten seconds for each event, and gives false when nothing happens in that time.
    while (::poll(&entry, 1, 10000) > 0) {
        const ssize_t got = ::read(fd, bytes, sizeof bytes);
        // Zero is an orderly end and a negative result an error such as a reset, which TCP may
        // send when the other side closes with bytes unread. Both count as closed.
        if (got <= 0)
            return true;
    }
    return false;
}

// Asks without waiting, so the receiver must already have been pumped through the step that could
// close the connection. Any event, arriving data included, counts as not open.
bool stillOpen(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;
}

// A clock that moves only when the test moves it.
struct HandClock {
    std::chrono::steady_clock::time_point now{};
    SyslogReceiver::Clock reading() {
        // The lambda holds the address of this HandClock, so a later change of now is what the
        // receiver reads next.
        return [this] { return now; };
    }
};

// Frames a message by its length in bytes, as syslog over TCP allows: "hello" becomes "5 hello". A
// line feed inside the message then does not end it.
std::string octetCounted(const std::string& message) {
    return std::to_string(message.size()) + " " + message;
}

} // namespace

TEST_F(SyslogReceiverTest, UdpDatagramsOfBothFormatsBecomeEntries) {
    const Endpoint udp = listen(Transport::Udp);
    sendDatagram(udp, "<14>1 2024-01-01T00:00:00Z host app 42 - - hello\n");
    sendDatagram(udp, "<11>Jan  1 00:00:00 box cron[7]: job failed");
    sendDatagram(udp, "no pri at all");
    // An ASSERT, because the checks below index into entries.
    ASSERT_TRUE(pumpUntil([this] { return entries.size() == 3; }));
    EXPECT_EQ(texts(), (std::vector<std::string>{"host app: hello", "box cron: job failed",
                                                 "127.0.0.1 -: no pri at all"}));
    EXPECT_EQ(entries[0].processId, 42u);
    // <11> is 1 * 8 + 3.
    EXPECT_EQ(entries[1].severity, 3);
    const ListenerInfo info = receiver.listeners().at(0);
    EXPECT_EQ(info.received, 3u);
    // The text without a PRI is counted as malformed and also as received, and still becomes an
    // entry.
    EXPECT_EQ(info.malformed, 1u);
}

// Calls the receiver directly instead of the listen helper, which would record a failure on a
// machine without IPv6 where this test should be skipped.
TEST_F(SyslogReceiverTest, UdpOverIPv6Loopback) {
    const ListenOutcome outcome = receiver.listen(Endpoint{Transport::Udp, "::1", 0});
    if (!outcome.listening)
        GTEST_SKIP() << "no IPv6 loopback here: " << std::strerror(outcome.error);
    const Endpoint udp = receiver.listeners().at(0).endpoint;
    // The outcome already carries the port the system chose, not the 0 that was asked for.
    EXPECT_EQ(outcome.endpoint, udp);
    sendDatagram(udp, "<14>1 - - app - - - six");
    ASSERT_TRUE(pumpUntil([this] { return entries.size() == 1; }));
    EXPECT_EQ(entries[0].text, "::1 app: six");
}

TEST_F(SyslogReceiverTest, TcpFramesInPiecesArriveInOrderAndBothFramings) {
    const Endpoint tcp = listen(Transport::Tcp);
    const int peer = connectTo(tcp);
    ASSERT_GE(peer, 0);
    // The framing is told anew for each frame on the connection: a digit starts a counted one, "<"
    // one that ends at a line feed. The third message has a line feed inside its count, so it
    // stays one entry with the byte shown as \x0a.
    const std::string stream = octetCounted("<14>1 - h a 1 - - first") + "<14>1 - h a 2 - - second\n" +
                               octetCounted("<14>1 - h a 3 - - third\nwith a line feed");
    // Seven bytes at a time split frames at awkward places. The first frame is 26 bytes long, "23
    // " and 23 bytes of message, so the fourth piece holds "first" together with the "<1" of the
    // next frame.
    for (std::size_t at = 0; at < stream.size(); at += 7) {
        ASSERT_TRUE(writeAll(peer, stream.substr(at, 7)));
        // Polling between the writes lets the receiver see partial frames instead of finding the
        // whole stream in one read.
        receiver.pollOnce(10);
    }
    ASSERT_TRUE(pumpUntil([this] { return entries.size() == 3; }));
    EXPECT_EQ(texts(),
              (std::vector<std::string>{"h a: first", "h a: second", "h a: third\\x0awith a line feed"}));
    EXPECT_EQ(entries[2].processId, 3u);
    // A last line without its LF still counts when the peer closes.
    ASSERT_TRUE(writeAll(peer, "<14>1 - h a - - - unterminated"));
    ::close(peer);
    ASSERT_TRUE(pumpUntil([this] { return entries.size() == 4; }));
    EXPECT_EQ(entries[3].text, "h a: unterminated");
    // The connection leaves the count once the peer's close has been handled.
    ASSERT_TRUE(pumpUntil([this] { return receiver.listeners().at(0).connections == 0; }));
}

TEST_F(SyslogReceiverTest, GarbageFramingClosesTheConnectionAndIsCounted) {
    const Endpoint tcp = listen(Transport::Tcp);
    const int peer = connectTo(tcp);
    ASSERT_GE(peer, 0);
    // The first line is a good frame. The "G" after it is neither a digit nor "<", so no frame can
    // start there and the receiver cannot tell where a next one would.
    ASSERT_TRUE(writeAll(peer, "<14>ok\nGET / HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(pumpUntil([this] { return receiver.listeners().at(0).closedForGarbage == 1; }));
    // What came before the garbage is kept.
    EXPECT_EQ(texts(), std::vector<std::string>{"127.0.0.1 -: ok"});
    EXPECT_EQ(receiver.listeners().at(0).connections, 0u);
    char byte = 0;
    EXPECT_EQ(::read(peer, &byte, 1), 0) << "the peer sees the connection closed";
    ::close(peer);
}

// With every descriptor taken, a peer waiting to be accepted is accepted on the spare descriptor and
// closed, and counted, rather than keeping the listening socket readable with the loop spinning on it.
TEST_F(SyslogReceiverTest, OutOfDescriptorsAWaitingPeerIsTurnedAwayAndLaterOnesServed) {
    const Endpoint tcp = listen(Transport::Tcp);
    // The peer's socket has to exist before descriptors run out, since connectTo needs one too.
    const int waiting = connectTo(tcp); // complete in the kernel, not yet accepted
    ASSERT_GE(waiting, 0);
    // The same calls once with descriptors to spare: the sanitizer's first check of a dynamic type
    // opens a pipe, which would fail below and be reported as a bad object.
    EXPECT_TRUE(pumpUntil([this] { return receiver.listeners().at(0).refused == 0; }));
    {
        // Scoped to this block, because the connectTo further down needs a free descriptor again.
        vextrel::test::NoFreeDescriptors exhausted;
        ASSERT_TRUE(exhausted.lowered());
        ASSERT_TRUE(pumpUntil([this] { return receiver.listeners().at(0).refused == 1; }));
        EXPECT_EQ(receiver.listeners().at(0).connections, 0u);
    }
    char byte = 0;
    EXPECT_EQ(::read(waiting, &byte, 1), 0) << "the peer sees the connection closed";
    ::close(waiting);

    // A second peer shows that the listener kept working after the shortage.
    const int next = connectTo(tcp);
    ASSERT_GE(next, 0);
    ASSERT_TRUE(writeAll(next, "<14>1 - h a - - - served again\n"));
    ASSERT_TRUE(pumpUntil([this] { return entries.size() == 1; }));
    EXPECT_EQ(entries[0].text, "h a: served again");
    ::close(next);
}

TEST_F(SyslogReceiverTest, OversizedTcpFrameIsCutAndMarked) {
    const Endpoint tcp = listen(Transport::Tcp);
    const int peer = connectTo(tcp);
    ASSERT_GE(peer, 0);
    // 18 bytes of header and 102400 of text, 102418 in all, which is beyond the 65536 kept.
    const std::string big = "<14>1 - h a - - - " + std::string(100 * 1024, 'x');
    ASSERT_TRUE(writeAll(peer, octetCounted(big) + octetCounted("<14>1 - h a - - - after")));
    ASSERT_TRUE(pumpUntil([this] { return entries.size() == 2; }));
    const std::string& first = entries[0].text;
    // The leading "x" shows that the mark directly follows the message's own text.
    const std::string mark = "x [cut at 65536 bytes of " + std::to_string(big.size()) + "]";
    ASSERT_GT(first.size(), mark.size());
    EXPECT_EQ(first.substr(first.size() - mark.size()), mark);
    // The rest of the long frame must be skipped by its declared length; otherwise the leftover
    // "x" bytes would be taken for the start of a frame.
    EXPECT_EQ(entries[1].text, "h a: after");
    EXPECT_EQ(receiver.listeners().at(0).cut, 1u);
    ::close(peer);
}

TEST_F(SyslogReceiverTest, PeersOutsideTheAllowListAreDroppedBeforeParsing) {
    AllowList allow;
    AddressProblem problem;
    // Loopback lies outside this network, so both peers below are refused.
    allow.add(*parseNetwork("10.0.0.0/8", problem));
    receiver.setAllowList(allow);
    const Endpoint udp = listen(Transport::Udp);
    const Endpoint tcp = listen(Transport::Tcp);
    sendDatagram(udp, "<14>1 - h a - - - from loopback");
    // Connecting succeeds even for a refused peer, because the kernel finishes the handshake. The
    // refusal shows as a close once the receiver has looked at the address.
    const int peer = connectTo(tcp);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(pumpUntil([this] {
        const auto infos = receiver.listeners();
        return infos.at(0).refused == 1 && infos.at(1).refused == 1;
    }));
    char byte = 0;
    EXPECT_EQ(::read(peer, &byte, 1), 0);
    ::close(peer);
    EXPECT_TRUE(entries.empty());

    // Loopback allowed: the same datagram now shows.
    allow.add(*parseNetwork("127.0.0.0/8", problem));
    // The extended list has to be set again, and it takes effect on the listener that is already
    // open.
    receiver.setAllowList(allow);
    sendDatagram(udp, "<14>1 - h a - - - allowed");
    ASSERT_TRUE(pumpUntil([this] { return entries.size() == 1; }));
}

TEST_F(SyslogReceiverTest, OneTurnHandlesABoundedSliceAndContinuesLater) {
    const Endpoint tcp = listen(Transport::Tcp);
    const int peer = connectTo(tcp);
    ASSERT_GE(peer, 0);
    std::string stream;
    // Must be larger than kMessagesPerTurn, or a single turn would finish the work. The frames are
    // 22 to 25 bytes long, 48890 bytes together, which stays below the 65536 asserted next.
    const int count = 2000;
    for (int i = 0; i < count; ++i)
        stream += octetCounted("<14>1 - h a - - - " + std::to_string(i));
    ASSERT_LT(stream.size(), 64u * 1024) << "one read takes it all";
    ASSERT_TRUE(writeAll(peer, stream));
    // Pumping stops as soon as the connection is accepted. The search below relies on its bytes
    // being unread at that point, as it looks for a queue holding the whole stream.
    ASSERT_TRUE(pumpUntil([this] { return receiver.listeners().at(0).connections == 1; }));
    // Wait until every byte is in the connection's receive queue (loopback TCP may hand them over in
    // several segments), then give the connection one turn.
    int connection = -1;
    const auto deadline = vextrel::test::Clock::now() + vextrel::test::kDeadline;
    while (connection < 0 && vextrel::test::Clock::now() < deadline) {
        // The watched descriptors include the listening socket; the connection is recognised by
        // its number of queued bytes.
        for (const int fd : receiver.watchedDescriptors()) {
            int queued = 0;
            if (::ioctl(fd, FIONREAD, &queued) == 0 && static_cast<std::size_t>(queued) == stream.size())
                connection = fd;
        }
        if (connection < 0)
            std::this_thread::yield();
    }
    ASSERT_GE(connection, 0) << "the bytes never all arrived";
    // Gives just this descriptor one turn, so the count that follows is that of a single slice.
    receiver.handleReadable(connection);
    EXPECT_EQ(entries.size(), SyslogReceiver::kMessagesPerTurn);
    // The remaining messages have already been read from the socket, so poll would not report it
    // readable for them. hasPendingWork is how a loop learns that it must come back.
    EXPECT_TRUE(receiver.hasPendingWork());
    ASSERT_TRUE(pumpUntil([this, count] { return entries.size() == static_cast<std::size_t>(count); }));
    // The numbers prove that nothing was lost, repeated or reordered between the slices.
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(entries[i].text, "h a: " + std::to_string(i));
    EXPECT_FALSE(receiver.hasPendingWork());
    ::close(peer);
}

TEST_F(SyslogReceiverTest, KernelDropsAreCountedAndShownInOneEntry) {
    const Endpoint udp = listen(Transport::Udp);
    socklen_t length = 0;
    const sockaddr_storage address = addressOf(udp, length);
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Nobody reads while these go out: the receive queue overflows.
    const int sent = 20000;
    // 1018 bytes a datagram, about 20 MB for all of them, so that the receive queue cannot hold
    // them.
    const std::string payload = "<14>1 - h a - - - " + std::string(1000, 'p');
    for (int i = 0; i < sent; ++i)
        ::sendto(sender, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr *>(&address),
                 length);
    ASSERT_TRUE(pumpUntil([this] { return receiver.listeners().at(0).received > 0; }));
    // Empties the queue until a wait of 100 ms brings nothing. With the queue still full, the
    // final datagram could be dropped as well.
    while (receiver.pollOnce(100) > 0) {
    }
    // The kernel tells the count with the next datagram it queues.
    const std::string last = "<14>1 - h a - - - last";
    ::sendto(sender, last.data(), last.size(), 0, reinterpret_cast<const sockaddr *>(&address), length);
    ::close(sender);
    ASSERT_TRUE(pumpUntil([this] {
        for (const auto& entry : entries)
            if (entry.text == "h a: last")
                return true;
        return false;
    }));
    // One more turn, in case the report of the loss is still to be handed on.
    receiver.pollOnce(100);
    const ListenerInfo info = receiver.listeners().at(0);
    ASSERT_GT(info.lost, 0u) << "the queue did not overflow; nothing to check";
    // Each datagram sent, the final one included, must be counted exactly once, as received or as
    // lost.
    EXPECT_EQ(info.received + info.lost, static_cast<std::uint64_t>(sent + 1));
    std::size_t reports = 0;
    for (const auto& entry : entries) {
        if (entry.text.find("syslog messages lost") != std::string::npos) {
            ++reports;
            // The report names the listener's own address as host, not a sender's, and gives the
            // same number as the counter.
            EXPECT_EQ(entry.text, "127.0.0.1:" + std::to_string(udp.port) +
                                      " vextrel: " + std::to_string(info.lost) +
                                      " syslog messages lost: the UDP receive queue was full");
        }
    }
    EXPECT_EQ(reports, 1u);
    // Apart from the one report, there is one entry for each datagram received.
    EXPECT_EQ(entries.size(), info.received + reports);
}

// A connection that sends nothing for kIdleTimeout is closed, whether it never spoke or stalled in the
// middle of a frame; one that spoke meanwhile gets its time from then. The loop is told when to look.
TEST_F(SyslogReceiverTest, QuietTcpConnectionsAreClosedAfterTheIdleTimeOut) {
    HandClock clock;
    // Set before any connection exists, so that all their times come from the same clock.
    receiver.setClock(clock.reading());
    EXPECT_FALSE(receiver.timeUntilDue()) << "nothing is due without connections";
    const Endpoint tcp = listen(Transport::Tcp);
    const int quiet = connectTo(tcp);
    const int stalled = connectTo(tcp);
    const int talking = connectTo(tcp);
    ASSERT_TRUE(quiet >= 0 && stalled >= 0 && talking >= 0);
    // Declares 52 bytes but sends 28 of them, so the frame stays open.
    ASSERT_TRUE(writeAll(stalled, "52 <14>1 - h a - - - never fini"));
    ASSERT_TRUE(pumpUntil([this] { return receiver.listeners().at(0).connections == 3; }));
    receiver.pollOnce(0); // reads what the stalled one sent, now
    // No time has passed on the clock, so all three connections have the full time-out left.
    EXPECT_EQ(receiver.timeUntilDue(), SyslogReceiver::kIdleTimeout);

    clock.now += SyslogReceiver::kIdleTimeout / 2;
    ASSERT_TRUE(writeAll(talking, "<14>1 - h a - - - still here\n"));
    ASSERT_TRUE(pumpUntil([this] { return entries.size() == 1; }));
    // A full time-out has now passed for the quiet and the stalled connection, but half of one for
    // the talking connection, which spoke in the middle.
    clock.now += SyslogReceiver::kIdleTimeout / 2;
    EXPECT_EQ(receiver.timeUntilDue(), std::chrono::milliseconds(0));
    receiver.pollOnce(0);
    EXPECT_TRUE(closedByPeer(quiet));
    EXPECT_TRUE(closedByPeer(stalled));
    EXPECT_TRUE(stillOpen(talking));
    EXPECT_EQ(receiver.listeners().at(0).connections, 1u);
    // The next moment due is that of the connection left over: it spoke at half a time-out, so it
    // is due at one and a half.
    EXPECT_EQ(receiver.timeUntilDue(), SyslogReceiver::kIdleTimeout / 2);

    clock.now += SyslogReceiver::kIdleTimeout / 2;
    receiver.pollOnce(0);
    EXPECT_TRUE(closedByPeer(talking));
    EXPECT_EQ(receiver.listeners().at(0).connections, 0u);
    EXPECT_EQ(receiver.listeners().at(0).closedIdle, 3u);
    EXPECT_FALSE(receiver.timeUntilDue());
    for (const int fd : {quiet, stalled, talking})
        ::close(fd);
}

// A listener full of connections that went quiet still takes a new peer: the quietest goes.
TEST_F(SyslogReceiverTest, AFullTcpListenerMakesRoomForANewPeerByClosingTheQuietest) {
    HandClock clock;
    receiver.setClock(clock.reading());
    const Endpoint tcp = listen(Transport::Tcp);
    std::vector<int> peers;
    // Peers join one by one with the clock moved in between, so each has its own last time heard:
    // 0 ms, 100 ms, 200 ms and so on. Waiting for the accept before moving the clock keeps those
    // times apart.
    for (std::size_t i = 0; i < SyslogReceiver::kMaxConnectionsPerListener; ++i) {
        peers.push_back(connectTo(tcp));
        ASSERT_GE(peers.back(), 0);
        ASSERT_TRUE(pumpUntil([&] { return receiver.listeners().at(0).connections == peers.size(); }));
        // All of them well inside the idle time-out.
        clock.now += std::chrono::milliseconds(100);
    }
    // The first one spoke last: the second is now the quietest.
    ASSERT_TRUE(writeAll(peers[0], "<14>1 - h a - - - first again\n"));
    ASSERT_TRUE(pumpUntil([this] { return entries.size() == 1; }));
    clock.now += std::chrono::milliseconds(100);

    const int late = connectTo(tcp);
    ASSERT_GE(late, 0);
    ASSERT_TRUE(writeAll(late, "<14>1 - h a - - - late\n"));
    ASSERT_TRUE(pumpUntil([this] { return entries.size() == 2; }));
    EXPECT_EQ(entries[1].text, "h a: late");
    EXPECT_TRUE(closedByPeer(peers[1]));
    EXPECT_TRUE(stillOpen(peers[0]));
    // The third peer is the next quietest, so finding it open shows that one connection made room
    // and no more.
    EXPECT_TRUE(stillOpen(peers[2]));
    const ListenerInfo info = receiver.listeners().at(0);
    EXPECT_EQ(info.connections, SyslogReceiver::kMaxConnectionsPerListener);
    // The connection that had to go is counted as closed for idleness, not as refused.
    EXPECT_EQ(info.closedIdle, 1u);
    EXPECT_EQ(info.refused, 0u);
    ::close(late);
    for (const int fd : peers)
        ::close(fd);
}

TEST_F(SyslogReceiverTest, APortInUseFailsWithTheSystemsReasonAndStopFreesIt) {
    const Endpoint tcp = listen(Transport::Tcp);
    // Asks for the port the first listener really holds, not for port 0.
    const ListenOutcome second = receiver.listen(tcp);
    EXPECT_FALSE(second.listening);
    EXPECT_EQ(second.error, EADDRINUSE);
    EXPECT_EQ(second.endpoint, tcp);
    // The failed attempt must leave no listener behind.
    ASSERT_EQ(receiver.listeners().size(), 1u);
    EXPECT_TRUE(receiver.stop(receiver.listeners().at(0).id));
    EXPECT_TRUE(receiver.listeners().empty());
    EXPECT_TRUE(receiver.listen(tcp).listening);
    // An id that no listener has is reported as false.
    EXPECT_FALSE(receiver.stop(12345));
}

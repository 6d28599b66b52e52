#include "engine/transport/MessageFields.h"
#include "sender/VexLinkWire.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/WireSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vextrel::test;
using vextrel::ListenStatus;
using vextrel::test::RecordingSink;
using Outcome = RawClient::Outcome;
using vextrel::MessageFields;

namespace {

class ReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder.path().empty());
        end = std::make_unique<TestReceiver>();
        const auto result = end->receiver.start(folder.socketPath());
        ASSERT_EQ(result.status, ListenStatus::Listening) << result.error;
    }
    void TearDown() override {
        if (!end)
            return;
        EXPECT_TRUE(end->watchCallsConsistent);
        const std::vector<int> fds = end->receiver.watchedDescriptors();
        EXPECT_EQ(std::set<int>(fds.begin(), fds.end()), end->watched);
    }

    TempFolder folder;
    std::unique_ptr<TestReceiver> end;
};

TEST_F(ReceiverTest, UsesTheKernelsProcessIdAndIgnoresTheDataField) {
    RawClient client(folder.socketPath());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.write(frame(4242, "forged", 7)));
    ASSERT_EQ(client.await(*end), Outcome::Reply);
    ASSERT_EQ(end->received.size(), 1u);
    EXPECT_EQ(end->received[0].processId, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(end->received[0].text, "forged");
}

TEST_F(ReceiverTest, FrameIsHandledOnlyWhenWholeAndAnsweredAfterTheHandler) {
    RawClient client(folder.socketPath());
    ASSERT_TRUE(client.connected());
    bool replyVisibleInHandler = false;
    end->onMessage = [&](const vextrel::LogMessage&) {
        pollfd entry{client.fd(), POLLIN, 0};
        replyVisibleInHandler = ::poll(&entry, 1, 0) > 0;
    };
    const std::string bytes = frame(1, std::string("split\0tail", 10));
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        ASSERT_TRUE(client.write(bytes.substr(i, 1)));
        for (int turn = 0; turn < 3; ++turn)
            end->receiver.pollOnce(0);
        ASSERT_TRUE(end->received.empty()) << "handled after " << i + 1 << " bytes";
    }
    ASSERT_TRUE(client.write(bytes.substr(bytes.size() - 1)));
    ASSERT_EQ(client.await(*end), Outcome::Reply);
    ASSERT_EQ(end->received.size(), 1u);
    EXPECT_EQ(end->received[0].text, "split");
    EXPECT_FALSE(replyVisibleInHandler);
}

// A sender may write frames before it has read the replies to earlier ones. Far more than one turn's
// slice are written at once, some split across reads, one of them long: each is handled once, in order,
// and answered once, in order, while a second sender is served in between.
TEST_F(ReceiverTest, PipelinedFramesAreHandledAndAnsweredInOrderWhileOthersAreServed) {
    // Each frame takes the receiver 10 us, so a turn is a slice of the burst however fast the machine is.
    FrameClock clock;
    end->receiver.setClock(clock.reading());
    end->onMessage = [&](const vextrel::LogMessage&) { clock.advance(std::chrono::microseconds(10)); };
    RawClient pipelining(folder.socketPath());
    RawClient other(folder.socketPath());
    ASSERT_TRUE(pipelining.connected() && other.connected());
    ASSERT_TRUE(end->pumpUntil([&] { return end->receiver.connectionCount() == 2; }));
    constexpr int kFrames = 6 * vextrel::Receiver::kFramesPerTurn;
    const auto textOf = [](int i) { return i == kFrames / 2 ? std::string(100000, 'L') : std::to_string(i); };
    std::string burst;
    for (int i = 0; i < kFrames; ++i)
        burst += frame(1, textOf(i));
    // Everything is written before the receiving end runs; a writer thread keeps the socket filled.
    std::thread writer([&] {
        for (std::size_t at = 0; at < burst.size();) {
            const ssize_t sent = ::send(pipelining.fd(), burst.data() + at,
                                        std::min<std::size_t>(burst.size() - at, 7777), MSG_NOSIGNAL);
            if (sent <= 0)
                return;
            at += static_cast<std::size_t>(sent);
        }
    });
    end->receiver.pollOnce(1000); // the first slice, at least
    ASSERT_TRUE(other.write(frame(1, "other")));
    ASSERT_EQ(other.await(*end), Outcome::Reply);
    const auto otherAt = std::find_if(end->received.begin(), end->received.end(),
                                      [](const vextrel::LogMessage& m) { return m.text == "other"; });
    EXPECT_LT(otherAt - end->received.begin(), kFrames) << "the second sender waited for the whole burst";

    std::size_t replyBytes = 0;
    bool repliesAllZero = true;
    ASSERT_TRUE(end->pumpUntil([&] {
        unsigned char replies[4096];
        ssize_t got;
        while ((got = ::recv(pipelining.fd(), replies, sizeof replies, MSG_DONTWAIT)) > 0) {
            replyBytes += static_cast<std::size_t>(got);
            repliesAllZero =
                repliesAllZero && std::all_of(replies, replies + got, [](unsigned char b) { return b == 0; });
        }
        return replyBytes >= kFrames * VEXLINK_REPLY_SIZE;
    }));
    writer.join();
    EXPECT_EQ(replyBytes, kFrames * VEXLINK_REPLY_SIZE);
    EXPECT_TRUE(repliesAllZero);
    std::vector<std::string> texts;
    for (const auto& message : end->received)
        if (message.text != "other")
            texts.push_back(message.text);
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i)
        ASSERT_EQ(texts[i], textOf(i)) << "frame " << i;
    EXPECT_FALSE(end->receiver.hasPendingWork());
}

struct RefusedCase {
    const char *name;
    std::string bytes;
};

TEST_F(ReceiverTest, RefusedFramesCloseOnlyTheirConnection) {
    const RefusedCase cases[] = {
        {"wrong magic", frame(1, "text", 0, "VXL2")},
        {"lower-case magic", frame(1, "text", 0, "vxl1")},
        {"one byte over MaxTextBytes", headerDeclaring(VEXLINK_MAX_TEXT_BYTES + 1)},
        {"largest length", headerDeclaring(0xffffffffu)},
    };
    RawClient good(folder.socketPath());
    ASSERT_TRUE(good.connected());
    for (const RefusedCase& refused : cases) {
        SCOPED_TRACE(refused.name);
        RawClient bad(folder.socketPath());
        ASSERT_TRUE(bad.connected());
        ASSERT_TRUE(bad.write(refused.bytes));
        EXPECT_EQ(bad.await(*end), Outcome::Closed);
        ASSERT_TRUE(good.write(frame(1, refused.name)));
        EXPECT_EQ(good.await(*end), Outcome::Reply);
    }
    ASSERT_EQ(end->received.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(end->received[i].text, cases[i].name);
    EXPECT_EQ(end->receiver.connectionCount(), 1u);
}

TEST_F(ReceiverTest, StalledAndIdleConnectionsDelayNobody) {
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<RawClient>(folder.socketPath()));
        ASSERT_TRUE(idle.back()->connected());
    }
    const std::string stalledFrame = frame(1, "finished later");
    RawClient halfHeader(folder.socketPath());
    RawClient halfText(folder.socketPath());
    ASSERT_TRUE(halfHeader.write(stalledFrame.substr(0, 7)));
    ASSERT_TRUE(halfText.write(stalledFrame.substr(0, VEXLINK_HEADER_SIZE + 3)));

    RawClient good(folder.socketPath());
    ASSERT_TRUE(good.write(frame(1, "on time")));
    ASSERT_EQ(good.await(*end), Outcome::Reply);
    ASSERT_EQ(end->received.size(), 1u);
    EXPECT_EQ(end->received[0].text, "on time");

    ASSERT_TRUE(halfText.write(stalledFrame.substr(VEXLINK_HEADER_SIZE + 3)));
    EXPECT_EQ(halfText.await(*end), Outcome::Reply);
    ASSERT_TRUE(halfHeader.write(stalledFrame.substr(7)));
    EXPECT_EQ(halfHeader.await(*end), Outcome::Reply);
    EXPECT_EQ(end->received.size(), 3u);
    EXPECT_EQ(end->receiver.connectionCount(), 103u);
}

TEST_F(ReceiverTest, FloodingPeerThatIgnoresRepliesIsDroppedWithoutStarvingOthers) {
    // Each frame takes the receiver 10 us, as on a slow machine: a turn ends after the same frames on any.
    FrameClock clock;
    end->receiver.setClock(clock.reading());
    end->onMessage = [&](const vextrel::LogMessage&) { clock.advance(std::chrono::microseconds(10)); };
    RawClient flooder(folder.socketPath());
    RawClient good(folder.socketPath());
    ASSERT_TRUE(flooder.connected() && good.connected());
    ASSERT_TRUE(end->pumpUntil([&] { return end->receiver.connectionCount() == 2; }));
    constexpr int kBurstFrames = 1000;
    std::string burst;
    for (int i = 0; i < kBurstFrames; ++i)
        burst += frame(1, "flood");
    std::size_t floodSent = 0;
    const auto topUp = [&] {
        // A burst is far below what one write can take: it goes in whole or not at all.
        while (::send(flooder.fd(), burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
               static_cast<ssize_t>(burst.size()))
            floodSent += kBurstFrames;
    };
    const auto floodHandled = [&] {
        return static_cast<std::size_t>(
            std::count_if(end->received.begin(), end->received.end(),
                          [](const vextrel::LogMessage& m) { return m.text == "flood"; }));
    };
    topUp();
    ASSERT_GT(floodSent, 0u);

    // The good client is answered within a turn or two, and the flood is not drained first: the
    // flooder's frames still wait when the reply comes.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(good.write(frame(1, "good")));
        bool answered = false;
        for (int turn = 0; turn < 3 && !answered; ++turn) {
            end->receiver.pollOnce(1000);
            pollfd entry{good.fd(), POLLIN, 0};
            answered = ::poll(&entry, 1, 0) > 0;
        }
        ASSERT_TRUE(answered);
        EXPECT_LT(floodHandled(), floodSent) << "the good client waited for the whole flood";
        ASSERT_EQ(end->receiver.connectionCount(), 2u);
        char reply[VEXLINK_REPLY_SIZE];
        ASSERT_EQ(::recv(good.fd(), reply, sizeof reply, MSG_WAITALL), 4);
        topUp();
    }

    // Its unread replies fill the socket; then it is dropped instead of waited for.
    ASSERT_TRUE(end->pumpUntil([&] {
        topUp();
        return end->receiver.connectionCount() == 1;
    }));
    // What it was sent before is all replies, and then the end: its frames were taken until then.
    std::size_t replies = 0;
    bool repliesAllZero = true;
    unsigned char bytes[4096];
    ssize_t got;
    while ((got = ::recv(flooder.fd(), bytes, sizeof bytes, 0)) > 0) {
        replies += static_cast<std::size_t>(got) / VEXLINK_REPLY_SIZE;
        repliesAllZero =
            repliesAllZero && std::all_of(bytes, bytes + got, [](unsigned char b) { return b == 0; });
    }
    EXPECT_TRUE(got == 0 || errno == ECONNRESET) << std::strerror(errno);
    EXPECT_TRUE(repliesAllZero);
    EXPECT_GT(replies, 0u);
    EXPECT_LE(replies, floodHandled());
    ASSERT_TRUE(good.write(frame(1, "still served")));
    EXPECT_EQ(good.await(*end), Outcome::Reply);
    EXPECT_EQ(end->received.back().text, "still served");
}

// The handler may run an event loop (a message box, say) in which its sender hangs up: the connection
// goes meanwhile, with the frames read behind the one in hand, and nothing of it is touched afterwards.
TEST_F(ReceiverTest, SenderThatHangsUpDuringItsHandlerLeavesTheOthersServed) {
    auto leaving = std::make_unique<RawClient>(folder.socketPath());
    RawClient staying(folder.socketPath());
    ASSERT_TRUE(leaving->connected() && staying.connected());
    ASSERT_TRUE(end->pumpUntil([&] { return end->receiver.connectionCount() == 2; }));
    bool droppedInHandler = false;
    end->onMessage = [&](const vextrel::LogMessage& message) {
        if (message.text != "first")
            return;
        leaving.reset();
        droppedInHandler = end->pumpUntil([&] { return end->receiver.connectionCount() == 1; });
    };
    std::string frames = frame(1, "first");
    for (int i = 0; i < 50; ++i)
        frames += frame(1, "behind");
    ASSERT_TRUE(leaving->write(frames));
    ASSERT_TRUE(end->pumpUntil([&] { return droppedInHandler; }));
    ASSERT_TRUE(staying.write(frame(1, "still served")));
    EXPECT_EQ(staying.await(*end), Outcome::Reply);
    EXPECT_EQ(end->received.back().text, "still served");
    EXPECT_EQ(end->receiver.connectionCount(), 1u);
}

TEST_F(ReceiverTest, ConnectionFromAnotherUserIsRefusedBeforeAnythingIsRead) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    // Let the stranger reach the socket at all; the credential check is what must stop it.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(folder.socketPath().c_str(), 0777), 0);
    const std::string path = folder.socketPath();
    const pid_t stranger = forkChild([&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            return 2;
        RawClient client(path);
        if (!client.connected())
            return 3;
        client.write(frame(1, "from a stranger"));
        unsigned char reply[VEXLINK_REPLY_SIZE];
        const ssize_t got = ::recv(client.fd(), reply, sizeof reply, MSG_WAITALL);
        return got == static_cast<ssize_t>(sizeof reply) ? 1 : 0;
    });
    const int status = end->pumpUntilExit(stranger);
    EXPECT_TRUE(exitedCleanly(status))
        << "stranger's exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_TRUE(end->received.empty());

    RawClient own(path);
    ASSERT_TRUE(own.write(frame(1, "own")));
    EXPECT_EQ(own.await(*end), Outcome::Reply);
}

TEST_F(ReceiverTest, HandlerExceptionDropsTheConnectionAndReachesTheCaller) {
    RawClient client(folder.socketPath());
    end->onMessage = [](const vextrel::LogMessage&) { throw std::runtime_error("out of memory"); };
    ASSERT_TRUE(client.write(frame(1, "boom")));
    EXPECT_THROW(end->pumpUntil([] { return false; }), std::runtime_error);
    end->onMessage = nullptr;
    EXPECT_EQ(client.await(*end), Outcome::Closed);
    EXPECT_EQ(end->receiver.connectionCount(), 0u);
}

TEST_F(ReceiverTest, OutOfDescriptorsTheIdlestConnectionMakesRoomForANewPeer) {
    RawClient older(folder.socketPath());
    RawClient newer(folder.socketPath());
    for (RawClient *client : {&older, &newer}) {
        ASSERT_TRUE(client->write(frame(1, "idle afterwards")));
        ASSERT_EQ(client->await(*end), Outcome::Reply);
    }
    RawClient midFrame(folder.socketPath());
    const std::string midFrameBytes = frame(1, "finished later");
    ASSERT_TRUE(midFrame.write(midFrameBytes.substr(0, 5)));
    ASSERT_TRUE(end->pumpUntil([&] { return end->receiver.connectionCount() == 3; }));

    RawClient late(folder.socketPath()); // waits in the listening socket's queue
    ASSERT_TRUE(late.write(frame(1, "late")));
    {
        NoFreeDescriptors exhausted;
        ASSERT_TRUE(exhausted.lowered());
        EXPECT_EQ(late.await(*end), Outcome::Reply);
    }
    EXPECT_EQ(older.await(*end), Outcome::Closed);
    ASSERT_TRUE(newer.write(frame(1, "still connected")));
    EXPECT_EQ(newer.await(*end), Outcome::Reply);
    ASSERT_TRUE(midFrame.write(midFrameBytes.substr(5)));
    EXPECT_EQ(midFrame.await(*end), Outcome::Reply);
    EXPECT_EQ(end->received.back().text, "finished later");
}

// Every connection holds a half-sent frame, stalled one after the other; then the descriptors run out
// while senders with complete frames wait. The longest-stalled connections make room, in that order, and
// the complete frames are served.
TEST_F(ReceiverTest, OutOfDescriptorsTheLongestStalledHalfFramesMakeRoomForCompleteOnes) {
    {
        // One frame handled while descriptors are to spare: the sanitizer's first check of the sink's
        // dynamic type opens a pipe, which would fail below and be reported as a bad object.
        RawClient before(folder.socketPath());
        ASSERT_TRUE(before.write(frame(1, "before")));
        ASSERT_EQ(before.await(*end), Outcome::Reply);
    }
    ASSERT_TRUE(end->pumpUntil([&] { return end->receiver.connectionCount() == 0; }));
    const std::string stalledFrame = frame(1, std::string(200000, 's'));
    const std::size_t cuts[] = {5, VEXLINK_HEADER_SIZE, VEXLINK_HEADER_SIZE + 70000};
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (const std::size_t cut : cuts) {
        stalled.push_back(std::make_unique<RawClient>(folder.socketPath()));
        ASSERT_TRUE(end->pumpUntil([&] { return end->receiver.connectionCount() == stalled.size(); }));
        ASSERT_TRUE(stalled.back()->write(stalledFrame.substr(0, cut)));
        // Read at once, so the three stall in this order.
        for (int turn = 0; turn < 3; ++turn)
            end->receiver.pollOnce(100);
    }

    RawClient first(folder.socketPath()); // both wait in the listening socket's queue
    RawClient second(folder.socketPath());
    ASSERT_TRUE(first.write(frame(1, "complete 1")));
    ASSERT_TRUE(second.write(frame(1, "complete 2")));
    {
        NoFreeDescriptors exhausted;
        ASSERT_TRUE(exhausted.lowered());
        EXPECT_EQ(first.await(*end), Outcome::Reply);
        EXPECT_EQ(second.await(*end), Outcome::Reply);
    }
    ASSERT_EQ(end->received.size(), 3u);
    EXPECT_EQ((std::set<std::string>{end->received[1].text, end->received[2].text}),
              (std::set<std::string>{"complete 1", "complete 2"}));
    EXPECT_EQ(stalled[0]->await(*end), Outcome::Closed);
    EXPECT_EQ(stalled[1]->await(*end), Outcome::Closed);
    ASSERT_TRUE(stalled[2]->write(stalledFrame.substr(cuts[2])));
    EXPECT_EQ(stalled[2]->await(*end), Outcome::Reply);
    EXPECT_EQ(end->received.back().text, std::string(200000, 's'));
}

TEST_F(ReceiverTest, OutOfDescriptorsWithNoConnectionToCloseWaitingPeersAreTurnedAway) {
    RawClient late(folder.socketPath());
    ASSERT_TRUE(late.write(frame(1, "late")));
    {
        NoFreeDescriptors exhausted;
        ASSERT_TRUE(exhausted.lowered());
        // Closed at once rather than left waiting, with the loop spinning on the listening socket.
        EXPECT_EQ(late.await(*end), Outcome::Closed);
    }
    RawClient next(folder.socketPath());
    ASSERT_TRUE(next.write(frame(1, "next")));
    EXPECT_EQ(next.await(*end), Outcome::Reply);
    EXPECT_EQ(end->received.size(), 1u);
}

// --- start-up and shut-down ---------------------------------------------------------------------------

TEST(ReceiverStartTest, StaleSocketFileIsTakenOver) {
    TempFolder folder;
    {
        const int fd = boundSocket(folder.socketPath(), 0);
        ASSERT_GE(fd, 0);
        ::close(fd); // a crashed logger leaves its file behind
    }
    TestReceiver end;
    const auto result = end.receiver.start(folder.socketPath());
    ASSERT_EQ(result.status, ListenStatus::Listening) << result.error;
    RawClient client(folder.socketPath());
    ASSERT_TRUE(client.write(frame(1, "after the crash")));
    EXPECT_EQ(client.await(end), Outcome::Reply);
}

TEST(ReceiverStartTest, FileThatIsNotASocketIsNeitherUsedNorRemoved) {
    TempFolder folder;
    std::ofstream(folder.socketPath()) << "precious";
    TestReceiver end;
    const auto result = end.receiver.start(folder.socketPath());
    EXPECT_EQ(result.status, ListenStatus::NotASocket);
    EXPECT_EQ(result.path, folder.socketPath());
    std::ifstream kept(folder.socketPath());
    std::string content;
    kept >> content;
    EXPECT_EQ(content, "precious");
}

TEST(ReceiverStartTest, LiveLoggerInAnotherProcessKeepsTheName) {
    TempFolder folder;
    const std::string path = folder.socketPath();
    ForkedProcess live([&](ProgressPipe& ready) {
        TestReceiver first;
        if (first.receiver.start(path).status != ListenStatus::Listening)
            return 1;
        ready.signal();
        first.pumpUntil([] { return false; }, std::chrono::seconds(60));
        return 0;
    });
    ASSERT_TRUE(live.started());

    {
        TestReceiver second;
        const auto result = second.receiver.start(path);
        EXPECT_EQ(result.status, ListenStatus::NameTaken);
        EXPECT_EQ(result.path, path);
        EXPECT_FALSE(second.receiver.isListening());
        EXPECT_TRUE(second.receiver.watchedDescriptors().empty());
    }
    // The second one ended without touching the first one's socket: the first still answers.
    RawClient client(path);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.write(frame(1, "still there")));
    unsigned char reply[VEXLINK_REPLY_SIZE];
    EXPECT_EQ(::recv(client.fd(), reply, sizeof reply, MSG_WAITALL), 4);
}

TEST(ReceiverStartTest, SocketFileIsRemovedAtTheEndOnlyWhileItIsStillOurs) {
    TempFolder folder;
    const std::string path = folder.socketPath();
    {
        TestReceiver end;
        ASSERT_EQ(end.receiver.start(path).status, ListenStatus::Listening);
        EXPECT_TRUE(std::filesystem::exists(path));
    }
    EXPECT_FALSE(std::filesystem::exists(path));

    auto first = std::make_unique<TestReceiver>();
    ASSERT_EQ(first->receiver.start(path).status, ListenStatus::Listening);
    ASSERT_EQ(::unlink(path.c_str()), 0); // someone else took the name over
    TestReceiver second;
    ASSERT_EQ(second.receiver.start(path).status, ListenStatus::Listening);
    first.reset();
    EXPECT_TRUE(std::filesystem::exists(path));
    RawClient client(path);
    ASSERT_TRUE(client.write(frame(1, "to the second")));
    EXPECT_EQ(client.await(second), Outcome::Reply);
}

TEST(ReceiverStartTest, DefaultAddressFollowsTheRuntimeFolder) {
    PrivateRuntimeDir folder;
    TestReceiver end;
    const auto result = end.receiver.start();
    ASSERT_EQ(result.status, ListenStatus::Listening) << result.error;
    EXPECT_EQ(result.path, folder.socketPath());
}

} // namespace

namespace {

bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

// Reads the replies that have come; false when the connection was closed.
bool readReplies(int fd, std::size_t& replies) {
    unsigned char bytes[256];
    ssize_t got;
    while ((got = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT)) > 0)
        replies += static_cast<std::size_t>(got) / VEXLINK_REPLY_SIZE;
    return got != 0;
}

class LongFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder.path().empty());
        ASSERT_EQ(receiver.start(folder.socketPath()).status, ListenStatus::Listening);
    }
    bool pumpUntil(const std::function<bool()>& pred) {
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            receiver.pollOnce(5);
        }
        return true;
    }
    // Writes from a thread: a long frame does not fit into the socket while nobody reads.
    std::thread writeFrom(int fd, std::string bytes) {
        return std::thread([fd, bytes = std::move(bytes)] {
            for (std::size_t at = 0; at < bytes.size();) {
                const ssize_t sent = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
                if (sent <= 0)
                    return;
                at += static_cast<std::size_t>(sent);
            }
        });
    }

    void TearDown() override { EXPECT_EQ(sink.brokenRules, 0u) << "handed a message while one was open"; }

    TempFolder folder;
    RecordingSink sink;
    vextrel::Receiver receiver{sink};
};

// While the sink takes a long frame in, frames of its own connection and of others wait, read or not;
// then they follow it, each connection's in order, none lost, and every reply comes after its frame is in.
TEST_F(LongFrameTest, FramesBehindALongOneWaitAndFollowInOrder) {
    RawClient first(folder.socketPath());
    RawClient second(folder.socketPath());
    RawClient third(folder.socketPath());
    ASSERT_TRUE(first.connected() && second.connected() && third.connected());
    const std::string longText(3 * vextrel::Receiver::kSliceBytes, 'L');
    std::thread writer =
        writeFrom(first.fd(), frame(1, "a0") + frame(1, longText) + frame(1, "a1") + frame(1, "a2"));
    ASSERT_TRUE(pumpUntil([&] { return sink.midMessage(); }));
    ASSERT_TRUE(second.write(frame(1, "b1") + frame(1, "b2")));
    ASSERT_TRUE(third.write(frame(1, "c1")));
    std::size_t firstReplies = 0;
    // The turns of the long frame: nothing else is handed on, and its reply waits.
    while (sink.midMessage()) {
        receiver.pollOnce(5);
        ASSERT_TRUE(readReplies(first.fd(), firstReplies));
        if (sink.midMessage()) {
            EXPECT_LE(firstReplies, 1u) << "the long frame was answered before it was in";
            EXPECT_FALSE(readable(second.fd()));
            EXPECT_FALSE(readable(third.fd()));
        }
    }
    writer.join();
    std::size_t secondReplies = 0;
    std::size_t thirdReplies = 0;
    ASSERT_TRUE(pumpUntil([&] {
        readReplies(first.fd(), firstReplies);
        readReplies(second.fd(), secondReplies);
        readReplies(third.fd(), thirdReplies);
        return firstReplies == 4 && secondReplies == 2 && thirdReplies == 1;
    }));
    const std::vector<std::string> texts = sink.texts();
    ASSERT_EQ(texts.size(), 7u);
    EXPECT_EQ(texts[0], "a0");
    EXPECT_EQ(texts[1], longText);
    const auto at = [&](const char *text) {
        return std::find(texts.begin(), texts.end(), text) - texts.begin();
    };
    for (const char *text : {"a1", "a2", "b1", "b2", "c1"})
        EXPECT_GT(at(text), 1) << text;
    EXPECT_LT(at("a1"), at("a2"));
    EXPECT_LT(at("b1"), at("b2"));
    EXPECT_FALSE(receiver.hasPendingWork());
}

// A sender that goes away: after its long frame was whole, the text still goes in and the others go on;
// in the middle of it, nothing of it goes in.
TEST_F(LongFrameTest, SenderThatLeavesMidStreamLosesNobodyElsesFrames) {
    const std::string longText(3 * vextrel::Receiver::kSliceBytes, 'G');
    {
        RawClient leaving(folder.socketPath());
        ASSERT_TRUE(leaving.connected());
        std::thread writer = writeFrom(leaving.fd(), frame(1, longText));
        ASSERT_TRUE(pumpUntil([&] { return sink.midMessage(); }));
        writer.join();
    } // closed while its frame is being taken in
    {
        RawClient halfway(folder.socketPath());
        ASSERT_TRUE(halfway.connected());
        ASSERT_TRUE(halfway.write(headerDeclaring(100000) + std::string(5000, 'h')));
        ASSERT_TRUE(pumpUntil([&] { return !sink.midMessage(); }));
        for (int turn = 0; turn < 5; ++turn)
            receiver.pollOnce(5);
    } // closed in the middle of its frame
    ASSERT_TRUE(pumpUntil([&] { return receiver.connectionCount() == 0; }));
    RawClient after(folder.socketPath());
    ASSERT_TRUE(after.connected());
    ASSERT_TRUE(after.write(frame(1, "after")));
    std::size_t replies = 0;
    ASSERT_TRUE(pumpUntil([&] {
        readReplies(after.fd(), replies);
        return replies == 1;
    }));
    EXPECT_EQ(sink.texts(), (std::vector<std::string>{longText, "after"}));
}

// Whole frames that arrive together go to the sink in runs (several texts in one call), in order, each
// cut at its first zero byte and each answered; a long frame among them is taken in alone, and a refused
// header behind them closes the connection once the frames before it are in.
TEST_F(LongFrameTest, WholeFramesGoToTheSinkInRunsInOrder) {
    RawClient client(folder.socketPath());
    ASSERT_TRUE(client.connected());
    std::vector<std::string> expected;
    std::string burst;
    for (int i = 0; i < 600; ++i) {
        std::string text = i == 300 ? std::string(3000, 'L') : std::to_string(i);
        if (i == 7)
            text = std::string("cut\0here", 8);
        burst += frame(1, text);
        expected.push_back(text.substr(0, text.find('\0')));
    }
    std::thread writer = writeFrom(client.fd(), burst);
    std::size_t replies = 0;
    ASSERT_TRUE(pumpUntil([&] {
        readReplies(client.fd(), replies);
        return replies == expected.size();
    }));
    writer.join();
    EXPECT_EQ(sink.texts(), expected);
    EXPECT_GT(*std::max_element(sink.batches.begin(), sink.batches.end()), 1u) << "every frame went alone";

    ASSERT_TRUE(client.write(frame(1, "a") + frame(1, "b") + frame(1, "refused", 0, "VXL2") + frame(1, "c")));
    ASSERT_TRUE(pumpUntil([&] { return receiver.connectionCount() == 0; }));
    expected.insert(expected.end(), {"a", "b"});
    EXPECT_EQ(sink.texts(), expected);
}

// A frame too long for one read goes to the sink a slice per turn, each at most kSliceBytes, and its text
// ends at its first zero byte wherever that falls: at a slice's first or last byte, at a piece's start,
// first of all, in the last piece. Its reply comes once it is closed.
TEST_F(LongFrameTest, LongTextGoesInSlicesAndEndsAtItsFirstZero) {
    constexpr std::size_t kSlice = vextrel::Receiver::kSliceBytes;
    constexpr std::size_t kPiece = vextrel::Receiver::kTextPiece;
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    struct Case {
        const char *name;
        std::size_t length;
        std::size_t zeroAt;
    };
    const Case cases[] = {
        {"no zero", 3 * kSlice + 5, kNone},
        {"zero at a slice's start", 3 * kSlice, kSlice},
        {"zero at a slice's last byte", 3 * kSlice, kSlice - 1},
        {"zero at a piece's start", 2 * kSlice, kPiece},
        {"zero first", 3 * kSlice, 0},
        {"zero in the last piece", 3 * kSlice + 5, 3 * kSlice + 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text(c.length, 'x');
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>('a' + i % 26);
        if (c.zeroAt != kNone)
            text[c.zeroAt] = '\0';
        RawClient client(folder.socketPath());
        ASSERT_TRUE(client.connected());
        std::thread writer = writeFrom(client.fd(), frame(1, text));
        const std::size_t before = sink.received.size();
        std::size_t replies = 0;
        // One step at a time, as an event loop takes them: each readable descriptor, then the pending work.
        const auto step = [&](const std::function<void()>& handle) {
            const std::size_t was = sink.openBytes();
            handle();
            const std::size_t now = sink.midMessage()               ? sink.openBytes()
                                    : sink.received.size() > before ? sink.received.back().text.size()
                                                                    : 0;
            EXPECT_LE(now - was, kSlice);
            EXPECT_TRUE(readReplies(client.fd(), replies));
            if (sink.midMessage()) {
                EXPECT_EQ(replies, 0u) << "answered before it was closed";
            }
        };
        for (int turn = 0; sink.received.size() == before; ++turn) {
            ASSERT_LT(turn, 100000) << "never closed";
            std::vector<pollfd> fds;
            for (const int fd : receiver.watchedDescriptors())
                fds.push_back(pollfd{fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), receiver.hasPendingWork() ? 0 : 5) > 0)
                for (const pollfd& entry : fds)
                    if (entry.revents != 0)
                        step([&] { receiver.handleReadable(entry.fd); });
            if (receiver.hasPendingWork())
                step([&] { receiver.handlePendingWork(); });
        }
        writer.join();
        ASSERT_TRUE(pumpUntil([&] {
            readReplies(client.fd(), replies);
            return replies == 1;
        }));
        EXPECT_EQ(sink.received.back().text, text.substr(0, std::min(c.zeroAt, text.size())));
    }
}

} // namespace

// Frames of old senders (data 0) and of new ones (fields after the text's zero byte) side by side on one
// connection, one at a time, arriving a few bytes at a time, or all in one read: each shows its text; the
// fields come with it when they can be read, and a bad record loses the fields, never the message or the
// connection. Those that come in one read go to the sink in one batch, each with its own fields.
TEST_F(ReceiverTest, FieldsAfterTheTextComeWithItAndBadOnesAreIgnored) {
    MessageFields fields;
    fields.time = 1766170800123456789ull;
    fields.level = VEXLINK_LEVEL_WARNING;
    fields.file = "src/disk.c";
    fields.line = 42;
    fields.function = "check";
    fields.threadId = 77;
    const std::string records = encodeMessageFields(fields);
    std::string badLevel = records;
    badLevel[badLevel.find(std::string("\x02\x00\x01\x00", 4)) + 4] = 9;
    struct Case {
        const char *what;
        std::string payload;
        std::uint32_t data;
        std::string text;
        std::optional<MessageFields> fields;
    };
    const std::vector<Case> cases = {
        {"an old sender's frame", "plain text", 0, "plain text", std::nullopt},
        {"fields after the text", std::string("with fields") + '\0' + records, VEXLINK_DATA_FIELDS,
         "with fields", fields},
        {"a zero byte without the flag", std::string("old\0junk", 8), 0, "old", std::nullopt},
        {"a level out of range", std::string("bad level") + '\0' + badLevel, VEXLINK_DATA_FIELDS, "bad level",
         std::nullopt},
        {"a record cut short", std::string("cut") + '\0' + records.substr(0, records.size() - 3),
         VEXLINK_DATA_FIELDS, "cut", std::nullopt},
        {"the flag without a zero byte", "no zero", VEXLINK_DATA_FIELDS, "no zero", std::nullopt},
    };
    enum class Arrival { OneAtATime, InPieces, Together };
    for (const Arrival arrival : {Arrival::OneAtATime, Arrival::InPieces, Arrival::Together}) {
        const bool trickle = arrival == Arrival::InPieces;
        RawClient client(folder.socketPath());
        ASSERT_TRUE(client.connected());
        end->received.clear();
        end->sink.batches.clear();
        if (arrival == Arrival::Together) {
            // Twice over, so that a frame with fields follows one without and one with in the same batch.
            std::string bytes;
            for (int round = 0; round < 2; ++round)
                for (const Case& c : cases)
                    bytes += frame(1, c.payload, c.data);
            ASSERT_TRUE(client.write(bytes));
            ASSERT_TRUE(end->pumpUntil([&] { return end->received.size() == 2 * cases.size(); }));
            EXPECT_EQ(end->sink.batches, std::vector<std::size_t>{2 * cases.size()});
            for (std::size_t i = 0; i < 2 * cases.size(); ++i) {
                EXPECT_EQ(end->received[i].text, cases[i % cases.size()].text) << "together";
                EXPECT_EQ(end->received[i].fields, cases[i % cases.size()].fields)
                    << cases[i % cases.size()].what << ", together";
            }
            continue;
        }
        for (const Case& c : cases) {
            const std::string bytes = frame(1, c.payload, c.data);
            if (trickle) {
                // A few bytes at a time, each handled before the next comes: the frame is kept in pieces.
                for (std::size_t at = 0; at < bytes.size(); at += 7) {
                    ASSERT_TRUE(client.write(bytes.substr(at, 7)));
                    end->receiver.pollOnce(0);
                }
            } else {
                ASSERT_TRUE(client.write(bytes));
            }
            ASSERT_EQ(client.await(*end), Outcome::Reply) << c.what;
        }
        ASSERT_EQ(end->received.size(), cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            EXPECT_EQ(end->received[i].text, cases[i].text)
                << cases[i].what << (trickle ? ", in pieces" : "");
            EXPECT_EQ(end->received[i].fields, cases[i].fields)
                << cases[i].what << (trickle ? ", in pieces" : "");
        }
    }
}

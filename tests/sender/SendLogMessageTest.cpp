/*
 * Runs the sender's log calls against a receiving end and checks what arrives: the frame bytes,
 * the order, the process id, and what happens when the logger is absent, foreign, restarted or
 * killed. Apart from the test without a logger, the sends come from forked children while the
 * parent either pumps a TestReceiver or answers frames by hand on a bare socket. A child's call
 * waits for the reply, so the parent must pump or reply before it waits for that child to exit.
 * Sockets are bound before the fork where the first message must arrive, and a ProgressPipe orders
 * steps that pumping alone cannot.
 */
#include "engine/transport/MessageFields.h"
#include "sender/VexLink.h"
#include "tests/sender/ForeignListener.h"
#include "tests/support/WireSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

using namespace vextrel::test;
using vextrel::ListenStatus;

namespace {

// A logger at $XDG_RUNTIME_DIR/TVextrel, as the sender finds it, in this process.
class SendLogMessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no child is forked without
        // a listening receiver.
        ASSERT_FALSE(folder.path().empty());
        const auto result = end.receiver.start(folder.socketPath());
        ASSERT_EQ(result.status, ListenStatus::Listening) << result.error;
    }

    // Declared before the receiver on purpose: members are destroyed in reverse order, so the
    // receiver ends while its folder still exists.
    PrivateRuntimeDir folder;
    TestReceiver end;
};

std::string allByteValues() {
    std::string bytes;
    // Zero is left out because it would end the C string. The counter is an int since an unsigned
    // char would wrap from 0xff to 0 and the loop would never end.
    for (int value = 1; value <= 0xff; ++value)
        bytes += static_cast<char>(value);
    return bytes;
}

TEST_F(SendLogMessageTest, DeliversTheSendersProcessIdAndBytes) {
    struct Case {
        const char *name;
        std::function<void()> send;
        std::string expected;
    };
    const std::string bytes = allByteValues();
    // One thread sends these in order, so message i must belong to case i. Sizes given by hand
    // count the inner zero byte: "before", the zero and "after" make 6 + 1 + 5 = 12.
    const std::vector<Case> cases = {
        {"every byte value 0x01..0xFF", [&] { SendLogMessage(bytes.c_str()); }, bytes},
        {"C string", [] { SendLogMessage("Init done"); }, "Init done"},
        {"empty text", [] { SendLogMessage(""); }, ""},
        {"null pointer", [] { SendLogMessage(static_cast<const char *>(nullptr)); }, ""},
        {"zero byte cuts the text", [] { SendLogMessageN("before\0after", 12); }, "before"},
        {"size shorter than the text", [] { SendLogMessageN("abcdef", 3); }, "abc"},
        {"string_view stops at a zero byte", [] { SendLogMessage(std::string_view("view\0hidden", 11)); },
         "view"},
        {"string_view with every byte value", [&] { SendLogMessage(std::string_view(bytes)); }, bytes},
        {"line breaks pass unchanged", [] { SendLogMessage("one\r\ntwo\n"); }, "one\r\ntwo\n"},
    };
    const pid_t child = forkChild([&] {
        for (const Case& c : cases)
            c.send();
        return 0;
    });
    ASSERT_TRUE(exitedCleanly(end.pumpUntilExit(child)));
    // Empty and null texts count too: each must arrive as a message of length 0 rather than be
    // dropped. The check is fatal because the loop below indexes by case.
    ASSERT_EQ(end.received.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(end.received[i].processId, static_cast<std::uint32_t>(child));
        EXPECT_EQ(end.received[i].text, cases[i].expected);
    }
}

// The exact bytes, read by a bare socket: what a peer in another language must produce.
TEST(SendLogMessageWireTest, FrameBytesAreExact) {
    PrivateRuntimeDir folder;
    const int server = boundSocket(folder.socketPath(), 4);
    ASSERT_GE(server, 0);

    const pid_t child = forkChild([] {
        SendLogMessage("hello");
        SendLogMessage("");
        return 0;
    });
    const int connection = ::accept(server, nullptr, nullptr);
    ASSERT_GE(connection, 0);
    // The id is expected in little-endian order: a process id of 4660 (0x1234) becomes the bytes
    // 0x34, 0x12, 0, 0.
    const auto pid = static_cast<std::uint32_t>(child);
    // Four fields of four bytes come before the text: the mark, the process id, a zero word and
    // the length 5, low byte first. The text follows with no terminating zero, which gives 21
    // bytes.
    const unsigned char expectedHello[] = {'V',
                                           'X',
                                           'L',
                                           '1',
                                           static_cast<unsigned char>(pid & 0xff),
                                           static_cast<unsigned char>((pid >> 8) & 0xff),
                                           static_cast<unsigned char>((pid >> 16) & 0xff),
                                           static_cast<unsigned char>(pid >> 24),
                                           0,
                                           0,
                                           0,
                                           0,
                                           5,
                                           0,
                                           0,
                                           0,
                                           'h',
                                           'e',
                                           'l',
                                           'l',
                                           'o'};
    unsigned char got[sizeof expectedHello];
    // MSG_WAITALL keeps a frame that arrives in pieces from being taken for a short one.
    ASSERT_EQ(::recv(connection, got, sizeof got, MSG_WAITALL), static_cast<ssize_t>(sizeof got));
    EXPECT_EQ(std::memcmp(got, expectedHello, sizeof got), 0);
    const unsigned char reply[VEXLINK_REPLY_SIZE] = {0, 0, 0, 0};
    // With MSG_NOSIGNAL a child that has already gone makes this an error return that the
    // assertion reports, instead of a SIGPIPE that ends the whole test program.
    ASSERT_EQ(::send(connection, reply, sizeof reply, MSG_NOSIGNAL), 4);

    // The second frame comes on the same connection, after the reply; its length is 0.
    unsigned char empty[VEXLINK_HEADER_SIZE];
    ASSERT_EQ(::recv(connection, empty, sizeof empty, MSG_WAITALL), static_cast<ssize_t>(sizeof empty));
    // The first 12 bytes, up to the length, must equal those of the first frame; the length is
    // checked on its own.
    EXPECT_EQ(std::memcmp(empty, expectedHello, 12), 0);
    EXPECT_EQ(vexlink_get_u32le(empty + VEXLINK_OFFSET_LENGTH), 0u);
    // This reply has to go out before waitpid: the child is still inside its second call, and each
    // side would otherwise wait for the other.
    ASSERT_EQ(::send(connection, reply, sizeof reply, MSG_NOSIGNAL), 4);

    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(exitedCleanly(status));
    ::close(connection);
    ::close(server);
}

TEST(SendLogMessageNoLoggerTest, ReturnsAtOnceAndLeavesErrnoAlone) {
    PrivateRuntimeDir folder;
    // No socket file at all.
    errno = EDOM;
    SendLogMessage("nobody listens");
    EXPECT_EQ(errno, EDOM);

    // A socket file that nobody answers on.
    const int fd = boundSocket(folder.socketPath(), 0);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // A second value shows that errno is kept as the caller had it, not merely set to one fixed
    // number.
    errno = ERANGE;
    SendLogMessage("still nobody");
    EXPECT_EQ(errno, ERANGE);
}

// The name in the user's own runtime folder may lead to another user's socket: a symbolic link is enough.
// Nothing may go there, and the call must not wait for a reply that will never come: it returns as when no
// Vextrel runs, while the listener has not even accepted yet.
TEST(SendLogMessageOtherUserTest, ListenerOfAnotherUserGetsNoByteAndTheCallReturns) {
    // The test needs a listener that runs as another user; where that cannot be arranged it is
    // skipped, not failed.
    if (const std::string reason = ForeignListener::skipReason(); !reason.empty())
        GTEST_SKIP() << reason;
    struct Case {
        const char *name;
        bool fileIsMine;
        int connections; // what the listener finds waiting for it
    };
    const Case cases[] = {
        // Not even connected to: a listener that never accepts cannot hold the sender in connect.
        {"socket file of another user", false, 0},
        // Connected, then refused by the listener's credentials before a byte is written.
        {"socket file given to this user, the listener another user's", true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Folder and listener are new for each case, so connections left waiting by one case are
        // not counted in the next.
        PrivateRuntimeDir folder;
        ForeignListener foreign(c.fileIsMine);
        ASSERT_TRUE(foreign.listening());
        ASSERT_EQ(::symlink(foreign.socketPath().c_str(), folder.socketPath().c_str()), 0);

        // The exit code carries the errno check out of the child: 0 only if EDOM survived both
        // calls.
        const pid_t sender = forkChild([] {
            errno = EDOM;
            SendLogMessage("secret");
            SendLogMessage("second secret");
            return errno == EDOM ? 0 : 1;
        });
        const int status = waitForExit(sender);
        EXPECT_NE(status, -1) << "the sender waited for the other user's listener";
        EXPECT_TRUE(exitedCleanly(status));
        // Taken only after the sender has ended, so the count is final. Two calls against a
        // refused listener give two connections: the refusal of the first does not stop the second
        // from trying.
        const ForeignListener::Take take = foreign.takeWaiting();
        EXPECT_EQ(take.connections, c.connections);
        EXPECT_EQ(take.bytes, 0);
        EXPECT_TRUE(take.allClosed);
    }
}

TEST_F(SendLogMessageTest, EightClientsManyMessagesAllArriveOnceAndInOrder) {
    constexpr int kClients = 8;
    constexpr int kMessages = 400;
    std::vector<pid_t> clients;
    for (int c = 0; c < kClients; ++c)
        clients.push_back(forkChild([c] {
            for (int m = 0; m < kMessages; ++m)
                SendLogMessage(std::to_string(c) + ":" + std::to_string(m));
            return 0;
        }));
    std::set<pid_t> running(clients.begin(), clients.end());
    // The children are reaped from inside the pump. A blocking waitpid here would stop the replies
    // that the clients need in order to finish.
    ASSERT_TRUE(end.pumpUntil([&] {
        for (auto it = running.begin(); it != running.end();) {
            int status = 0;
            // With WNOHANG waitpid returns 0 while the child runs, so only its own id means that
            // it has ended and that status is filled in.
            if (::waitpid(*it, &status, WNOHANG) == *it) {
                EXPECT_TRUE(exitedCleanly(status));
                // erase returns the next iterator; advancing the erased one would be undefined.
                it = running.erase(it);
            } else {
                ++it;
            }
        }
        return running.empty();
    }));
    ASSERT_EQ(end.received.size(), static_cast<std::size_t>(kClients * kMessages));
    for (int c = 0; c < kClients; ++c) {
        // Messages of different clients may arrive in any mix, so order is checked per process id:
        // client 3 must give "3:0", "3:1" and so on up to "3:399".
        const auto texts = end.textsFrom(clients[c]);
        ASSERT_EQ(texts.size(), static_cast<std::size_t>(kMessages)) << "client " << c;
        for (int m = 0; m < kMessages; ++m)
            ASSERT_EQ(texts[m], std::to_string(c) + ":" + std::to_string(m));
    }
}

TEST_F(SendLogMessageTest, ThreadsOfOneClientNeverInterleaveTheirFrames) {
    constexpr int kThreads = 4;
    constexpr int kMessages = 150;
    // Thread 2, message 7 gives "2:7:" followed by 6000 times 'c'. Each thread has its own letter,
    // so bytes of another thread's frame inside a text would show in the comparison.
    const auto textOf = [](int t, int m) {
        return std::to_string(t) + ":" + std::to_string(m) + ":" +
               std::string(6000, static_cast<char>('a' + t));
    };
    const pid_t child = forkChild([&] {
        std::vector<std::thread> threads;
        // The thread number is captured by value; by reference, a thread could read it after the
        // loop had moved on.
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int m = 0; m < kMessages; ++m)
                    SendLogMessage(textOf(t, m));
            });
        for (auto& thread : threads)
            thread.join();
        return 0;
    });
    ASSERT_TRUE(exitedCleanly(end.pumpUntilExit(child)));
    ASSERT_EQ(end.received.size(), static_cast<std::size_t>(kThreads * kMessages));
    std::map<int, int> next;
    for (const auto& message : end.received) {
        // Reads a single digit, so it holds only while kThreads is at most 10.
        const int t = message.text[0] - '0';
        // Whole messages of different threads may alternate, but those of one thread must keep
        // their order. After "0:0", "1:0" is fine, while "0:2" fails because next[0] is 1.
        ASSERT_EQ(message.text, textOf(t, next[t]));
        ++next[t];
    }
}

TEST_F(SendLogMessageTest, ThreadsConnectionIsClosedWhenTheThreadEnds) {
    ProgressPipe go;
    // The child stays alive after its thread has ended, until the pipe is signalled. Otherwise the
    // exit of the process would close the connection and the test would prove nothing about the
    // thread.
    const pid_t child = forkChild([&] {
        std::thread([] { SendLogMessage("from a short-lived thread"); }).join();
        return go.await() ? 0 : 1;
    });
    // Waiting for the message first matters: the connection count is also 0 before the client has
    // connected.
    ASSERT_TRUE(end.pumpUntil([&] { return end.received.size() == 1; }));
    EXPECT_TRUE(end.pumpUntil([&] { return end.receiver.connectionCount() == 0; }));
    go.signal();
    EXPECT_TRUE(exitedCleanly(end.pumpUntilExit(child)));
}

TEST_F(SendLogMessageTest, ChildAfterForkNeverUsesItsParentsConnection) {
    const pid_t parent = forkChild([] {
        SendLogMessage("parent before");
        // A plain fork after the first send, so this child inherits the parent's open connection
        // along with the rest of its memory.
        const pid_t child = ::fork();
        if (child == 0) {
            SendLogMessage("child " + std::to_string(::getpid()));
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // Sent after the child has ended, which fixes the order of the three messages and shows
        // that the parent can still log afterwards.
        SendLogMessage("parent after");
        return exitedCleanly(status) ? 0 : 1;
    });
    ASSERT_TRUE(exitedCleanly(end.pumpUntilExit(parent)));
    ASSERT_EQ(end.received.size(), 3u);
    EXPECT_EQ(end.received[0].text, "parent before");
    EXPECT_EQ(end.received[0].processId, static_cast<std::uint32_t>(parent));
    // The text holds the id the child saw for itself. A frame that carried a process id remembered
    // from before the fork would not match it.
    EXPECT_EQ(end.received[1].text, "child " + std::to_string(end.received[1].processId));
    EXPECT_NE(end.received[1].processId, static_cast<std::uint32_t>(parent));
    EXPECT_EQ(end.received[2].text, "parent after");
    EXPECT_EQ(end.received[2].processId, static_cast<std::uint32_t>(parent));
}

TEST(SendLogMessageRestartTest, LoggerRestartedBetweenTwoCallsReceivesTheSecond) {
    PrivateRuntimeDir folder;
    auto first = std::make_unique<TestReceiver>();
    ASSERT_EQ(first->receiver.start(folder.socketPath()).status, ListenStatus::Listening);
    ProgressPipe go;
    const pid_t child = forkChild([&] {
        SendLogMessage("to the first logger");
        if (!go.await())
            return 1;
        SendLogMessage("to the second logger");
        return 0;
    });
    ASSERT_TRUE(first->pumpUntil([&] { return !first->received.empty(); }));
    EXPECT_EQ(first->received[0].text, "to the first logger");
    first.reset(); // ends normally while the client keeps its connection

    TestReceiver second;
    ASSERT_EQ(second.receiver.start(folder.socketPath()).status, ListenStatus::Listening);
    // Signalled only once the second logger listens; earlier, the second message could find nobody
    // and be lost.
    go.signal();
    ASSERT_TRUE(exitedCleanly(second.pumpUntilExit(child)));
    // Exactly one message: the text already delivered to the first logger must not turn up here
    // again.
    ASSERT_EQ(second.received.size(), 1u);
    EXPECT_EQ(second.received[0].text, "to the second logger");
    EXPECT_EQ(second.received[0].processId, static_cast<std::uint32_t>(child));
}

// A logger that read the whole frame and then vanished may have shown it: the text is not sent again.
TEST(SendLogMessageWireTest, FrameWrittenButUnansweredIsNotSentAgain) {
    PrivateRuntimeDir folder;
    const int server = boundSocket(folder.socketPath(), 4);
    ASSERT_GE(server, 0);
    const pid_t child = forkChild([] {
        SendLogMessage("once");
        SendLogMessage("next");
        return 0;
    });
    // Reads one frame without replying. A header that does not arrive whole gives "<no frame>",
    // which matches no expected text, so the caller's check fails.
    const auto readText = [](int fd) {
        unsigned char header[VEXLINK_HEADER_SIZE];
        if (::recv(fd, header, sizeof header, MSG_WAITALL) != static_cast<ssize_t>(sizeof header))
            return std::string("<no frame>");
        std::string text(vexlink_get_u32le(header + VEXLINK_OFFSET_LENGTH), '\0');
        ::recv(fd, text.data(), text.size(), MSG_WAITALL);
        return text;
    };
    const int first = ::accept(server, nullptr, nullptr);
    EXPECT_EQ(readText(first), "once");
    ::close(first); // no reply
    const int second = ::accept(server, nullptr, nullptr);
    // A repeated "once" would arrive here in place of "next".
    EXPECT_EQ(readText(second), "next");
    const unsigned char reply[VEXLINK_REPLY_SIZE] = {0, 0, 0, 0};
    ::send(second, reply, sizeof reply, MSG_NOSIGNAL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(exitedCleanly(status));
    ::close(second);
    ::close(server);
}

TEST(SendLogMessageKillTest, LoggerKilledMidStreamEveryClientReturnsAlive) {
    PrivateRuntimeDir folder;
    const std::string path = folder.socketPath();
    ProgressPipe progress;
    // The logger gets a process of its own so that SIGKILL can end it without any cleanup while
    // the test goes on.
    const pid_t logger = forkChild([&] {
        TestReceiver own;
        if (own.receiver.start(path).status != ListenStatus::Listening)
            return 1;
        own.onMessage = [&](const vextrel::LogMessage&) {
            if (own.received.size() == 200)
                progress.signal();
        };
        // The condition is never true, so the pump runs until the kill, or for 60 seconds if the
        // kill never comes.
        own.pumpUntil([] { return false; }, std::chrono::seconds(60));
        return 0;
    });
    std::vector<pid_t> clients;
    for (int c = 0; c < 4; ++c)
        clients.push_back(forkChild([c] {
            // Client 0 sends texts of 256 KiB, the others 100 bytes, so the kill can catch a long
            // write as well as short ones.
            const std::string big(c == 0 ? 256 * 1024 : 100, 'x');
            // The four clients have 80000 messages between them, far more than the 200 that
            // trigger the kill.
            for (int m = 0; m < 20000; ++m)
                SendLogMessage(big);
            return 0;
        }));
    ASSERT_TRUE(progress.await());
    ::kill(logger, SIGKILL);
    ::waitpid(logger, nullptr, 0);

    for (const pid_t client : clients) {
        const int status = waitForExit(client);
        EXPECT_NE(status, -1) << "client " << client << " did not return";
        // WTERMSIG means something only when WIFSIGNALED holds, hence the order of the two.
        EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "client died of SIGPIPE";
        EXPECT_TRUE(exitedCleanly(status));
    }
}

TEST_F(SendLogMessageTest, TextLongerThanMaxTextBytesArrivesClippedToIt) {
    const pid_t child = forkChild([] {
        const std::string huge(VEXLINK_MAX_TEXT_BYTES + 10, 'h');
        SendLogMessage(huge);
        // Shows that the stream is still in step after the clipping: if the ten surplus bytes were
        // written too, they would be read as the start of this frame.
        SendLogMessage("after");
        return 0;
    });
    ASSERT_TRUE(exitedCleanly(end.pumpUntilExit(child)));
    ASSERT_EQ(end.received.size(), 2u);
    EXPECT_EQ(end.received[0].text.size(), VEXLINK_MAX_TEXT_BYTES);
    EXPECT_EQ(end.received[0].text.find_first_not_of('h'), std::string::npos);
    EXPECT_EQ(end.received[1].text, "after");
}

} // namespace

// A message sent with its level and place: the frame says fields follow, the text ends at a zero byte
// (so a logger that knows no fields shows it as it is), and the fields are what the call knew: the
// level, the file, line and function the macro filled in, the time of the call and the thread.
TEST(SendLogMessageWireTest, ALevelAndPlaceTravelAsFieldsAfterTheText) {
    PrivateRuntimeDir folder;
    const int server = boundSocket(folder.socketPath(), 4);
    ASSERT_GE(server, 0);
    timespec before{};
    ::clock_gettime(CLOCK_REALTIME, &before);
    // The offset counts source lines, so nothing, not even a comment, may be added or removed
    // between here and the macro without changing it.
    const int macroLine = __LINE__ + 3; // the line of VEXLOG_WARNING below
    const pid_t child = forkChild([] {
        ::prctl(PR_SET_NAME, "probe-thread", 0, 0, 0);
        VEXLOG_WARNING("disk %d%% full", 93);
        return 0;
    });
    const int connection = ::accept(server, nullptr, nullptr);
    ASSERT_GE(connection, 0);
    unsigned char header[VEXLINK_HEADER_SIZE];
    ASSERT_EQ(::recv(connection, header, sizeof header, MSG_WAITALL), static_cast<ssize_t>(sizeof header));
    EXPECT_EQ(vexlink_get_u32le(header + VEXLINK_OFFSET_DATA), VEXLINK_DATA_FIELDS);
    // The length covers the text, the zero byte and the fields together.
    const std::uint32_t length = vexlink_get_u32le(header + VEXLINK_OFFSET_LENGTH);
    std::string payload(length, '\0');
    ASSERT_EQ(::recv(connection, payload.data(), length, MSG_WAITALL), static_cast<ssize_t>(length));
    const unsigned char reply[VEXLINK_REPLY_SIZE] = {0, 0, 0, 0};
    ASSERT_EQ(::send(connection, reply, sizeof reply, MSG_NOSIGNAL), 4);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(exitedCleanly(status));
    timespec after{};
    ::clock_gettime(CLOCK_REALTIME, &after);

    const std::size_t zero = payload.find('\0');
    ASSERT_NE(zero, std::string::npos);
    EXPECT_EQ(payload.substr(0, zero), "disk 93% full");
    // The fields start just past the zero byte: the text takes 13 bytes, so the zero is at 13 and
    // parsing begins at 14.
    const std::optional<vextrel::MessageFields> fields =
        vextrel::parseMessageFields(std::string_view(payload).substr(zero + 1));
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->level, VEXLINK_LEVEL_WARNING);
    EXPECT_EQ(fields->file, __FILE__);
    EXPECT_EQ(fields->line, static_cast<std::uint32_t>(macroLine));
    // The macro is used inside a lambda, and the compiler names that function operator().
    EXPECT_EQ(fields->function, "operator()");
    // Linux keeps at most 15 bytes of a thread name, so this one of 12 comes back whole.
    EXPECT_EQ(fields->threadName, "probe-thread");
    // On Linux the first thread of a process has the process id as its thread id.
    EXPECT_EQ(fields->threadId, static_cast<std::uint64_t>(child)); // its only thread
    const auto ns = [](const timespec& t) {
        // Widened before multiplying, so the product is computed in 64 bits: 2 s and 5 ns give
        // 2000000005.
        return std::uint64_t(t.tv_sec) * 1000000000u + std::uint64_t(t.tv_nsec);
    };
    ASSERT_TRUE(fields->time);
    // The clock was read before the fork and again after the child's exit, so the time of the call
    // must lie between the two.
    EXPECT_GE(*fields->time, ns(before));
    EXPECT_LE(*fields->time, ns(after));
    ::close(connection);
    ::close(server);
}

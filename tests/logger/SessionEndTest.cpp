// The real vextrel program ends cleanly when the session or the terminal ends it.

#include "tests/support/WireSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vextrel::test;

namespace {

// True once the program answers a frame on `path`.
bool answers(const std::string& path) {
    // Until the program listens, the connection fails and this returns false, so callers can poll
    // it while the program starts.
    const int fd = connectTo(path);
    if (fd < 0)
        return false;
    const std::string bytes = frame(1, "are you there");
    unsigned char reply[VEXLINK_REPLY_SIZE];
    // MSG_NOSIGNAL turns a peer that has gone into a failed send instead of a SIGPIPE that would
    // kill the test. MSG_WAITALL keeps a reply that arrives in pieces from counting as a short
    // one.
    const bool answered =
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()) &&
        ::recv(fd, reply, sizeof reply, MSG_WAITALL) == static_cast<ssize_t>(sizeof reply);
    ::close(fd);
    return answered;
}

TEST(SessionEndTest, TerminationSignalsEndTheLoopAndRemoveTheSocketFile) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    struct Case {
        const char *name;
        int signal;
    };
    const Case cases[] = {
        {"SIGTERM: the session logs out", SIGTERM},
        {"SIGINT: Ctrl+C in the terminal", SIGINT},
        {"SIGHUP: the terminal closes", SIGHUP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made before the fork: the child is given no socket path on its command line and has to
        // arrive at this one by itself.
        const PrivateRuntimeDir runtime;
        const std::string socket = runtime.socketPath();
        const pid_t vextrel = forkChild([] {
            ::execl(VEXTREL_PROGRAM, VEXTREL_PROGRAM, static_cast<char *>(nullptr));
            // Reached only when execl fails, since on success the new program replaces this code.
            return 127;
        });
        ASSERT_GT(vextrel, 0);
        const auto deadline = Clock::now() + kDeadline;
        bool ready = false;
        // waitpid with WNOHANG gives 0 while the child still runs, so a program that dies during
        // startup ends the wait at once instead of using up the deadline.
        while (!(ready = answers(socket)) && Clock::now() < deadline &&
               ::waitpid(vextrel, nullptr, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(ready) << "vextrel never answered on " << socket;

        ASSERT_EQ(::kill(vextrel, c.signal), 0);
        const int status = waitForExit(vextrel);
        EXPECT_TRUE(exitedCleanly(status)) << "wait status " << status;
        EXPECT_FALSE(std::filesystem::exists(socket));
    }
}

// With --log-file, every line that entered the log is in the file once the program has ended, however
// it was ended: the writer's last bytes are written and synced on the way out.
TEST(SessionEndTest, TheLogFileHoldsEveryLineWhenTheProgramEnds) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const struct {
        const char *name;
        int signal;
    } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PrivateRuntimeDir runtime;
        const std::string socket = runtime.socketPath();
        const std::string logFile = runtime.file("session.log");
        // The reference to logFile stays good in the child, because fork gives it a copy of this
        // process's memory.
        const pid_t vextrel = forkChild([&logFile] {
            ::execl(VEXTREL_PROGRAM, VEXTREL_PROGRAM, "--log-file", logFile.c_str(),
                    static_cast<char *>(nullptr));
            return 127;
        });
        ASSERT_GT(vextrel, 0);
        const auto deadline = Clock::now() + kDeadline;
        bool ready = false;
        // The loop stops at the first answered probe, and that probe is itself logged: it is the
        // "1." line expected below.
        while (!(ready = answers(socket)) && Clock::now() < deadline &&
               ::waitpid(vextrel, nullptr, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(ready) << "vextrel never answered on " << socket;

        // A burst on one connection, every reply read: all of it is in the log before the signal.
        const int fd = connectTo(socket);
        ASSERT_GE(fd, 0);
        constexpr int kLines = 2000;
        std::string burst;
        std::string expected =
            "Debug  message information:\r\n1. PID: " + std::to_string(::getpid()) + " are you there\r\n";
        for (int i = 0; i < kLines; ++i) {
            burst += frame(1, "line " + std::to_string(i));
            expected += std::to_string(i + 2) + ". PID: " + std::to_string(::getpid()) + " line " +
                        std::to_string(i) + "\r\n";
        }
        ASSERT_TRUE(writeAll(fd, burst));
        std::string replies(kLines * VEXLINK_REPLY_SIZE, '\0');
        // Blocks until all 2000 replies are in; a connection closed early gives a smaller count
        // and fails here, before any signal is sent.
        ASSERT_EQ(::recv(fd, replies.data(), replies.size(), MSG_WAITALL),
                  static_cast<ssize_t>(replies.size()));
        ::close(fd);

        ASSERT_EQ(::kill(vextrel, c.signal), 0);
        EXPECT_TRUE(exitedCleanly(waitForExit(vextrel)));
        // The whole file is compared, so a lost, repeated or reordered line fails, as does a cut
        // last line.
        EXPECT_EQ(readFile(logFile), expected);
    }
}

} // namespace

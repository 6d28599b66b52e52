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
    const int fd = connectTo(path);
    if (fd < 0)
        return false;
    const std::string bytes = frame(1, "are you there");
    unsigned char reply[VEXLINK_REPLY_SIZE];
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
        const PrivateRuntimeDir runtime;
        const std::string socket = runtime.socketPath();
        const pid_t vextrel = forkChild([] {
            ::execl(VEXTREL_PROGRAM, VEXTREL_PROGRAM, static_cast<char *>(nullptr));
            return 127;
        });
        ASSERT_GT(vextrel, 0);
        const auto deadline = Clock::now() + kDeadline;
        bool ready = false;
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

} // namespace

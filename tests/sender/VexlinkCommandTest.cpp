#include "tests/support/TestSupport.h"
#include "tests/support/WireSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vextrel::test;
using vextrel::ListenStatus;

namespace {

struct CommandRun {
    int status = -1;
    std::string output;
};

// Runs the vexlink command with `args`, `feed` writing its standard input on a thread of its own (and
// closing it), while `end` receives.
CommandRun runCommand(TestReceiver *end, const std::vector<std::string>& args,
                      const std::function<void(int fd)>& feed) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
        std::vector<char *> argv{const_cast<char *>(VEXLINK_COMMAND)};
        for (const auto& arg : args)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(VEXLINK_COMMAND, argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // A thread of its own feeds the input: a long one fills the pipe while the command waits for replies
    // that only this thread's receiver gives.
    // The command may be gone before the feeder writes (one that takes its text from its arguments
    // reads no input): that write fails with EPIPE instead of killing the test with SIGPIPE.
    std::thread feeder([fd = in[1], &feed] {
        sigset_t pipeSignal;
        ::sigemptyset(&pipeSignal);
        ::sigaddset(&pipeSignal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        feed(fd);
        ::close(fd);
        const timespec none{};
        while (::sigtimedwait(&pipeSignal, nullptr, &none) == SIGPIPE) {
        }
    });
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    CommandRun run;
    const auto drain = [&] {
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(out[0], buffer, sizeof buffer)) > 0)
            run.output.append(buffer, static_cast<std::size_t>(got));
    };
    if (end) {
        end->pumpUntil([&] {
            drain();
            return ::waitpid(child, &run.status, WNOHANG) == child;
        });
    } else {
        ::waitpid(child, &run.status, 0);
    }
    drain();
    feeder.join();
    ::close(out[0]);
    return run;
}

CommandRun runCommand(TestReceiver *end, const std::vector<std::string>& args, const std::string& input) {
    return runCommand(end, args, [&input](int fd) { vextrel::test::writeAll(fd, input); });
}

class VexlinkCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(end.receiver.start(folder.socketPath()).status, ListenStatus::Listening);
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> result;
        for (const auto& message : end.received)
            result.push_back(message.text);
        return result;
    }

    PrivateRuntimeDir folder;
    TestReceiver end;
};

TEST_F(VexlinkCommandTest, ArgumentsAreJoinedIntoOneMessage) {
    const CommandRun run = runCommand(&end, {"make:", "error  in", "", "main.c"}, "ignored\n");
    EXPECT_TRUE(exitedCleanly(run.status));
    EXPECT_EQ(texts(), (std::vector<std::string>{"make: error  in  main.c"}));
}

TEST_F(VexlinkCommandTest, EachLineOfStandardInputIsOneMessage) {
    struct Case {
        const char *name;
        std::string input;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"LF and CR LF line ends",
         "one\ntwo\r\n\nlast without break",
         {"one", "two", "", "last without break"}},
        {"CR inside a line stays", "a\rb\n", {"a\rb"}},
        {"nothing", "", {}},
        {"zero byte cuts a line", std::string("cut\0off\nnext\n", 13), {"cut", "next"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        end.received.clear();
        const CommandRun run = runCommand(&end, {}, c.input);
        EXPECT_TRUE(exitedCleanly(run.status));
        EXPECT_EQ(texts(), c.expected);
    }
    end.received.clear();
    runCommand(&end, {"--"}, "from stdin after --\n");
    EXPECT_EQ(texts(), (std::vector<std::string>{"from stdin after --"}));
}

// Lines go out pipelined; the command returns only once the last one is answered, so all are there.
TEST_F(VexlinkCommandTest, HundredThousandLinesOfStandardInputAllArriveInOrder) {
    constexpr int kLines = 100000;
    std::string input;
    for (int i = 0; i < kLines; ++i) {
        input += "line " + std::to_string(i);
        // A long line now and then is split across reads of the input and across batches.
        if (i % 25000 == 7)
            input += std::string(200000, 'x');
        input += i % 3 == 0 ? "\r\n" : "\n";
    }
    const CommandRun run = runCommand(&end, {}, input);
    EXPECT_TRUE(exitedCleanly(run.status));
    const std::size_t arrivedBeforeExit = end.received.size();
    EXPECT_EQ(arrivedBeforeExit, static_cast<std::size_t>(kLines));
    ASSERT_EQ(end.received.size(), static_cast<std::size_t>(kLines));
    for (int i = 0; i < kLines; ++i) {
        std::string expected = "line " + std::to_string(i);
        if (i % 25000 == 7)
            expected += std::string(200000, 'x');
        ASSERT_EQ(end.received[i].text, expected) << "line " << i;
    }
}

// Input that comes a line at a time (a build printing as it goes): every line is a write of its own, and
// far more replies come than the socket holds unread. None is lost on the way.
TEST_F(VexlinkCommandTest, LinesThatComeOneAtATimeAllArrive) {
    constexpr int kLines = 1500;
    std::atomic<int> arrived = 0;
    end.onMessage = [&arrived](const vextrel::LogMessage&) { ++arrived; };
    const CommandRun run = runCommand(&end, {}, [&arrived](int fd) {
        for (int i = 0; i < kLines; ++i) {
            vextrel::test::writeAll(fd, "line " + std::to_string(i) + "\n");
            // The next line only once this one is in: each is read on its own. A line that never comes
            // ends the input.
            const auto deadline = Clock::now() + kDeadline;
            while (arrived.load() <= i) {
                if (Clock::now() > deadline)
                    return;
                std::this_thread::yield();
            }
        }
    });
    EXPECT_TRUE(exitedCleanly(run.status));
    std::vector<std::string> expected;
    for (int i = 0; i < kLines; ++i)
        expected.push_back("line " + std::to_string(i));
    EXPECT_EQ(texts(), expected);
}

TEST(VexlinkCommandNoLoggerTest, ExitsZeroAndHelpExplainsTheAddress) {
    PrivateRuntimeDir folder;
    EXPECT_TRUE(exitedCleanly(runCommand(nullptr, {"nobody", "listens"}, "").status));
    EXPECT_TRUE(exitedCleanly(runCommand(nullptr, {}, "line\n").status));

    const CommandRun help = runCommand(nullptr, {"--help"}, "");
    EXPECT_TRUE(exitedCleanly(help.status));
    EXPECT_NE(help.output.find("XDG_RUNTIME_DIR"), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("/tmp/TVextrel-<uid>/TVextrel"), std::string::npos) << help.output;
    EXPECT_NE(help.output.find(folder.socketPath()), std::string::npos) << help.output;
}

} // namespace

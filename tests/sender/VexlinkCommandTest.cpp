#include "tests/sender/ForeignListener.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WireSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace vextrel::test;
using vextrel::ListenStatus;

namespace {

struct CommandRun {
    int status = -1;
    std::string output;
    std::string errors; // what the command wrote to its standard error
};

enum class ErrorsTo { Pipe, Terminal };

// What a terminal got up to now: the test writes a mark to it after the command ended and reads up to
// the mark, so whatever the command wrote has come by then, without waiting for a time.
std::string readTerminal(int master, int slave) {
    static constexpr std::string_view kMark = "\x01end of run\x01";
    std::string got;
    if (!vextrel::test::writeAll(slave, kMark))
        return "<cannot write the mark>";
    const auto deadline = Clock::now() + kDeadline;
    while (got.size() < kMark.size() || got.compare(got.size() - kMark.size(), kMark.size(), kMark) != 0) {
        pollfd entry{master, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            return got + "<no mark>";
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            return got + "<no mark>";
        got.append(buffer, static_cast<std::size_t>(n));
    }
    got.resize(got.size() - kMark.size());
    return got;
}

// Runs the vexlink command with `args`, `feed` writing its standard input on a thread of its own (and
// closing it), while `end` receives. Its standard error is a pipe or a terminal (raw, so bytes stay as
// they are).
CommandRun runCommand(TestReceiver *end, const std::vector<std::string>& args,
                      const std::function<void(int fd)>& feed, ErrorsTo errorsTo = ErrorsTo::Pipe) {
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0)
        return {};
    if (errorsTo == ErrorsTo::Pipe ? ::pipe(err) != 0
                                   : ::openpty(&err[0], &err[1], nullptr, nullptr, nullptr) != 0)
        return {};
    if (errorsTo == ErrorsTo::Terminal) {
        termios raw{};
        ::tcgetattr(err[1], &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(err[1], TCSANOW, &raw);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            ::close(fd);
        std::vector<char *> argv{const_cast<char *>(VEXLINK_COMMAND)};
        for (const auto& arg : args)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(VEXLINK_COMMAND, argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The terminal stays open on this side until it has been read: a terminal without a writer left
    // may drop what it still holds.
    if (errorsTo == ErrorsTo::Pipe)
        ::close(err[1]);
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
    const auto drain = [](int fd, std::string& into) {
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
            into.append(buffer, static_cast<std::size_t>(got));
    };
    if (errorsTo == ErrorsTo::Pipe)
        ::fcntl(err[0], F_SETFL, O_NONBLOCK);
    if (end) {
        end->pumpUntil([&] {
            drain(out[0], run.output);
            return ::waitpid(child, &run.status, WNOHANG) == child;
        });
    } else {
        run.status = waitForExit(child);
    }
    drain(out[0], run.output);
    if (errorsTo == ErrorsTo::Pipe) {
        drain(err[0], run.errors);
    } else {
        run.errors = readTerminal(err[0], err[1]);
        ::close(err[1]);
    }
    feeder.join();
    ::close(out[0]);
    ::close(err[0]);
    return run;
}

CommandRun runCommand(TestReceiver *end, const std::vector<std::string>& args, const std::string& input,
                      ErrorsTo errorsTo = ErrorsTo::Pipe) {
    return runCommand(
        end, args, [&input](int fd) { vextrel::test::writeAll(fd, input); }, errorsTo);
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

// --level sends each message at that level with the time it was sent, from the arguments and from
// standard input alike; a level it does not know is refused before anything is sent.
TEST_F(VexlinkCommandTest, LevelGoesWithEveryMessage) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::vector<std::string> texts;
        std::optional<std::uint8_t> level;
    };
    const Case cases[] = {
        {{"--level", "warning", "disk", "full"}, "", {"disk full"}, 2},
        {{"--level=ERROR"}, "one\ntwo\n", {"one", "two"}, 3},
        {{"--level", "debug", "--", "--level"}, "", {"--level"}, 0},
        {{}, "plain\n", {"plain"}, std::nullopt},
    };
    for (const Case& c : cases) {
        end.received.clear();
        const auto before = std::chrono::system_clock::now();
        const CommandRun run = runCommand(&end, c.args, c.input);
        EXPECT_TRUE(exitedCleanly(run.status));
        EXPECT_EQ(texts(), c.texts);
        for (const vextrel::LogMessage& message : end.received) {
            ASSERT_EQ(message.fields.has_value(), c.level.has_value()) << message.text;
            if (!c.level)
                continue;
            EXPECT_EQ(message.fields->level, c.level);
            ASSERT_TRUE(message.fields->time);
            const auto sent = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::nanoseconds(*message.fields->time)));
            EXPECT_GE(sent, before - std::chrono::seconds(1));
        }
    }
    end.received.clear();
    const CommandRun refused = runCommand(&end, {"--level", "loud", "text"}, "");
    ASSERT_TRUE(WIFEXITED(refused.status));
    EXPECT_EQ(WEXITSTATUS(refused.status), 2);
    EXPECT_TRUE(end.received.empty());
}

TEST_F(VexlinkCommandTest, TellsATerminalNothingWhileVextrelListens) {
    const CommandRun arguments = runCommand(&end, {"to", "the", "log"}, "", ErrorsTo::Terminal);
    const CommandRun lines = runCommand(&end, {}, "line\n", ErrorsTo::Terminal);
    EXPECT_TRUE(exitedCleanly(arguments.status));
    EXPECT_TRUE(exitedCleanly(lines.status));
    EXPECT_EQ(arguments.errors, "");
    EXPECT_EQ(lines.errors, "");
    EXPECT_EQ(texts(), (std::vector<std::string>{"to the log", "line"}));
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

// Without a Vextrel the command tells a terminal so, once, in one line that names the address it tried; a
// pipe gets nothing. Either way it exits 0.
TEST(VexlinkCommandNoLoggerTest, TellsATerminalWhereItLookedAndAPipeNothing) {
    PrivateRuntimeDir folder;
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string input;
    };
    const Case cases[] = {
        {"arguments", {"nobody", "listens"}, ""},
        {"lines of standard input", {}, "one\ntwo\nthree\n"},
    };
    const std::string told = "vexlink: no Vextrel listens at " + folder.socketPath() + "\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandRun piped = runCommand(nullptr, c.args, c.input, ErrorsTo::Pipe);
        EXPECT_TRUE(exitedCleanly(piped.status));
        EXPECT_EQ(piped.errors, "");
        EXPECT_EQ(piped.output, "");
        const CommandRun onTerminal = runCommand(nullptr, c.args, c.input, ErrorsTo::Terminal);
        EXPECT_TRUE(exitedCleanly(onTerminal.status));
        EXPECT_EQ(onTerminal.errors, told);
        EXPECT_EQ(onTerminal.output, "");
    }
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

// A name in the runtime folder that leads to another user's listener: nothing goes there, whether the text
// comes as arguments or on standard input, and the command ends without waiting for that listener.
TEST(VexlinkCommandOtherUserTest, ListenerOfAnotherUserGetsNoByte) {
    if (const std::string reason = ForeignListener::skipReason(); !reason.empty())
        GTEST_SKIP() << reason;
    for (const bool fileIsMine : {false, true}) {
        SCOPED_TRACE(fileIsMine ? "socket file given to this user" : "socket file of another user");
        PrivateRuntimeDir folder;
        ForeignListener foreign(fileIsMine);
        ASSERT_TRUE(foreign.listening());
        ASSERT_EQ(::symlink(foreign.socketPath().c_str(), folder.socketPath().c_str()), 0);

        const CommandRun arguments = runCommand(nullptr, {"secret"}, "", ErrorsTo::Terminal);
        EXPECT_TRUE(exitedCleanly(arguments.status)) << "status " << arguments.status;
        EXPECT_EQ(arguments.errors, "vexlink: no Vextrel listens at " + folder.socketPath() +
                                        " (the socket there is another user's)\n");
        const CommandRun lines = runCommand(nullptr, {}, "secret line\nanother\n");
        EXPECT_TRUE(exitedCleanly(lines.status)) << "status " << lines.status;
        EXPECT_EQ(lines.errors, "");
        const ForeignListener::Take take = foreign.takeWaiting();
        EXPECT_GE(take.connections, 0) << "no report from the listener";
        EXPECT_EQ(take.bytes, 0);
        EXPECT_TRUE(take.allClosed);
    }
}

} // namespace

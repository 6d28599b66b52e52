// The process table: what it reads of a sender, how it tells a sender from a later process with the
// same pid, what it keeps, and that a Clear of the log takes the senders along.

#include "engine/log/EntryLog.h"
#include "engine/log/ProcessInfo.h"
#include "tests/support/EngineFakes.h"
#include "tests/support/FakeProc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <unistd.h>

using namespace vextrel;
using namespace vextrel::test;

namespace {

struct ReadCase {
    const char *name;
    FakeProc::Process process;
    std::string program;
    std::string commandLine;
    bool cut;
};

class ProcessTableReads : public testing::TestWithParam<ReadCase> {};

TEST_P(ProcessTableReads, WhatTheProcessFolderSays) {
    const ReadCase& c = GetParam();
    FakeProc proc;
    ASSERT_TRUE(proc.isValid());
    ASSERT_TRUE(proc.start(c.process));
    ProcessTable table(proc.root());
    const ProcessInfo& info = table[table.noteSender(c.process.pid)];
    EXPECT_TRUE(info.known);
    EXPECT_EQ(info.pid, c.process.pid);
    EXPECT_EQ(info.startTime, c.process.startTime);
    EXPECT_EQ(info.program, c.program);
    EXPECT_EQ(info.commandLine, c.commandLine);
    EXPECT_EQ(info.commandLineCut, c.cut);
}

const std::string kLongArgument(ProcessTable::kCommandLineBytes, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessTableReads,
    testing::Values(
        ReadCase{
            "plain", {42, 100, "/usr/bin/make", std::string("make\0-j8\0", 9)}, "make", "make -j8", false},
        // The name in stat may hold spaces and parentheses: the start time is found after the last ')'.
        ReadCase{"parensInName",
                 {42, 12345, "/usr/bin/x", std::string("x\0", 2), "a) (b c) 9 9"},
                 "x",
                 "x",
                 false},
        ReadCase{"deletedExecutable",
                 {42, 7, "/tmp/build/tool (deleted)", std::string("tool\0", 5)},
                 "tool",
                 "tool",
                 false},
        // Another user's process hides its executable, not its short name.
        ReadCase{"hiddenExecutable", {42, 7, "", std::string("sshd\0", 5), "sshd"}, "sshd", "sshd", false},
        ReadCase{"markupIsKeptAsItIs",
                 {42, 7, "/tmp/<b>make", std::string("<img src=/dev/zero>\0", 20)},
                 "<b>make",
                 "<img src=/dev/zero>",
                 false},
        // What is kept of a command line is bounded, and says when it was cut.
        ReadCase{"exactlyTheBound", {42, 7, "/bin/x", kLongArgument}, "x", kLongArgument, false},
        ReadCase{"oneByteOver", {42, 7, "/bin/x", kLongArgument + "b"}, "x", kLongArgument, true},
        ReadCase{"aMebibyte", {42, 7, "/bin/x", std::string(1024 * 1024, 'a')}, "x", kLongArgument, true}),
    [](const testing::TestParamInfo<ReadCase>& param) { return std::string(param.param.name); });

// A pid whose process is gone may name another process at once (pid_max can be 32768, and a pid
// namespace can even be told which pid comes next): the new process is read into a slot of its own and
// the old slot keeps the program that sent the old lines. A pid whose process is gone and not replaced
// keeps its slot: its last messages arrive after it exited. Either way, whether the table still held
// the sender's folder (one of the latest kHeldFolders senders) or not; a held folder also tells apart
// a process that started within the same clock tick.
struct ReuseCase {
    const char *name;
    bool replaced;
    bool beyondHeld;
    std::uint64_t newStartTime = 101; // the old process started at 100
};

class ProcessTableReuse : public testing::TestWithParam<ReuseCase> {};

TEST_P(ProcessTableReuse, APidTakenBySomeoneElseIsReadAgain) {
    const ReuseCase& c = GetParam();
    FakeProc proc;
    ASSERT_TRUE(proc.isValid());
    ProcessTable table(proc.root());
    if (c.beyondHeld)
        for (std::uint32_t pid = 1000; pid < 1000 + ProcessTable::kHeldFolders; ++pid) {
            ASSERT_TRUE(proc.start({pid, 5, "/bin/other", std::string("other\0", 6)}));
            table.noteSender(pid);
        }
    ASSERT_TRUE(proc.start({42, 100, "/bin/old", std::string("old\0", 4)}));
    const std::uint32_t first = table.noteSender(42);
    EXPECT_EQ(table.noteSender(42), first);

    proc.end(42);
    if (c.replaced) {
        ASSERT_TRUE(proc.start({42, c.newStartTime, "/bin/new", std::string("new\0", 4)}));
    }
    const std::uint32_t second = table.noteSender(42);
    EXPECT_EQ(table[first].program, "old");
    if (!c.replaced) {
        EXPECT_EQ(second, first);
        return;
    }
    EXPECT_NE(second, first);
    EXPECT_EQ(table[second].program, "new");
    EXPECT_EQ(table[second].startTime, c.newStartTime);
    EXPECT_EQ(table.noteSender(42), second);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProcessTableReuse,
                         testing::Values(ReuseCase{"replaced", true, false}, ReuseCase{"gone", false, false},
                                         // Started within the same clock tick: told apart by the folder.
                                         ReuseCase{"replacedInTheSameTick", true, false, 100},
                                         ReuseCase{"replacedBeyondHeld", true, true},
                                         ReuseCase{"goneBeyondHeld", false, true}),
                         [](const testing::TestParamInfo<ReuseCase>& param) {
                             return std::string(param.param.name);
                         });

// Senders taking turns keep their slots; one that could not be read at all is one unknown slot.
TEST(ProcessTableTest, SendersTakingTurnsKeepTheirSlots) {
    FakeProc proc;
    ASSERT_TRUE(proc.isValid());
    ASSERT_TRUE(proc.start({42, 1, "/bin/a", std::string("a\0", 2)}));
    ASSERT_TRUE(proc.start({43, 1, "/bin/b", std::string("b\0", 2)}));
    ProcessTable table(proc.root());
    const std::uint32_t a = table.noteSender(42);
    const std::uint32_t b = table.noteSender(43);
    const std::uint32_t unknown = table.noteSender(44);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(table.noteSender(42), a);
        EXPECT_EQ(table.noteSender(44), unknown);
        EXPECT_EQ(table.noteSender(43), b);
    }
    EXPECT_EQ(table.size(), 3u);
    EXPECT_FALSE(table[unknown].known);
}

// A pid named by a syslog message may belong to another machine: /proc is not asked about it, and it
// does not take the place of a local process with the same pid.
TEST(ProcessTableTest, RemoteSendersAreNeverRead) {
    FakeProc proc;
    ASSERT_TRUE(proc.isValid());
    ASSERT_TRUE(proc.start({42, 1, "/bin/local", std::string("local\0", 6)}));
    ProcessTable table(proc.root());
    const std::uint32_t remote = table.noteRemoteSender(42);
    EXPECT_EQ(table.noteRemoteSender(42), remote);
    EXPECT_TRUE(table[remote].remote);
    EXPECT_FALSE(table[remote].known);
    EXPECT_TRUE(table[remote].program.empty());
    const std::uint32_t local = table.noteSender(42);
    EXPECT_NE(local, remote);
    EXPECT_FALSE(table[local].remote);
    EXPECT_EQ(table[local].program, "local");
    EXPECT_EQ(table.noteRemoteSender(42), remote);
}

TEST(ProcessTableTest, ReadsThisProcess) {
    ProcessTable table;
    const ProcessInfo& info = table[table.noteSender(static_cast<std::uint32_t>(::getpid()))];
    EXPECT_TRUE(info.known);
    EXPECT_GT(info.startTime, 0u);
    EXPECT_EQ(info.program, std::string(program_invocation_short_name));
    EXPECT_NE(info.commandLine.find(program_invocation_name), std::string::npos);
}

// A Clear empties the log of every line its senders sent: the table forgets them, and a sender that
// goes on is read again.
TEST(ProcessTableTest, TheLogsClearTakesItsSendersAlong) {
    FakeProc proc;
    ASSERT_TRUE(proc.isValid());
    TextDisplay display;
    EntryLog log(display, ProcessTable(proc.root()));
    for (std::uint32_t pid = 100; pid < 300; ++pid) {
        ASSERT_TRUE(proc.start({pid, 1, "/bin/x", std::string(8192, 'a')}));
        log.beginEntry(pid);
        log.append(std::to_string(pid));
    }
    EXPECT_EQ(log.processes().size(), 200u);
    log.clear();
    EXPECT_EQ(log.processes().size(), 0u);
    ASSERT_TRUE(proc.start({300, 1, "/bin/after", std::string("after\0", 6)}));
    log.beginEntry(300);
    log.append("300");
    EXPECT_EQ(log.processes().size(), 1u);
    EXPECT_EQ(log.processInfoAt(display.text.lineStart(1))->program, "after");
}

// One connection's messages all come from the process that made it: its sender is looked up at its first
// message, and a pid handed to another program meanwhile changes nothing for that connection; a new
// connection with the pid is the new program. Clear forgets them.
TEST(ProcessTableTest, AConnectionsSenderIsTheProcessThatMadeIt) {
    FakeProc proc;
    ASSERT_TRUE(proc.isValid());
    ASSERT_TRUE(proc.start({42, 100, "/usr/bin/make", std::string("make\0", 5)}));
    TextDisplay display;
    EntryLog log{display, ProcessTable(proc.root())};
    const auto send = [&](std::uint64_t connection, const char *text) {
        EntryOrigin origin(42);
        origin.connection = connection;
        log.beginEntry(origin);
        log.append(text);
        return log.processInfoAt(display.text.size() - 3)->program;
    };
    EXPECT_EQ(send(1, "first"), "make");
    proc.end(42);
    ASSERT_TRUE(proc.start({42, 200, "/usr/bin/ninja", std::string("ninja\0", 6)}));
    EXPECT_EQ(send(1, "same connection"), "make");
    EXPECT_EQ(send(2, "new connection"), "ninja");
    log.clear();
    EXPECT_EQ(send(1, "after Clear"), "ninja");
}

} // namespace

// The unit or container a cgroup file names, as the tooltip shows it.
TEST(ProcessTableTest, TheUnitOfACgroupIsItsInnermostServiceScopeOrContainer) {
    struct Case {
        const char *cgroup;
        const char *unit;
    };
    const Case cases[] = {
        {"0::/system.slice/nginx.service\n", "nginx.service"},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.kde.konsole-4711.scope\n",
         "app-org.kde.konsole-4711.scope"},
        {"0::/system.slice/docker-0123456789abcdef0123.scope\n", "docker 0123456789ab"},
        {"0::/machine.slice/libpod-fedcba9876543210.scope/container\n", "libpod fedcba987654"},
        {"12:pids:/docker/0123456789abcdef\n1:name=systemd:/docker/0123456789abcdef\n",
         "docker 0123456789ab"},
        {"0::/\n", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vextrel::unitOfCgroup(c.cgroup), c.unit) << c.cgroup;
}

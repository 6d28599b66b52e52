// The memory of the running `vextrel` program (offscreen, in a runtime folder of its own) fed over its
// socket as users feed it: four `vexlink` processes at once, each piping lines of 60 bytes, as four
// builds or test runs would. After 1,000,000 lines and after 10,000,000 (by default), it prints the
// program's resident memory growth next to the bytes its log then holds (each line's "count. PID: pid "
// head, its text and CR LF); goal at most 1.5 times at 10,000,000 lines. view_bench gives the same
// figure for the log view alone, appended in-process.
//
// With a level as second argument the lines go as `vexlink --level LEVEL` sends them, with their level and
// time: the growth beyond that of bare lines is what the fields cost.
//
// Prints figures; never fails. Usage: program_memory_bench [millions of lines, default 10] [level]

#include "bench/VexlinkSenders.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSenders = 4;
constexpr std::size_t kTextBytes = 60;
constexpr long long kLinesPerStage = 1'000'000;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::size_t digits(long long value) {
    return std::to_string(value).size();
}

// The level the vexlink processes send at, or null for bare lines.
const char *g_level = nullptr;

// Starts `program` with its standard input from a new pipe and its output to /dev/null; the pid, and
// the pipe's writing end in `input` (-1 when it has none). A program with input is a vexlink, given the
// level.
pid_t start(const char *program, int *input) {
    int in[2] = {-1, -1};
    if (input && ::pipe2(in, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input)
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char *argv[] = {const_cast<char *>(program), const_cast<char *>("--level"), const_cast<char *>(g_level),
                    nullptr};
    if (!input || !g_level)
        argv[1] = nullptr;
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (input) {
        ::close(in[0]);
        *input = in[1];
    }
    if (spawned != 0) {
        std::fprintf(stderr, "program_memory_bench: cannot start %s: %s\n", program, std::strerror(spawned));
        if (input)
            ::close(in[1]);
        return -1;
    }
    return pid;
}

// Sends `linesEach` lines from each of kSenders vexlink processes at once; the bytes those lines add to
// the log, counting from message number `count` + 1, or -1 when a sender failed. Advances `count`.
long long sendFromFour(long long linesEach, long long& count) {
    std::array<pid_t, kSenders> pids{};
    std::vector<std::thread> feeders;
    long long headBytes = 0;
    for (int sender = 0; sender < kSenders; ++sender) {
        int input = -1;
        pids[sender] = start(VEXLINK_COMMAND, &input);
        if (pids[sender] < 0)
            return -1;
        headBytes += linesEach * static_cast<long long>(std::strlen("PID: ") + digits(pids[sender]) + 1);
        feeders.emplace_back(vextrel::bench::feedNumberedLines, input, sender, count + 1, linesEach,
                             kTextBytes);
    }
    bool allSent = true;
    for (const pid_t pid : pids) {
        int status = 0;
        allSent =
            ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && allSent;
    }
    for (std::thread& feeder : feeders)
        feeder.join();
    if (!allSent)
        return -1;
    long long bytes = headBytes;
    for (long long n = 0; n < kSenders * linesEach; ++n) {
        ++count;
        bytes += static_cast<long long>(digits(count) + 2) + static_cast<long long>(kTextBytes) + 2;
    }
    return bytes;
}

bool waitForSocket(const std::string& path, pid_t program) {
    const auto begin = Clock::now();
    struct stat info {};
    while (::stat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
        if (secondsSince(begin) > 20 || ::waitpid(program, nullptr, WNOHANG) == program)
            return false;
        ::usleep(10'000);
    }
    return true;
}

} // namespace

int main(int argc, char *argv[]) {
    const long long stages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    g_level = argc > 2 ? argv[2] : nullptr;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const vextrel::test::PrivateRuntimeDir runtimeDir;
    if (!runtimeDir.isValid()) {
        std::fprintf(stderr, "program_memory_bench: no temporary folder\n");
        return 0;
    }
    const pid_t program = start(VEXTREL_PROGRAM, nullptr);
    if (program < 0 || !waitForSocket(runtimeDir.socketPath(), program)) {
        std::fprintf(stderr, "program_memory_bench: vextrel did not start receiving\n");
        return 0;
    }
    // One message first: the window is up and has shown a frame before the memory is taken.
    long long count = 0;
    sendFromFour(1, count);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long long before = vextrel::test::statusBytes("VmRSS:", program);

    std::printf(
        "The vextrel program (offscreen) fed by %d vexlink processes at once, lines of %zu bytes%s%s\n",
        kSenders, kTextBytes, g_level ? ", --level " : "", g_level ? g_level : "");
    std::printf("%12s %12s %12s %10s %10s %12s\n", "lines", "log MB", "RSS grew MB", "ratio", "seconds",
                "lines/s");
    long long logBytes = 0;
    for (long long stage = 1; stage <= stages; ++stage) {
        const auto begin = Clock::now();
        const long long added = sendFromFour(kLinesPerStage / kSenders, count);
        const double seconds = secondsSince(begin);
        if (added < 0) {
            std::fprintf(stderr, "program_memory_bench: a sender failed\n");
            break;
        }
        logBytes += added;
        if (stage != 1 && stage != stages)
            continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the frames that show them
        const double grew = static_cast<double>(vextrel::test::statusBytes("VmRSS:", program) - before);
        std::printf("%12lld %12.1f %12.1f %10.2f %10.2f %12.0f\n", stage * kLinesPerStage,
                    static_cast<double>(logBytes) / 1e6, grew / 1e6, grew / static_cast<double>(logBytes),
                    seconds, static_cast<double>(kLinesPerStage) / seconds);
    }
    std::printf("goal: RSS growth <= 1.5 x the log's bytes at 10,000,000 lines; peak RSS %.1f MB; the last "
                "two columns are the last million's\n",
                static_cast<double>(vextrel::test::statusBytes("VmHWM:", program)) / 1e6);
    ::kill(program, SIGTERM);
    ::waitpid(program, nullptr, 0);
    return 0;
}

#pragma once

// How the window benchmarks feed the running program as a user's pipes feed it: `vexlink` processes,
// each reading its standard input from a pipe that a thread of the benchmark fills.

#include "tests/support/TestSupport.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace vextrel::bench {

// Writes `lines` lines of `textBytes` bytes each ("sender S line L", padded with x), numbered from
// `firstLine`, into fd in writes of 64 KiB, then closes it.
inline void feedNumberedLines(int fd, int sender, long long firstLine, long long lines,
                              std::size_t textBytes) {
    std::string batch;
    char text[64];
    for (long long line = firstLine; line < firstLine + lines; ++line) {
        std::snprintf(text, sizeof text, "sender %d line %-12lld ", sender, line);
        std::string entry(text);
        entry.resize(textBytes, 'x');
        batch += entry;
        batch += '\n';
        if (batch.size() >= (1 << 16)) {
            test::writeAll(fd, batch);
            batch.clear();
        }
    }
    test::writeAll(fd, batch);
    ::close(fd);
}

// What a sender pipes in: `lines` lines of about 60 bytes of typical debug output, numbered, naming
// the sender.
inline std::string typicalLines(int sender, int lines) {
    std::string input;
    input.reserve(static_cast<std::size_t>(lines) * 64);
    for (int i = 0; i < lines; ++i) {
        input += "sender ";
        input += std::to_string(sender);
        input += " line ";
        input += std::to_string(i);
        input += " of some typical debug output text\n";
    }
    return input;
}

// Seconds until one `command` process per feeder (with `args` after the command's name), each fed on its
// standard input by its feeder on a thread of its own (the feeder closes the descriptor it is given), has
// exited; 0 when one could not start or failed.
inline double sendThroughVexlink(const char *command, const std::vector<std::string>& args,
                                 const std::vector<std::function<void(int)>>& feeders) {
    std::vector<pid_t> pids;
    std::vector<std::thread> threads;
    std::vector<char *> argv{const_cast<char *>(command)};
    for (const std::string& arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    bool ok = true;
    const auto start = std::chrono::steady_clock::now();
    for (const std::function<void(int)>& feeder : feeders) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) {
            ok = false;
            break;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        pid_t pid = 0;
        const int spawned = ::posix_spawn(&pid, command, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        if (spawned != 0) {
            ::close(in[1]);
            ok = false;
            break;
        }
        pids.push_back(pid);
        threads.emplace_back(feeder, in[1]);
    }
    for (const pid_t pid : pids) {
        int status = 0;
        ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (std::thread& thread : threads)
        thread.join();
    return ok ? seconds : 0;
}

// A feeder that writes `input` whole, then closes the descriptor.
inline std::function<void(int)> feedBytes(const std::string& input) {
    return [&input](int fd) {
        test::writeAll(fd, input);
        ::close(fd);
    };
}

} // namespace vextrel::bench

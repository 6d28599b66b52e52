#pragma once

// What the parts of find_bench share: the log's lines, and timing grep or ripgrep on a file that holds
// the same bytes.

#include "engine/text/EntryOrigin.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace vextrel::bench {

// A local sender's origin as the receiving end hands it on: on a connection of its own, whose sender the
// log looks up once.
inline EntryOrigin onConnection(std::uint32_t pid) {
    EntryOrigin origin(pid);
    origin.connection = pid;
    return origin;
}

inline double seconds(const std::function<void()>& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double best(const std::function<void()>& body, int runs = 3) {
    double result = 1e9;
    for (int i = 0; i < runs; ++i)
        result = std::min(result, seconds(body));
    return result;
}

// The wall time of a command such as grep (best of a few runs), or a negative figure when it does not
// start. Its output goes to a file: GNU grep writing to /dev/null stops at the first match, as if asked
// only whether there is one.
inline double commandSeconds(std::vector<std::string> args) {
    const std::string out = args.back() + ".out";
    bool started = true;
    const double result = best([&args, &out, &started] {
        std::vector<char *> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        if (posix_spawnp(&pid, args.front().c_str(), &actions, nullptr, argv.data(), environ) == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            started = started && !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
        } else {
            started = false;
        }
        posix_spawn_file_actions_destroy(&actions);
    });
    ::unlink(out.c_str());
    return started ? result : -1;
}

inline const char *const kWords[] = {"connect", "read",  "write",  "timeout", "retry", "buffer",
                                     "socket",  "frame", "value",  "state",   "queue", "worker",
                                     "ready",   "flush", "ошибка", "данные"};

// A message's words and numbers, about 50 bytes, now and then a request id ("req 4711-0815") or an
// address ("worker@host7"); valid UTF-8, so that grep takes the file for text.
inline std::string makeMessage(std::mt19937& random, std::size_t size = 50) {
    std::string text;
    while (text.size() < size) {
        const std::string_view word = kWords[random() % std::size(kWords)];
        text += word;
        switch (random() % 8) {
        case 0:
            text +=
                " " + std::to_string(1000 + random() % 9000) + "-" + std::to_string(random() % 10000) + " ";
            break;
        case 1:
            text += "@host" + std::to_string(random() % 10) + " ";
            break;
        default:
            text += " " + std::to_string(random() % 1000) + " ";
        }
    }
    return text;
}

} // namespace vextrel::bench

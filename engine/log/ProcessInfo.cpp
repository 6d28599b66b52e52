#include "engine/log/ProcessInfo.h"

#include "engine/transport/UnixSocket.h"

#include <cerrno>
#include <string_view>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace vextrel {

namespace {

// A whole small file of /proc; empty when it cannot be read.
std::string readProcFile(const std::string& path) {
    std::string result;
    const unixsocket::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        return result;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.append(buffer, static_cast<std::size_t>(n));
        if (result.size() > 1024 * 1024) // a command line is bounded by the kernel; stop at a sane size
            break;
    }
    return result;
}

std::string procPath(std::uint32_t pid, const char *file) {
    return "/proc/" + std::to_string(pid) + "/" + file;
}

// The recheck is a second long: the coarse clock (a few milliseconds' resolution) answers in a few
// nanoseconds where the precise one costs some 40 on a virtual machine, once for every message.
std::chrono::steady_clock::time_point coarseNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return std::chrono::steady_clock::time_point(std::chrono::seconds(now.tv_sec) +
                                                 std::chrono::nanoseconds(now.tv_nsec));
}

} // namespace

std::optional<std::uint64_t> processStartTime(std::uint32_t pid) {
    const std::string stat = readProcFile(procPath(pid, "stat"));
    // The name in field 2 is in parentheses and may hold spaces and parentheses itself: the fields
    // after it start after the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::string_view rest = std::string_view(stat).substr(close + 1);
    // Field 3 (state) is the first after the name; the start time is field 22.
    for (int field = 3; field < 22; ++field) {
        const std::size_t space = rest.find(' ', 1);
        if (space == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(space);
    }
    std::uint64_t value = 0;
    std::size_t i = 1;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i)
        value = value * 10 + static_cast<std::uint64_t>(rest[i] - '0');
    if (i == 1)
        return std::nullopt;
    return value;
}

ProcessInfo readProcessInfo(std::uint32_t pid) {
    ProcessInfo info;
    info.pid = pid;
    const std::optional<std::uint64_t> start = processStartTime(pid);
    if (!start)
        return info;
    info.startTime = *start;
    info.known = true;

    char exe[4096];
    const ssize_t n = ::readlink(procPath(pid, "exe").c_str(), exe, sizeof exe);
    if (n > 0) {
        std::string_view path(exe, static_cast<std::size_t>(n));
        constexpr std::string_view kDeleted = " (deleted)";
        if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted)
            path.remove_suffix(kDeleted.size());
        info.program.assign(path.substr(path.rfind('/') + 1));
    } else {
        // Another user's process: its executable is hidden, its short name is not.
        info.program = readProcFile(procPath(pid, "comm"));
        while (!info.program.empty() && info.program.back() == '\n')
            info.program.pop_back();
    }

    info.commandLine = readProcFile(procPath(pid, "cmdline"));
    while (!info.commandLine.empty() && info.commandLine.back() == '\0')
        info.commandLine.pop_back();
    for (char& c : info.commandLine)
        if (c == '\0')
            c = ' ';
    return info;
}

std::uint32_t ProcessTable::noteSender(std::uint32_t pid) {
    const auto now = coarseNow();
    // A flood comes from one sender: its pid is answered without a lookup.
    if (m_last && m_last->pid == pid && now - m_last->seen.checked < m_recheck) {
        m_last->seen.checked = now;
        return m_last->seen.slot;
    }
    if (m_last)
        m_latest[m_last->pid] = m_last->seen;
    const std::uint32_t slot = lookUpSender(pid, now);
    m_last = Last{pid, {slot, now}};
    return slot;
}

std::uint32_t ProcessTable::lookUpSender(std::uint32_t pid, std::chrono::steady_clock::time_point now) {
    const auto it = m_latest.find(pid);
    if (it != m_latest.end() && now - it->second.checked < m_recheck)
        return it->second.slot;
    const std::optional<std::uint64_t> start = m_startTime(pid);
    if (it != m_latest.end()) {
        const ProcessInfo& seen = m_processes[it->second.slot];
        // Gone already (start unknown): the last process seen with this pid is the best guess.
        if (!start || (seen.known && seen.startTime == *start))
            return it->second.slot;
    }
    ProcessInfo info = m_read(pid);
    info.pid = pid;
    const auto slot = static_cast<std::uint32_t>(m_processes.size());
    m_processes.push_back(std::move(info));
    return slot;
}

std::uint32_t ProcessTable::noteRemoteSender(std::uint32_t pid) {
    const auto [it, added] = m_remote.try_emplace(pid, static_cast<std::uint32_t>(m_processes.size()));
    if (added) {
        ProcessInfo info;
        info.pid = pid;
        info.remote = true;
        m_processes.push_back(std::move(info));
    }
    return it->second;
}

std::uint32_t ProcessTable::addUnreadSenders(std::span<const std::uint32_t> pids) {
    const auto first = static_cast<std::uint32_t>(m_processes.size());
    for (const std::uint32_t pid : pids) {
        ProcessInfo info;
        info.pid = pid;
        m_processes.push_back(std::move(info));
    }
    return first;
}

} // namespace vextrel

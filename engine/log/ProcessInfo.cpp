#include "engine/log/ProcessInfo.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace vextrel {

using unixsocket::Fd;

namespace {

// At most `limit` bytes of a file in the process's folder; empty when it cannot be read.
std::string readAt(int folder, const char *name, std::size_t limit) {
    std::string result;
    const Fd file(::openat(folder, name, O_RDONLY | O_CLOEXEC));
    if (!file)
        return result;
    char buffer[4096];
    while (result.size() < limit) {
        const ssize_t n = ::read(file.get(), buffer, std::min(sizeof buffer, limit - result.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.append(buffer, static_cast<std::size_t>(n));
    }
    return result;
}

std::optional<std::uint64_t> startTimeIn(int folder) {
    const std::string stat = readAt(folder, "stat", 4096);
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

} // namespace

std::string unitOfCgroup(std::string_view cgroup) {
    // cgroup v2 has one line, "0::/path"; under v1 the systemd hierarchy's line names the same path.
    std::string_view path;
    std::size_t at = 0;
    while (at < cgroup.size()) {
        std::size_t end = cgroup.find('\n', at);
        if (end == std::string_view::npos)
            end = cgroup.size();
        const std::string_view line = cgroup.substr(at, end - at);
        at = end + 1;
        if (line.starts_with("0::") || line.find(":name=systemd:") != std::string_view::npos) {
            path = line.substr(line.find(':', line.find(':') + 1) + 1);
            if (line.starts_with("0::"))
                break;
        }
    }
    // The innermost unit: a container's scope (docker-ID.scope, libpod-ID.scope) or a systemd service
    // or scope; "/docker/ID" under cgroup v1.
    std::string_view unit;
    std::size_t from = 0;
    while (from < path.size()) {
        std::size_t end = path.find('/', from);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view part = path.substr(from, end - from);
        if (part.ends_with(".service") || part.ends_with(".scope"))
            unit = part;
        if (part == "docker" && end < path.size())
            return "docker " + std::string(path.substr(end + 1, 12));
        from = end + 1;
    }
    for (const std::string_view engine : {std::string_view("docker-"), std::string_view("libpod-")})
        if (unit.starts_with(engine) && unit.ends_with(".scope"))
            return std::string(engine.substr(0, engine.size() - 1)) + " " +
                   std::string(
                       unit.substr(engine.size(), std::min<std::size_t>(12, unit.size() - engine.size())));
    return std::string(unit.substr(0, 256));
}

namespace {

ProcessInfo readProcessInfo(int folder, std::uint32_t pid, std::uint64_t startTime) {
    ProcessInfo info;
    info.pid = pid;
    info.startTime = startTime;
    info.known = true;

    char exe[4096];
    const ssize_t n = ::readlinkat(folder, "exe", exe, sizeof exe);
    if (n > 0) {
        std::string_view path(exe, static_cast<std::size_t>(n));
        constexpr std::string_view kDeleted = " (deleted)";
        if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted)
            path.remove_suffix(kDeleted.size());
        info.program.assign(path.substr(path.rfind('/') + 1));
    } else {
        // Another user's process: its executable is hidden, its short name is not.
        info.program = readAt(folder, "comm", 256);
        while (!info.program.empty() && info.program.back() == '\n')
            info.program.pop_back();
    }

    // One byte more than is kept tells whether there was more.
    info.commandLine = readAt(folder, "cmdline", ProcessTable::kCommandLineBytes + 1);
    if (info.commandLine.size() > ProcessTable::kCommandLineBytes) {
        info.commandLine.resize(ProcessTable::kCommandLineBytes);
        info.commandLineCut = true;
    }
    while (!info.commandLine.empty() && info.commandLine.back() == '\0')
        info.commandLine.pop_back();
    for (char& c : info.commandLine)
        if (c == '\0')
            c = ' ';
    info.commandLine.shrink_to_fit();
    info.unit = unitOfCgroup(readAt(folder, "cgroup", 4096));
    return info;
}

bool stillThere(const Fd& folder) {
    return ::faccessat(folder.get(), "stat", F_OK, 0) == 0;
}

} // namespace

std::uint32_t ProcessTable::noteSender(std::uint32_t pid) {
    Seen *seen = m_last && m_lastPid == pid ? m_last : nullptr;
    if (!seen) {
        const auto it = m_latest.find(pid);
        seen = it == m_latest.end() ? nullptr : &it->second;
    }
    // Whether the process read into the slot is known to be gone: its held folder no longer answers.
    bool readOneGone = false;
    if (seen && seen->folder) {
        if (stillThere(seen->folder)) {
            m_lastPid = pid;
            m_last = seen;
            return seen->slot;
        }
        seen->folder.reset();
        --m_held;
        readOneGone = true;
    }

    Fd folder(::open((m_root + "/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::optional<std::uint64_t> start = folder ? startTimeIn(folder.get()) : std::nullopt;
    if (seen) {
        const ProcessInfo& known = m_processes[seen->slot];
        // No process has the pid now: these are the last messages of the one last seen with it, sent
        // before it exited. A process that has it is the one read when its folder was not held and its
        // start time is the same (to a clock tick; one known to be gone is another, whatever its start).
        const bool same = !start || (!readOneGone && known.known && known.startTime == *start);
        if (same) {
            // Held again if there is room; looking for room is left to new senders, which are rarer.
            if (start && m_held < kHeldFolders)
                hold(*seen, std::move(folder));
            m_lastPid = pid;
            m_last = seen;
            return seen->slot;
        }
    }

    ProcessInfo info;
    info.pid = pid;
    if (start)
        info = readProcessInfo(folder.get(), pid, *start);
    const auto slot = static_cast<std::uint32_t>(m_processes.size());
    m_processes.push_back(std::move(info));
    Seen& entry = m_latest[pid];
    entry.slot = slot;
    if (start)
        hold(entry, std::move(folder));
    m_lastPid = pid;
    m_last = &entry;
    return slot;
}

std::uint32_t ProcessTable::noteSender(std::uint32_t pid, std::uint64_t connection) {
    if (connection == 0)
        return noteSender(pid);
    if (const auto it = m_connections.find(connection); it != m_connections.end())
        return it->second;
    const std::uint32_t slot = noteSender(pid);
    if (m_connections.size() >= kConnectionSlots)
        m_connections.clear();
    m_connections.emplace(connection, slot);
    return slot;
}

void ProcessTable::hold(Seen& seen, Fd folder) {
    if (m_held == kHeldFolders)
        releaseGone();
    if (m_held == kHeldFolders)
        return;
    seen.folder = std::move(folder);
    ++m_held;
}

void ProcessTable::releaseGone() {
    for (auto& [pid, seen] : m_latest)
        if (seen.folder && !stillThere(seen.folder)) {
            seen.folder.reset();
            --m_held;
        }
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

void ProcessTable::clear() {
    std::vector<ProcessInfo>().swap(m_processes);
    std::unordered_map<std::uint32_t, Seen>().swap(m_latest);
    std::unordered_map<std::uint32_t, std::uint32_t>().swap(m_remote);
    std::unordered_map<std::uint64_t, std::uint32_t>().swap(m_connections);
    m_last = nullptr;
    m_held = 0;
}

} // namespace vextrel

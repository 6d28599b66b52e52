#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace vextrel {

// What the kernel says about a sending process: read when its message arrives, because by the time
// the user asks (hovers its process id) it may have exited.
struct ProcessInfo {
    std::uint32_t pid = 0;
    // Clock ticks after boot at which the process started (field 22 of /proc/PID/stat): with the pid it
    // names one process, as pids are reused. 0 when unknown.
    std::uint64_t startTime = 0;
    std::string program;     // the executable's name (from /proc/PID/exe, else /proc/PID/comm)
    std::string commandLine; // arguments separated by spaces (from /proc/PID/cmdline)
    bool known = false;      // false when the process could not be read (gone, or not ours to read)
    bool remote = false;     // a syslog sender, perhaps on another machine: nothing here is read about it
};

// The start time of a running process, or nothing when there is no such process.
std::optional<std::uint64_t> processStartTime(std::uint32_t pid);
// Reads what /proc tells about the process.
ProcessInfo readProcessInfo(std::uint32_t pid);

// The senders seen so far, each read once: a message names its sender by a slot in this table. A pid
// seen again is the same process while its start time is the same; otherwise it was reused and is read
// again into a new slot, so older lines keep the program that really sent them.
//
// Reading the start time costs about 15 us (open, read, close of /proc/PID/stat), as much as a whole
// message's round trip, so a pid that sent within the last `recheck` is taken as the same process
// without asking: for the pid to name another process by then, the old one must have exited and the
// kernel must have gone round all pids (4,194,304 by default) in that time.
class ProcessTable {
public:
    using Reader = ProcessInfo (*)(std::uint32_t pid);
    using StartTime = std::optional<std::uint64_t> (*)(std::uint32_t pid);

    explicit ProcessTable(Reader reader = readProcessInfo, StartTime startTime = processStartTime,
                          std::chrono::steady_clock::duration recheck = std::chrono::seconds(1))
        : m_read(reader), m_startTime(startTime), m_recheck(recheck) {}

    // The slot of the process that sent a message now.
    std::uint32_t noteSender(std::uint32_t pid);
    // The slot of a process id named by a syslog message. It may be a process of another machine, so
    // this machine's /proc says nothing about it: one unread slot per pid.
    std::uint32_t noteRemoteSender(std::uint32_t pid);
    // Slots for the process ids of a log read from a file, one new slot each, in order; returns the
    // first. They named processes of another time, so nothing is read about them.
    std::uint32_t addUnreadSenders(std::span<const std::uint32_t> pids);
    const ProcessInfo& operator[](std::uint32_t slot) const { return m_processes[slot]; }
    std::size_t size() const { return m_processes.size(); }

private:
    struct Seen {
        std::uint32_t slot;
        std::chrono::steady_clock::time_point checked;
    };
    // The latest sender, kept apart from m_latest until another pid comes.
    struct Last {
        std::uint32_t pid;
        Seen seen;
    };

    std::uint32_t lookUpSender(std::uint32_t pid, std::chrono::steady_clock::time_point now);

    Reader m_read;
    StartTime m_startTime;
    std::chrono::steady_clock::duration m_recheck;
    std::vector<ProcessInfo> m_processes;
    std::unordered_map<std::uint32_t, Seen> m_latest; // pid -> its newest slot
    std::optional<Last> m_last;
    std::unordered_map<std::uint32_t, std::uint32_t> m_remote; // pid -> its slot
};

} // namespace vextrel

#pragma once

#include "engine/transport/UnixSocket.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vextrel {

// What the kernel says about a sending process: read when its message arrives, because by the time
// the user asks (hovers its process id) it may have exited.
struct ProcessInfo {
    std::uint32_t pid = 0;
    // Clock ticks after boot at which the process started (field 22 of its stat): with the pid it names
    // one process, as pids are reused. 0 when unknown.
    std::uint64_t startTime = 0;
    std::string program;         // the executable's name (from exe, else comm)
    std::string commandLine;     // the start of its arguments, separated by spaces (from cmdline)
    bool commandLineCut = false; // the arguments went on past commandLine
    std::string unit;            // its systemd unit, or "docker ID"/"libpod ID" for a container; or empty
    bool known = false;          // false when the process could not be read (gone, or not ours to read)
    bool remote = false;         // a syslog sender, perhaps on another machine: nothing here is read about it
};

// The innermost systemd unit or container that a /proc/PID/cgroup names; empty when none.
std::string unitOfCgroup(std::string_view cgroup);

// The senders seen so far, each read once: a message names its sender by a slot in this table. A pid
// seen again is the same process while that process lives; once it is gone the pid may name another
// process (the kernel hands out a freed pid again as soon as it comes round to it, within a second when
// pid_max is 32768 and processes come and go), which is read into a new slot, so older lines keep the
// program that really sent them.
//
// Whether the process is still the one read is asked of its folder in /proc, held open: once the
// process is gone, the folder stops answering, whoever has the pid by then, and asking costs about a
// microsecond. Folders are held for the kHeldFolders latest senders; a sender beyond those is told
// apart by its start time, read each time (about 10 us).
//
// Everything is read from procRoot, which tests point at a folder laid out like /proc.
class ProcessTable {
public:
    // What is kept of a command line: the tooltip shows less, and a process's arguments may take
    // megabytes.
    static constexpr std::size_t kCommandLineBytes = 4096;
    static constexpr std::size_t kHeldFolders = 64;
    // Connections whose senders are remembered; past that the table starts again from the next message.
    static constexpr std::size_t kConnectionSlots = 4096;

    explicit ProcessTable(std::string procRoot = "/proc") : m_root(std::move(procRoot)) {}

    // The slot of the process that sent a message now.
    std::uint32_t noteSender(std::uint32_t pid);
    // The same for a message that came on a local connection (numbered by the receiving end; 0 when not
    // known). The process that made a connection sends all that comes on it, whatever its pid names by
    // now: it is looked up at the connection's first message only.
    std::uint32_t noteSender(std::uint32_t pid, std::uint64_t connection);
    // The slot of a process id named by a syslog message. It may be a process of another machine, so
    // this machine's /proc says nothing about it: one unread slot per pid.
    std::uint32_t noteRemoteSender(std::uint32_t pid);
    // Slots for the process ids of a log read from a file, one new slot each, in order; returns the
    // first. They named processes of another time, so nothing is read about them.
    std::uint32_t addUnreadSenders(std::span<const std::uint32_t> pids);
    const ProcessInfo& operator[](std::uint32_t slot) const { return m_processes[slot]; }
    std::size_t size() const { return m_processes.size(); }
    // Forgets every sender (the log that named them was cleared), giving back what they took.
    void clear();

private:
    struct Seen {
        std::uint32_t slot = 0;
        unixsocket::Fd folder; // of the process read into slot, while held
    };

    void hold(Seen& seen, unixsocket::Fd folder);
    // Closes the held folders whose processes are gone.
    void releaseGone();

    std::string m_root;
    std::vector<ProcessInfo> m_processes;
    std::unordered_map<std::uint32_t, Seen> m_latest; // pid -> its newest slot
    // A flood comes from one sender: its entry, found without hashing (nodes of the map stay put).
    std::uint32_t m_lastPid = 0;
    Seen *m_last = nullptr;
    std::size_t m_held = 0;
    std::unordered_map<std::uint32_t, std::uint32_t> m_remote;      // pid -> its slot
    std::unordered_map<std::uint64_t, std::uint32_t> m_connections; // connection -> its sender's slot
};

} // namespace vextrel

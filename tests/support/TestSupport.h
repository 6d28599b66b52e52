#pragma once

// What tests and benchmarks of several folders need alike: private temporary folders, a private runtime
// folder for the address rule, child processes, and a pipe on which a child says how far it got.
// Plain C++ and POSIX, no test framework, so benchmarks link it too.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace vextrel::test {

using Clock = std::chrono::steady_clock;
// How long a test waits for something that takes milliseconds when all is well.
inline constexpr std::chrono::milliseconds kDeadline = std::chrono::seconds(30);
// The same for Qt Test's QTRY_*_WITH_TIMEOUT and QTest::qWaitFor, which take milliseconds as an int.
inline constexpr int kDeadlineMs = static_cast<int>(kDeadline.count());

// A fresh folder of mode 0700 under /tmp, removed with everything in it (also after a test took the
// owner's rights away from it).
class TempFolder {
public:
    explicit TempFolder(const char *prefix = "vextrel-test");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    bool isValid() const { return !m_path.empty(); }
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    // Where a logger and the senders meet when this folder is their runtime folder.
    std::string socketPath() const;

private:
    std::string m_path;
};

// A private temporary folder set as XDG_RUNTIME_DIR for this process and the children it starts, so a
// logger's default address, VexLink and the programs all meet there and nowhere else. Restores the old
// value at the end.
class PrivateRuntimeDir {
public:
    PrivateRuntimeDir();
    ~PrivateRuntimeDir();
    PrivateRuntimeDir(const PrivateRuntimeDir&) = delete;
    PrivateRuntimeDir& operator=(const PrivateRuntimeDir&) = delete;

    bool isValid() const { return m_folder.isValid(); }
    const std::string& path() const { return m_folder.path(); }
    std::string file(const std::string& name) const { return m_folder.file(name); }
    std::string socketPath() const { return m_folder.socketPath(); }

private:
    TempFolder m_folder;
    std::string m_old;
    bool m_hadOld = false;
};

// A pipe on which one process tells another, one byte at a time, that it got somewhere: a child that
// listens now, or has handled so many messages. Both ends stay open in both processes after fork.
class ProgressPipe {
public:
    ProgressPipe();
    ~ProgressPipe();
    ProgressPipe(const ProgressPipe&) = delete;
    ProgressPipe& operator=(const ProgressPipe&) = delete;

    void signal();
    // True when a byte came within `limit`; false at the deadline or when no writer is left.
    bool await(std::chrono::milliseconds limit = kDeadline);
    // For the waiting side after fork: with its own writer closed, await() returns false as soon as the
    // other side ends without a word.
    void closeWriter();

private:
    int m_fds[2] = {-1, -1};
};

// Runs body in a forked child; its return value is the child's exit status. SIGPIPE is left deadly in the
// child, so that code which raised it shows up as a killed child.
pid_t forkChild(const std::function<int()>& body);

// Waits until the child ends, calling `meanwhile` (e.g. pumping a receiver) between looks. Returns its
// wait status, or -1 when it was killed at the deadline.
int waitForExit(pid_t pid, std::chrono::milliseconds limit = kDeadline,
                const std::function<void()>& meanwhile = {});

bool exitedCleanly(int status);

// Writes all of the bytes to a descriptor that blocks; false when a write fails or the far end closed.
bool writeAll(int fd, std::string_view bytes);

// The whole file's bytes; nothing when it cannot be opened.
std::optional<std::string> readFile(const std::string& path);
// Replaces the file's content with `bytes`; false when that failed.
bool writeFile(const std::string& path, std::string_view bytes);

// A size field of /proc/self/status ("VmRSS:", "VmHWM:") in bytes, or of another process's; -1 when it
// is not there.
long long statusBytes(const char *field, pid_t pid = 0);

// Lowers the soft descriptor limit to just above the highest descriptor open now, with every number
// below it taken, so that no descriptor can be opened until the limit is restored.
class NoFreeDescriptors {
public:
    NoFreeDescriptors();
    ~NoFreeDescriptors();
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

    bool lowered() const { return m_lowered; }

private:
    rlimit m_saved{};
    std::vector<int> m_fillers;
    bool m_lowered = false;
};

// A child process that runs body until it is stopped: a forked logger or a benchmark's server. The
// constructor returns once body has called ready.signal() (or the child ended first); the destructor
// stops the child with SIGTERM and reaps it.
class ForkedProcess {
public:
    explicit ForkedProcess(const std::function<int(ProgressPipe& ready)>& body);
    ~ForkedProcess();
    ForkedProcess(const ForkedProcess&) = delete;
    ForkedProcess& operator=(const ForkedProcess&) = delete;

    bool started() const { return m_started; }
    pid_t pid() const { return m_pid; }
    // Sends `signal` and reaps the child; returns its wait status (-1 when it was not running).
    int stop(int signal);

private:
    pid_t m_pid = -1;
    bool m_started = false;
};

} // namespace vextrel::test

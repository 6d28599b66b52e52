/*
 * Gives tests scratch folders, a private XDG_RUNTIME_DIR, child processes that are waited for with
 * a deadline, small file helpers and a process that has run out of descriptors. The objects undo
 * their setup in their destructors, so scope decides how long a change lasts. ForkedProcess ties
 * several parts together: forkChild() runs the body, and a ProgressPipe inherited across the fork
 * brings back the byte that says the child is ready. The environment and the descriptor limit
 * belong to the whole process, so other threads see those changes too.
 */
#include "tests/support/TestSupport.h"

#include "sender/VexLinkWire.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vextrel::test {

TempFolder::TempFolder(const char *prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    // mkdtemp() fills in the X's in place. On failure m_path stays empty, which tells the
    // destructor to remove nothing.
    if (::mkdtemp(pattern.data()))
        m_path = pattern;
}

TempFolder::~TempFolder() {
    if (m_path.empty())
        return;
    std::error_code ignored;
    // A test may have taken rights away from the folder; without them remove_all() could not list
    // or empty it.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(m_path, ignored);
}

std::string TempFolder::socketPath() const {
    return file(VEXLINK_SOCKET_NAME);
}

PrivateRuntimeDir::PrivateRuntimeDir() : m_folder("vextrel-runtime") {
    if (const char *old = std::getenv("XDG_RUNTIME_DIR")) {
        m_old = old;
        // Keeps a variable that was set but empty apart from one that was unset.
        m_hadOld = true;
    }
    ::setenv("XDG_RUNTIME_DIR", m_folder.path().c_str(), 1);
}

PrivateRuntimeDir::~PrivateRuntimeDir() {
    if (m_hadOld)
        ::setenv("XDG_RUNTIME_DIR", m_old.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

ProgressPipe::ProgressPipe() {
    if (::pipe2(m_fds, O_CLOEXEC) != 0)
        m_fds[0] = m_fds[1] = -1;
}

ProgressPipe::~ProgressPipe() {
    for (const int fd : m_fds)
        if (fd >= 0)
            ::close(fd);
}

void ProgressPipe::signal() {
    (void)!::write(m_fds[1], "p", 1);
}

void ProgressPipe::closeWriter() {
    if (m_fds[1] >= 0)
        ::close(m_fds[1]);
    m_fds[1] = -1;
}

// True only for a byte. Once every write end is closed, poll() reports the hang-up and read()
// returns 0, so a dead writer gives false at once, provided this process closed its own end first.
bool ProgressPipe::await(std::chrono::milliseconds limit) {
    pollfd entry{m_fds[0], POLLIN, 0};
    int ready;
    do
        ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
    while (ready < 0 && errno == EINTR);
    char byte;
    return ready > 0 && ::read(m_fds[0], &byte, 1) == 1;
}

pid_t forkChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        const int status = body();
        ::_exit(status);
    }
    return pid;
}

// `meanwhile` replaces the sleep and must return soon, since the deadline is checked only between
// its calls. A child past the deadline is killed and reaped, and gives -1.
int waitForExit(pid_t pid, std::chrono::milliseconds limit, const std::function<void()>& meanwhile) {
    const auto deadline = Clock::now() + limit;
    int status = -1;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        if (meanwhile)
            meanwhile();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Buffered bytes may reach the file only here, so the stream is checked after closing.
    out.close();
    return static_cast<bool>(out);
}

// `field` needs its colon, as keys are read up to white space: "VmRSS: 12 kB" matches "VmRSS:" and
// gives 12288.
long long statusBytes(const char *field, pid_t pid) {
    std::ifstream status(pid > 0 ? "/proc/" + std::to_string(pid) + "/status"
                                 : std::string("/proc/self/status"));
    std::string key;
    while (status >> key) {
        if (key == field) {
            long long kb = -1;
            status >> kb;
            return kb < 0 ? -1 : kb * 1024;
        }
        status.ignore(1 << 16, '\n');
    }
    return -1;
}

bool exitedCleanly(int status) {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ForkedProcess::ForkedProcess(const std::function<int(ProgressPipe& ready)>& body) {
    ProgressPipe ready;
    m_pid = forkChild([&] { return body(ready); });
    if (m_pid < 0)
        return;
    // The signal, or the end of the child without one; a child that hangs before either is given the
    // usual deadline.
    ready.closeWriter();
    m_started = ready.await();
    if (!m_started)
        stop(SIGKILL);
}

ForkedProcess::~ForkedProcess() {
    stop(SIGTERM);
}

int ForkedProcess::stop(int signal) {
    if (m_pid <= 0)
        return -1;
    ::kill(m_pid, signal);
    int status = -1;
    ::waitpid(m_pid, &status, 0);
    // A reaped pid may be given to another process; -1 turns later stops, the destructor's
    // included, into no-ops.
    m_pid = -1;
    return status;
}

NoFreeDescriptors::NoFreeDescriptors() {
    if (::getrlimit(RLIMIT_NOFILE, &m_saved) != 0)
        return;
    int highest = -1;
    for (int fd = 0; fd < 4096; ++fd)
        if (::fcntl(fd, F_GETFD) != -1)
            highest = fd;
    // open() takes the lowest free number, so a filler above `highest` proves the gaps are filled.
    // With 0, 1, 2 and 5 open, fillers take 3 and 4, 6 is closed again, and a limit of 6 leaves no
    // number free.
    for (;;) {
        const int filler = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (filler < 0)
            return;
        if (filler > highest) {
            ::close(filler);
            break;
        }
        m_fillers.push_back(filler);
    }
    rlimit lowered = m_saved;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1);
    m_lowered = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
}

NoFreeDescriptors::~NoFreeDescriptors() {
    if (m_lowered)
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
    for (const int fd : m_fillers)
        ::close(fd);
}

} // namespace vextrel::test

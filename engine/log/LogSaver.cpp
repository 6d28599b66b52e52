#include "engine/log/LogSaver.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vextrel {

std::string withDefaultExtension(std::string_view fileName, int filterIndex) {
    std::string name(fileName);
    const std::size_t dot = fileName.rfind('.');
    const std::size_t slash = fileName.rfind('/');
    const bool hasExtension =
        dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash);
    if (!hasExtension && filterIndex >= 1 && filterIndex <= static_cast<int>(ExtensionTable.size()))
        name += ExtensionTable[static_cast<std::size_t>(filterIndex - 1)];
    return name;
}

bool fileExists(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0)
        return !S_ISDIR(st.st_mode);
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

namespace {

// Internal results are 0 for success, else an errno, or kNoCode when a call failed without setting one.
constexpr int kNoCode = -1;
int lastError() {
    return errno != 0 ? errno : kNoCode;
}

// The calls of SaveCalls, with the system's own where a test left one empty.
struct Calls {
    explicit Calls(const SaveCalls& c)
        : writev(c.writev ? c.writev : ::writev), fsync(c.fsync ? c.fsync : ::fsync),
          close(c.close ? c.close : ::close), rename(c.rename ? c.rename : ::rename) {}
    ssize_t (*writev)(int, const iovec *, int);
    int (*fsync)(int);
    int (*close)(int);
    int (*rename)(const char *, const char *);
    std::function<void()> beforeWriting;
};

// Gathers the pieces of the log into one writev per batch, so the log is never copied into one buffer and
// a million held lines do not cost a million system calls. Small pieces (held entries and their CR LF) are
// copied into a bounded buffer first: a writev part costs about as much as copying a short line.
class PieceWriter {
public:
    PieceWriter(int fd, const Calls& calls) : m_fd(fd), m_calls(calls), m_buffer(kBufferSize) {}

    // Returns false once a write has failed; the errno is in error().
    bool add(std::string_view piece) {
        if (piece.empty())
            return true;
        if (piece.size() > kSmallPiece) {
            if (m_count == m_parts.size() && !flush())
                return false;
            m_parts[m_count++] = iovec{const_cast<char *>(piece.data()), piece.size()};
            m_lastIsBuffered = false;
            return true;
        }
        // Room for the bytes and, unless they extend the last part, for a new part; a flush makes both.
        const bool extendsLast = m_count > 0 && m_lastIsBuffered;
        if ((m_buffered + piece.size() > m_buffer.size() || (!extendsLast && m_count == m_parts.size())) &&
            !flush())
            return false;
        char *const copy = m_buffer.data() + m_buffered;
        std::memcpy(copy, piece.data(), piece.size());
        m_buffered += piece.size();
        if (m_count > 0 && m_lastIsBuffered)
            m_parts[m_count - 1].iov_len += piece.size(); // the copy follows the last one in the buffer
        else
            m_parts[m_count++] = iovec{copy, piece.size()};
        m_lastIsBuffered = true;
        return true;
    }

    bool flush() {
        iovec *part = m_parts.data();
        iovec *const end = part + m_count;
        m_count = 0;
        m_buffered = 0;
        m_lastIsBuffered = false;
        while (part != end) {
            const ssize_t written = m_calls.writev(m_fd, part, static_cast<int>(end - part));
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                m_error = lastError();
                return false;
            }
            if (written == 0) {
                // Nothing written and no errno: the system refused without saying why.
                m_error = kNoCode;
                return false;
            }
            // A short write goes on with the rest; the next call reports why the file took no more.
            auto left = static_cast<std::size_t>(written);
            while (part != end && left >= part->iov_len) {
                left -= part->iov_len;
                ++part;
            }
            if (part != end) {
                part->iov_base = static_cast<char *>(part->iov_base) + left;
                part->iov_len -= left;
            }
        }
        return true;
    }

    int error() const { return m_error; }

private:
    static constexpr std::size_t kSmallPiece = 4096;
    static constexpr std::size_t kBufferSize = 256 * 1024;

    int m_fd;
    const Calls& m_calls;
    std::vector<char> m_buffer;
    std::size_t m_buffered = 0;
    bool m_lastIsBuffered = false;
    std::array<iovec, 1024> m_parts{}; // IOV_MAX on Linux
    std::size_t m_count = 0;
    int m_error = kNoCode;
};

constexpr std::string_view kCrLf = "\r\n";

// Writes everything; returns 0, or the errno of the failed write (kNoCode when it gave none).
int writeLog(int fd, const Calls& calls, std::span<const std::string_view> viewText,
             const std::vector<std::string> *heldLines) {
    if (calls.beforeWriting)
        calls.beforeWriting();
    PieceWriter writer(fd, calls);
    bool ok = true;
    for (std::size_t i = 0; ok && i < viewText.size(); ++i)
        ok = writer.add(viewText[i]);
    if (heldLines) {
        for (const std::string& entry : *heldLines) {
            if (!ok)
                break;
            ok = writer.add(entry) && writer.add(kCrLf);
        }
    }
    if (ok)
        ok = writer.flush();
    return ok ? 0 : writer.error();
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Follows a chain of symbolic links to the name of the file they end at (which need not exist yet), so
// saving through a link writes the file and keeps the link.
int resolveLinks(std::string& path, struct stat& st, bool& exists) {
    for (int hops = 0;; ++hops) {
        if (lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT)
                return lastError();
            exists = false;
            return 0;
        }
        if (!S_ISLNK(st.st_mode)) {
            exists = true;
            return 0;
        }
        if (hops == 40) // the system's own limit for a chain of links
            return ELOOP;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
        const ssize_t length = readlink(path.c_str(), target.data(), target.size());
        if (length < 0)
            return lastError();
        target.resize(static_cast<std::size_t>(length));
        if (target.empty())
            return ENOENT;
        if (target.front() != '/' && path.find('/') != std::string::npos)
            target = folderOf(path) + "/" + target;
        path = std::move(target);
    }
}

// Creates a new, empty file beside `target` under a name nobody else uses. O_EXCL makes the name ours;
// mode 0666 lets the umask and any default ACL of the folder decide, as for any new file.
int createTemporary(const std::string& target, std::string& tempPath, int& fd) {
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    // Keeps the temporary name within NAME_MAX even when the target's name is near it.
    const std::string base = target.substr(slash == std::string::npos ? 0 : slash + 1).substr(0, 200);
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uint64_t seed =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(getpid()) << 32);
    for (int attempt = 0; attempt < 100; ++attempt) {
        seed += 0x9E3779B97F4A7C15ull; // splitmix64
        std::uint64_t bits = seed;
        bits = (bits ^ (bits >> 30)) * 0xBF58476D1CE4E5B9ull;
        bits = (bits ^ (bits >> 27)) * 0x94D049BB133111EBull;
        bits ^= bits >> 31;
        std::string suffix(8, 'x');
        for (char& c : suffix) {
            c = kLetters[bits % (sizeof kLetters - 1)];
            bits /= sizeof kLetters - 1;
        }
        tempPath = folder + "." + base + "." + suffix;
        fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            return 0;
        if (errno != EEXIST)
            return lastError();
    }
    return EEXIST;
}

// Gives the new file the permissions, and where allowed the owner, of the file it replaces. Owner first:
// changing the owner clears set-id bits that the mode then puts back.
int keepPermissions(int fd, const struct stat& old) {
    struct stat now {};
    if (fstat(fd, &now) != 0)
        return lastError();
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
        // Only root may give a file away; a user may still pass the group on when they belong to it.
        if (fchown(fd, old.st_uid, old.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
            // The file stays ours; its mode below is what keeps others' access as it was.
        }
    }
    if (fchmod(fd, old.st_mode & 07777) != 0)
        return lastError();
    return 0;
}

int closeFile(int fd, const Calls& calls) {
    // Linux releases the descriptor even when close reports EINTR, so that is not a failure to retry.
    if (calls.close(fd) != 0 && errno != EINTR)
        return lastError();
    return 0;
}

// A file that is not a regular file (a device, a FIFO) is written where it is: there is nothing to replace
// atomically. The open must not wait for a FIFO's reader, and a reader that goes away must end the save
// with EPIPE instead of killing the program with SIGPIPE.
int writeInPlace(const std::string& path, std::span<const std::string_view> viewText,
                 const std::vector<std::string> *heldLines, const Calls& calls) {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return lastError();
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = lastError();
        calls.close(fd);
        return error;
    }

    sigset_t pipeSignal, previousMask, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigemptyset(&pending);
    sigpending(&pending);
    const bool pipeAlreadyPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);

    int error = writeLog(fd, calls, viewText, heldLines);
    if (error == EPIPE && !pipeAlreadyPending) {
        const timespec noWait{};
        while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);

    const int closeError = closeFile(fd, calls);
    return error ? error : closeError;
}

// The file's data is on disk before the rename makes it the target, so a crash leaves either file whole.
int writeAndReplace(const std::string& target, const struct stat *replaced,
                    std::span<const std::string_view> viewText, const std::vector<std::string> *heldLines,
                    const Calls& calls) {
    std::string tempPath;
    int fd = -1;
    if (const int error = createTemporary(target, tempPath, fd))
        return error;

    int error = replaced ? keepPermissions(fd, *replaced) : 0;
    if (!error)
        error = writeLog(fd, calls, viewText, heldLines);
    if (!error && calls.fsync(fd) != 0)
        error = lastError();
    const int closeError = closeFile(fd, calls);
    if (!error)
        error = closeError;
    if (!error && calls.rename(tempPath.c_str(), target.c_str()) != 0)
        error = lastError();
    if (error) {
        unlink(tempPath.c_str());
        return error;
    }

    // Makes the rename itself last; a file system that cannot sync a folder has nothing to add here.
    const int folder = open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        if (::fsync(folder) != 0) {
            // The data is written and in place; only its durability across a crash is left to the system.
        }
        ::close(folder);
    }
    return 0;
}

} // namespace

SaveResult saveLog(const std::string& path, std::span<const std::string_view> viewText,
                   const std::vector<std::string> *heldLines, const SaveCalls& saveCalls,
                   const std::function<void()>& beforeWriting) {
    if (path.empty()) // as open("") would say; no temporary file in the working folder
        return SaveResult::failure(ENOENT);
    Calls calls(saveCalls);
    calls.beforeWriting = beforeWriting;
    std::string target = path;
    struct stat st {};
    bool exists = false;
    int error = resolveLinks(target, st, exists);
    if (!error) {
        if (exists && !S_ISREG(st.st_mode))
            error = writeInPlace(target, viewText, heldLines, calls);
        else
            error = writeAndReplace(target, exists ? &st : nullptr, viewText, heldLines, calls);
    }
    if (error)
        return SaveResult::failure(error == kNoCode ? 0 : error);
    return SaveResult::success();
}

SaveResult saveLog(const std::string& path, std::string_view viewText,
                   const std::vector<std::string> *heldLines, const SaveCalls& calls,
                   const std::function<void()>& beforeWriting) {
    return saveLog(path, std::span<const std::string_view>(&viewText, 1), heldLines, calls, beforeWriting);
}

BackgroundSave::BackgroundSave(std::string path, const LogText& text,
                               const std::vector<std::string> *heldLines, std::function<void()> done,
                               SaveCalls calls, std::function<void()> beforeWriting)
    : m_path(std::move(path)), m_text(text.snapshot()),
      m_heldLines(heldLines ? *heldLines : std::vector<std::string>()), m_withHeldLines(heldLines != nullptr),
      m_done(std::move(done)), m_calls(calls), m_beforeWriting(std::move(beforeWriting)),
      m_thread(&BackgroundSave::run, this) {}

BackgroundSave::~BackgroundSave() {
    m_thread.join();
}

void BackgroundSave::run() {
    // Below the thread that receives and draws, as the find worker is: on a machine with few cores the
    // window's turns come first, and the file a little later.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    // The snapshot is only read here: its spans are this thread's own table of pointers into it.
    const std::vector<std::string_view> spans = m_text.spans();
    m_result = saveLog(m_path, spans, m_withHeldLines ? &m_heldLines : nullptr, m_calls, m_beforeWriting);
    m_finished.store(true, std::memory_order_release);
    if (m_done)
        m_done();
}

} // namespace vextrel

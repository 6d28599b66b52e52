#include "engine/log/LogFileWriter.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vextrel {

std::optional<std::uint64_t> parseByteSize(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    unsigned shift = 0;
    switch (text.back()) {
    case 'k':
    case 'K':
        shift = 10;
        break;
    case 'm':
    case 'M':
        shift = 20;
        break;
    case 'g':
    case 'G':
        shift = 30;
        break;
    default:
        break;
    }
    if (shift > 0)
        text.remove_suffix(1);
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    if (value == 0 || value > std::numeric_limits<std::uint64_t>::max() >> shift)
        return std::nullopt;
    return value << shift;
}

namespace {

constexpr int kNice = 10;

int lastError() {
    return errno != 0 ? errno : EIO;
}

std::uint64_t lineBreaksIn(const LogText& text, std::size_t from, std::size_t to) {
    std::uint64_t breaks = 0;
    text.forEachSpan(from, to - from, [&breaks](std::string_view span) {
        breaks += static_cast<std::uint64_t>(std::count(span.begin(), span.end(), '\n'));
    });
    return breaks;
}

int openForAppending(const std::string& path) {
    // Not waiting for a FIFO's reader: a FIFO without one is refused (ENXIO) rather than hanging here.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace

// The writing thread's file: batches the bytes into writev calls and rotates the file at line ends.
class LogFileWriter::Output {
public:
    Output(const LogFileSettings& settings, const LogFileCalls& calls, int fd, std::uint64_t size,
           bool regular)
        : m_settings(settings), m_writev(calls.writev ? calls.writev : ::writev),
          m_fdatasync(calls.fdatasync ? calls.fdatasync : ::fdatasync),
          m_rename(calls.rename ? calls.rename : ::rename), m_fd(fd), m_size(size),
          m_rotating(regular && settings.rotateBytes > 0) {}
    ~Output() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Takes bytes for the file. A file that would grow past the rotation size is rotated at the last line
    // end that keeps it within; a line that does not fit an empty file goes whole into one of its own.
    // False once a call failed (error()); bytes taken after the last flush are then not in the file.
    bool put(std::string_view bytes) {
        while (!bytes.empty()) {
            if (!m_rotating)
                return add(bytes);
            const std::uint64_t used = m_size + m_pending;
            const std::uint64_t room = m_settings.rotateBytes > used ? m_settings.rotateBytes - used : 0;
            if (bytes.size() <= room)
                return add(bytes);
            const auto fit = static_cast<std::size_t>(room);
            const std::size_t lastBreak =
                fit == 0 ? std::string_view::npos : bytes.substr(0, fit).rfind('\n');
            std::size_t cut = 0;
            if (lastBreak != std::string_view::npos) {
                cut = lastBreak + 1;
            } else if (used == 0 || !m_pendingLineStart) {
                // The line began in this file (or is its first): it ends here, however long.
                const std::size_t lineEnd = bytes.find('\n', fit);
                if (lineEnd == std::string_view::npos)
                    return add(bytes);
                cut = lineEnd + 1;
            }
            if (cut > 0 && !add(bytes.substr(0, cut)))
                return false;
            bytes.remove_prefix(cut);
            if (!rotate())
                return false;
        }
        return true;
    }

    bool flush() {
        iovec *part = m_parts.data();
        iovec *const end = part + m_count;
        m_count = 0;
        m_pending = 0;
        while (part != end) {
            const ssize_t written = m_writev(m_fd, part, static_cast<int>(end - part));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                m_error = written < 0 ? lastError() : EIO;
                m_pendingLineStart = m_lineStart;
                return false;
            }
            // A short write goes on with the rest; the next call says why the file took no more.
            auto left = static_cast<std::size_t>(written);
            m_size += left;
            m_flushed += left;
            const char *last = nullptr;
            while (part != end && left >= part->iov_len) {
                left -= part->iov_len;
                last = static_cast<const char *>(part->iov_base) + part->iov_len - 1;
                ++part;
            }
            if (left > 0) {
                last = static_cast<const char *>(part->iov_base) + left - 1;
                part->iov_base = static_cast<char *>(part->iov_base) + left;
                part->iov_len -= left;
            }
            if (last)
                m_lineStart = *last == '\n';
        }
        m_pendingLineStart = m_lineStart;
        return true;
    }

    void sync() {
        if (m_fd >= 0 && m_fdatasync(m_fd) != 0) {
            // Nothing to do about it here: the bytes are written, only their way to the disk failed.
        }
    }

    // Bytes that went into files since the last call.
    std::uint64_t takeFlushed() { return std::exchange(m_flushed, 0); }
    int error() const { return m_error; }
    unsigned takeRotations() { return std::exchange(m_rotations, 0); }

private:
    bool add(std::string_view bytes) {
        if (bytes.empty())
            return true;
        if (m_count == m_parts.size() && !flush())
            return false;
        m_parts[m_count++] = iovec{const_cast<char *>(bytes.data()), bytes.size()};
        m_pending += bytes.size();
        m_pendingLineStart = bytes.back() == '\n';
        return true;
    }

    std::string numbered(unsigned n) const { return m_settings.path + "." + std::to_string(n); }

    // path.(keep-1) -> path.keep, ..., path -> path.1, then a new path. A name that is not there is
    // skipped. When the new file cannot be made, the names stay shifted and only the opening is tried
    // again next time, so failing opens do not push the old files out one after another.
    bool rotate() {
        if (!flush())
            return false;
        sync();
        if (!m_shifted) {
            const auto moveAside = [this](const std::string& from, const std::string& to) {
                return m_rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT;
            };
            bool moved = true;
            if (m_settings.keep == 0) {
                moved = ::unlink(m_settings.path.c_str()) == 0 || errno == ENOENT;
            } else {
                for (unsigned n = m_settings.keep - 1; moved && n >= 1; --n)
                    moved = moveAside(numbered(n), numbered(n + 1));
                moved = moved && moveAside(m_settings.path, numbered(1));
            }
            if (!moved) {
                m_error = lastError();
                return false;
            }
            m_shifted = true;
        }
        const int fd = openForAppending(m_settings.path);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            m_error = lastError();
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        ::close(m_fd);
        m_fd = fd;
        m_size = static_cast<std::uint64_t>(st.st_size);
        m_lineStart = m_pendingLineStart = true;
        m_shifted = false;
        ++m_rotations;
        return true;
    }

    const LogFileSettings& m_settings;
    ssize_t (*m_writev)(int, const iovec *, int);
    int (*m_fdatasync)(int);
    int (*m_rename)(const char *, const char *);
    int m_fd;
    std::uint64_t m_size;           // of the file, as written
    bool m_lineStart = true;        // the file ends at a line end
    bool m_pendingLineStart = true; // so do the bytes taken, once flushed
    const bool m_rotating;
    bool m_shifted = false;
    std::array<iovec, 1024> m_parts{};
    std::size_t m_count = 0;
    std::uint64_t m_pending = 0;
    std::uint64_t m_flushed = 0;
    unsigned m_rotations = 0;
    int m_error = 0;
};

std::unique_ptr<LogFileWriter> LogFileWriter::open(LogFileSettings settings, int& error,
                                                   const LogFileCalls& calls) {
    error = 0;
    if (settings.path.empty()) {
        error = ENOENT;
        return nullptr;
    }
    const int fd = openForAppending(settings.path);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        error = lastError();
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        error = EISDIR;
        return nullptr;
    }
    const bool regular = S_ISREG(st.st_mode);
    const std::uint64_t size = regular ? static_cast<std::uint64_t>(st.st_size) : 0;
    return std::unique_ptr<LogFileWriter>(new LogFileWriter(std::move(settings), calls, fd, size, regular));
}

LogFileWriter::LogFileWriter(LogFileSettings settings, const LogFileCalls& calls, int fd, std::uint64_t size,
                             bool regular)
    : m_settings(std::move(settings)),
      m_output(std::make_unique<Output>(m_settings, calls, fd, size, regular)), m_thread([this] { run(); }) {}

LogFileWriter::~LogFileWriter() {
    finish();
    m_thread.join();
}

void LogFileWriter::write(LogText&& text, std::size_t from, std::size_t to) {
    if (to <= from)
        return;
    const std::uint64_t bytes = to - from;
    bool queued = false;
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        if (!m_finishing && m_status.queuedBytes + bytes <= m_settings.maxQueuedBytes) {
            queued = true;
            // The writing thread waits for the first piece only; it gathers the rest by itself.
            wake = m_queue.empty() && m_inFlight == 0;
            m_queue.push_back({std::move(text), from, to});
            m_status.queuedBytes += bytes;
            if (m_status.queuedBytes >= kUrgentBytes && !m_urgent) {
                m_urgent = true;
                wake = true;
            }
        }
    }
    if (wake)
        m_wake.notify_one();
    if (queued)
        return;
    // The disk has not kept up: the bytes are given up, and counted.
    const std::uint64_t lines = lineBreaksIn(text, from, to);
    std::lock_guard lock(m_mutex);
    m_status.lostBytes += bytes;
    m_status.lostLines += lines;
}

void LogFileWriter::collect() {
    std::vector<Piece> done;
    {
        std::lock_guard lock(m_mutex);
        done.swap(m_done);
    }
}

void LogFileWriter::finish() {
    {
        std::lock_guard lock(m_mutex);
        m_finishing = true;
    }
    m_wake.notify_one();
}

bool LogFileWriter::finished() const {
    std::lock_guard lock(m_mutex);
    return m_finished;
}

LogFileStatus LogFileWriter::status() const {
    std::lock_guard lock(m_mutex);
    return m_status;
}

void LogFileWriter::waitUntilWritten() {
    std::unique_lock lock(m_mutex);
    const std::uint64_t rounds = m_rounds;
    m_written.wait(lock, [this, rounds] {
        return m_finished || (m_queue.empty() && m_inFlight == 0 && m_status.error == 0) ||
               (m_rounds > rounds && m_status.error != 0);
    });
}

void LogFileWriter::waitUntilFinished() {
    std::unique_lock lock(m_mutex);
    m_written.wait(lock, [this] { return m_finished; });
}

std::pair<std::uint64_t, int> LogFileWriter::writePieces(std::deque<Piece>& pieces) {
    bool ok = true;
    for (auto it = pieces.begin(); ok && it != pieces.end(); ++it)
        it->text.forEachSpan(it->from, it->to - it->from,
                             [&](std::string_view span) { ok = ok && m_output->put(span); });
    ok = ok && m_output->flush();
    return {m_output->takeFlushed(), ok ? 0 : m_output->error()};
}

void LogFileWriter::run() {
    // A FIFO whose reader went away then ends a write with EPIPE instead of ending the program. Blocked for
    // this thread only; a SIGPIPE left pending goes with it.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    // Behind the window and the senders when cores are scarce: the queue gives the file room to catch up.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNice);

    std::unique_lock lock(m_mutex);
    bool failing = false;
    for (;;) {
        m_wake.wait(lock, [this] { return !m_queue.empty() || m_finishing; });
        if (!m_finishing)
            // What comes meanwhile joins the batch; after a failure, the disk gets a while first.
            m_wake.wait_for(lock, failing ? kRetryTime : kGatherTime,
                            [this, failing] { return m_finishing || (m_urgent && !failing); });
        m_urgent = false;
        std::deque<Piece> pieces;
        pieces.swap(m_queue);
        m_inFlight = pieces.size();
        lock.unlock();

        auto [written, error] = writePieces(pieces);
        const unsigned rotations = m_output->takeRotations();
        // Written pieces go back to the handing thread to be dropped; the rest waits at the queue's front.
        std::vector<Piece> done;
        std::uint64_t left = written;
        while (!pieces.empty() && left >= pieces.front().to - pieces.front().from) {
            left -= pieces.front().to - pieces.front().from;
            done.push_back(std::move(pieces.front()));
            pieces.pop_front();
        }
        if (!pieces.empty())
            pieces.front().from += static_cast<std::size_t>(left);
        failing = error != 0;

        lock.lock();
        m_status.writtenBytes += written;
        m_status.queuedBytes -= written;
        m_status.rotations += rotations;
        m_status.error = error;
        for (Piece& piece : done)
            m_done.push_back(std::move(piece));
        if (failing && m_finishing) {
            // No more tries: what this round did not write, and what came meanwhile, is given up.
            pieces.insert(pieces.end(), std::make_move_iterator(m_queue.begin()),
                          std::make_move_iterator(m_queue.end()));
            m_queue.clear();
            for (Piece& piece : pieces) {
                m_status.lostBytes += piece.to - piece.from;
                m_status.lostLines += lineBreaksIn(piece.text, piece.from, piece.to);
                m_status.queuedBytes -= piece.to - piece.from;
                m_done.push_back(std::move(piece));
            }
        } else {
            m_queue.insert(m_queue.begin(), std::make_move_iterator(pieces.begin()),
                           std::make_move_iterator(pieces.end()));
        }
        m_inFlight = 0;
        ++m_rounds;
        m_written.notify_all();
        if (m_finishing && (failing || m_queue.empty()))
            break;
    }
    lock.unlock();
    m_output->sync();
    m_output.reset();
    lock.lock();
    m_finished = true;
    m_written.notify_all();
}

} // namespace vextrel

#pragma once

#include "engine/text/LogText.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct iovec;

namespace vextrel {

// Where the log goes as it grows, and when a file is rotated.
struct LogFileSettings {
    static constexpr unsigned kDefaultKeep = 4; // as Debian's logrotate.conf keeps

    std::string path;
    // A file is rotated before it would grow past this many bytes, at a line end; 0: never. A single line
    // longer than this fills a file of its own.
    std::uint64_t rotateBytes = 0;
    // Rotated files kept, named as logrotate names them: path.1 (the newest) ... path.keep.
    unsigned keep = kDefaultKeep;
    // How far the file may fall behind the log: bytes handed over and not yet written. The snapshots share
    // the log's chunks, so what is queued costs memory only once the log lets go of it (a Clear); the
    // default is some seconds of a slow disk under a flood.
    std::uint64_t maxQueuedBytes = std::uint64_t{512} << 20;
};

// "10M", "1G", "512k", "4096": bytes, with K, M or G (any case) for 1024, 1024² or 1024³. Nothing for a
// value that is not such a number, is 0, or does not fit 64 bits.
std::optional<std::uint64_t> parseByteSize(std::string_view text);

// The system calls the writer makes on its file. Tests replace one to make the disk slow or full; an
// empty entry means the system's own call.
struct LogFileCalls {
    ssize_t (*writev)(int fd, const iovec *parts, int count) = nullptr;
    int (*fdatasync)(int fd) = nullptr;
    int (*rename)(const char *from, const char *to) = nullptr;
};

// What the writer has done so far, for the window to show.
struct LogFileStatus {
    // Bytes handed over and not yet written: past this, the disk is not keeping up.
    static constexpr std::uint64_t kBehindBytes = std::uint64_t{64} << 20;

    std::uint64_t writtenBytes = 0; // over all files, since writing began
    std::uint64_t queuedBytes = 0;  // handed over, not written yet
    std::uint64_t lostBytes = 0;    // given up: the queue was full, or writing failed when it ended
    std::uint64_t lostLines = 0;    // line breaks among them
    unsigned rotations = 0;
    int error = 0; // errno of the write that failed, while writing fails; 0 once a write succeeds again

    bool behind() const { return queuedBytes >= kBehindBytes; }
};

// Appends the log to a file on a thread of its own, so that the thread that owns the log never waits for
// the disk: it hands over snapshots of what was appended (write(), which only queues them) and the writing
// thread writes them in order, a batch at a time, at least every kGatherTime once something is queued.
// The queue is bounded (LogFileSettings::maxQueuedBytes): what would overflow it, on a disk that is slow or
// full, is dropped and counted, never waited for. A write that fails is tried again every kRetryTime with the
// bytes it did not take, which wait in the queue meanwhile.
//
// The bytes are write()n within kGatherTime of being handed over, so they survive the program crashing;
// they reach the disk when the kernel writes its pages back, and at the latest with the fdatasync at each
// rotation and when writing ends.
class LogFileWriter {
public:
    // Queued bytes past which the writing thread is woken at once instead of at the end of kGatherTime.
    static constexpr std::uint64_t kUrgentBytes = std::uint64_t{4} << 20;
    static constexpr std::chrono::milliseconds kGatherTime{200};
    static constexpr std::chrono::milliseconds kRetryTime{1000};

    // Opens the file for appending (creating it, 0666 less the umask) on the calling thread, so that a
    // failure is known at once; null then, with the errno in `error`. The writing thread starts.
    static std::unique_ptr<LogFileWriter> open(LogFileSettings settings, int& error,
                                               const LogFileCalls& calls = {});
    // Ends writing (finish()) and waits for it: what is queued is written, synced to disk and the file
    // closed. Must run on the thread that handed the snapshots over.
    ~LogFileWriter();
    LogFileWriter(const LogFileWriter&) = delete;
    LogFileWriter& operator=(const LogFileWriter&) = delete;

    // Queues bytes [from, to) of `text`, a snapshot that the writing thread only reads. Never waits for the
    // disk. Call collect() now and then on the same thread: written snapshots go back to it there.
    void write(LogText&& text, std::size_t from, std::size_t to);
    // Drops the snapshots written meanwhile. LogText wants its copies made and dropped on the thread that
    // changes the text, and this is where that thread drops them.
    void collect();

    // Asks the writing thread to write what is queued and end; returns at once. A write that fails then
    // is not tried again: what it did not take is counted as lost.
    void finish();
    bool finished() const;

    LogFileStatus status() const;
    const LogFileSettings& settings() const { return m_settings; }

    // Waits until everything handed over so far is written, or a round of writing that ends after this
    // call has failed; for tests. And until the writing thread has ended, after finish().
    void waitUntilWritten();
    void waitUntilFinished();

private:
    struct Piece {
        LogText text;
        std::size_t from = 0;
        std::size_t to = 0;
    };
    class Output;

    LogFileWriter(LogFileSettings settings, const LogFileCalls& calls, int fd, std::uint64_t size,
                  bool regular);
    void run();
    // Writes the pieces in order; returns how many bytes of them went into files, and the errno of the
    // failure that stopped it (0 when all went).
    std::pair<std::uint64_t, int> writePieces(std::deque<Piece>& pieces);

    const LogFileSettings m_settings;
    std::unique_ptr<Output> m_output; // the writing thread's alone

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;    // the writing thread waits here for work
    std::condition_variable m_written; // waitUntilWritten() waits here
    std::deque<Piece> m_queue;
    std::vector<Piece> m_done; // written, to be dropped by collect()
    LogFileStatus m_status;
    std::size_t m_inFlight = 0; // pieces the writing thread has taken and not yet given back
    std::uint64_t m_rounds = 0;
    bool m_urgent = false;
    bool m_finishing = false;
    bool m_finished = false;
    std::thread m_thread;
};

} // namespace vextrel

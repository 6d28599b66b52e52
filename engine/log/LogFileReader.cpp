#include "engine/log/LogFileReader.h"

#include "engine/log/SavedLogFormat.h"
#include "engine/memory/BlockPool.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vextrel {

namespace {

constexpr std::size_t kReadBytes = 4 * LogText::kChunkBytes;

int lastError() {
    return errno != 0 ? errno : EIO;
}

// Reads up to `count` bytes at `offset`, retrying when interrupted; the bytes read, or -1.
ssize_t readAt(int fd, char *out, std::size_t count, std::uint64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(fd, out, count, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// Process ids to small numbers in the order they first come. Most lines come from a few senders in
// turn: a few direct-mapped places in front of the map answer nearly all of them.
class ProcessNumbers {
public:
    std::uint32_t number(std::uint32_t pid) {
        Recent& recent = m_recent[pid % m_recent.size()];
        if (recent.valid && recent.pid == pid)
            return recent.number;
        const auto [it, added] = m_numbers.try_emplace(pid, static_cast<std::uint32_t>(m_pids.size()));
        if (added)
            m_pids.push_back(pid);
        recent = {pid, it->second, true};
        return it->second;
    }
    const std::vector<std::uint32_t>& pids() const { return m_pids; }

private:
    struct Recent {
        std::uint32_t pid = 0;
        std::uint32_t number = 0;
        bool valid = false;
    };
    std::array<Recent, 64> m_recent{};
    std::unordered_map<std::uint32_t, std::uint32_t> m_numbers;
    std::vector<std::uint32_t> m_pids;
};

// What one part (or the whole of a file read in one pass) came to.
struct Part {
    LogText text;
    std::vector<std::size_t> starts;
    std::vector<std::uint32_t> numbers; // of the part's own ProcessNumbers
    std::vector<std::uint32_t> pids;    // by those numbers
    bool ended = false;                 // the file ended within the part
    int error = 0;
};

void takeEntries(Part& part, EntryScanner& scanner) {
    ProcessNumbers numbers;
    part.starts = std::move(scanner.starts);
    part.numbers.resize(scanner.processIds.size());
    for (std::size_t i = 0; i < part.numbers.size(); ++i)
        part.numbers[i] = numbers.number(scanner.processIds[i]);
    std::vector<std::uint32_t>().swap(scanner.processIds);
    part.pids = numbers.pids();
}

bool cancelled(const ReadOptions& options) {
    return options.cancel && options.cancel->load(std::memory_order_relaxed);
}

void addDone(const ReadOptions& options, std::size_t bytes) {
    if (options.done)
        options.done->fetch_add(bytes, std::memory_order_relaxed);
}

// The part [from, to) of a regular file of `size` bytes.
void readPart(int fd, std::uint64_t from, std::uint64_t to, std::uint64_t size, const ReadOptions& options,
              Part& part) {
    char before[3];
    const auto beforeCount = static_cast<std::size_t>(std::min<std::uint64_t>(from, 3));
    if (beforeCount > 0 &&
        readAt(fd, before, beforeCount, from - beforeCount) != static_cast<ssize_t>(beforeCount)) {
        part.error = lastError();
        return;
    }
    EntryScanner scanner(static_cast<std::size_t>(from), std::string_view(before, beforeCount));
    std::unique_ptr<char[]> buffer(new char[kReadBytes]);
    for (std::uint64_t at = from; at < to;) {
        if (cancelled(options))
            return;
        const ssize_t n = readAt(fd, buffer.get(),
                                 static_cast<std::size_t>(std::min<std::uint64_t>(kReadBytes, to - at)), at);
        if (n < 0) {
            part.error = lastError();
            return;
        }
        if (n == 0) {
            part.ended = true;
            break;
        }
        const std::string_view bytes(buffer.get(), static_cast<std::size_t>(n));
        part.text.appendRaw(bytes);
        scanner.feed(bytes);
        at += static_cast<std::uint64_t>(n);
        addDone(options, bytes.size());
    }
    char after[kEntryHeadBytes];
    ssize_t afterCount = 0;
    if (!part.ended && to < size) {
        afterCount = readAt(fd, after, kEntryHeadBytes, to);
        if (afterCount < 0) {
            part.error = lastError();
            return;
        }
    }
    scanner.finish(std::string_view(after, static_cast<std::size_t>(afterCount)));
    takeEntries(part, scanner);
}

// A file whose size says nothing (a pipe, a file of /proc): read in one pass until it ends.
void readStream(int fd, const ReadOptions& options, Part& part) {
    EntryScanner scanner(0, {});
    std::unique_ptr<char[]> buffer(new char[kReadBytes]);
    for (;;) {
        if (cancelled(options))
            return;
        const ssize_t n = ::read(fd, buffer.get(), kReadBytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            part.error = lastError();
            return;
        }
        if (n == 0)
            break;
        const std::string_view bytes(buffer.get(), static_cast<std::size_t>(n));
        part.text.appendRaw(bytes);
        scanner.feed(bytes);
        addDone(options, bytes.size());
    }
    part.ended = true;
    scanner.finish({});
    takeEntries(part, scanner);
}

// Runs work(i) for i in [0, count) on `threads` threads, each taking the next i as it is free.
void inParallel(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    const auto run = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;)
            work(i);
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads && t < count; ++t)
        pool.emplace_back(run);
    run();
    for (std::thread& thread : pool)
        thread.join();
}

// The pool serves one region at a time, so threads that fill chunks at once all write into the region
// being served: the first to touch its huge page has the kernel clear it while the others wait for it,
// and a log of 1 GB in fresh memory is faulted in by one thread at a time (a second on a virtual machine,
// where each 2 MiB takes milliseconds). So the blocks the file needs are taken first, every thread faults
// in regions of its own, and they go back to the pool, which keeps them for the chunks that follow.
void faultInChunkMemory(std::uint64_t bytes, unsigned threads) {
    constexpr std::uint64_t kWorthIt = std::uint64_t{64} << 20;
    if (bytes < kWorthIt || threads < 2)
        return;
    BlockPool& pool = BlockPool::instance();
    std::vector<char *> blocks(static_cast<std::size_t>(bytes / LogText::kChunkBytes) + 1);
    for (char *& block : blocks)
        block = static_cast<char *>(pool.allocate());
    std::sort(blocks.begin(), blocks.end());
    // Each thread takes whole regions: blocks sorted by address lie region by region.
    const std::size_t perThread = (blocks.size() + threads - 1) / threads;
    inParallel(threads, threads, [&](std::size_t t) {
        std::size_t from = std::min(blocks.size(), t * perThread);
        std::size_t to = std::min(blocks.size(), from + perThread);
        const auto regionOf = [](const char *block) {
            return reinterpret_cast<std::uintptr_t>(block) / BlockPool::kRegionBytes;
        };
        // Moved to region boundaries, so that no two threads share a region.
        while (from > 0 && from < blocks.size() && regionOf(blocks[from]) == regionOf(blocks[from - 1]))
            ++from;
        while (to < blocks.size() && to > 0 && regionOf(blocks[to]) == regionOf(blocks[to - 1]))
            ++to;
        constexpr std::size_t kPage = 4096;
        for (std::size_t b = from; b < to; ++b)
            for (std::size_t at = 0; at < pool.blockBytes(); at += kPage)
                blocks[b][at] = 0;
    });
    for (char *block : blocks)
        pool.deallocate(block);
}

unsigned threadsFor(const ReadOptions& options) {
    unsigned threads = options.threads;
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    return std::min(threads, ReadOptions::kMostThreads);
}

} // namespace

ReadResult readLogFile(const std::string& path, const ReadOptions& options) {
    ReadResult result;
    // Not waiting for a FIFO's writer on opening; its reads wait as any reads do.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        result.failure = ReadResult::Failure::Open;
        result.error = fd < 0 ? lastError() : S_ISDIR(st.st_mode) ? EISDIR : lastError();
        if (fd >= 0)
            ::close(fd);
        return result;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

    const bool sized = S_ISREG(st.st_mode) && st.st_size > 0;
    const auto size = sized ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (options.total)
        options.total->store(size, std::memory_order_relaxed);
    // A part is a whole number of chunks, so the parts' chunks are full ones and join as they are.
    const std::uint64_t partBytes =
        std::max<std::uint64_t>(1, (options.partBytes + LogText::kChunkBytes - 1) / LogText::kChunkBytes) *
        LogText::kChunkBytes;
    std::vector<Part> parts(sized ? static_cast<std::size_t>((size + partBytes - 1) / partBytes) : 1);
    if (sized)
        faultInChunkMemory(size, threadsFor(options));
    if (sized)
        inParallel(parts.size(), threadsFor(options), [&](std::size_t i) {
            const std::uint64_t from = std::uint64_t{i} * partBytes;
            readPart(fd, from, std::min(size, from + partBytes), size, options, parts[i]);
        });
    else
        readStream(fd, options, parts[0]);
    ::close(fd);

    if (cancelled(options)) {
        result.failure = ReadResult::Failure::Cancelled;
        result.error = ECANCELED;
        return result;
    }
    // The text up to where the file ended, should it have shrunk meanwhile.
    std::size_t kept = 0;
    while (kept < parts.size()) {
        if (parts[kept].error != 0) {
            result.failure = ReadResult::Failure::Read;
            result.error = parts[kept].error;
            return result;
        }
        if (parts[kept++].ended)
            break;
    }
    parts.resize(kept);

    // One number per sender over the whole file; each part's numbers become slots.
    OpenedLog& log = result.log;
    log.processBase = options.processBase;
    ProcessNumbers numbers;
    std::vector<std::vector<std::uint32_t>> slots(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i)
        for (const std::uint32_t pid : parts[i].pids)
            slots[i].push_back(options.processBase + numbers.number(pid));
    log.processIds = numbers.pids();
    // The entries go into the index's room part by part on all threads, each into its own stretch.
    std::vector<std::size_t> firstEntry(parts.size() + 1, 0);
    for (std::size_t i = 0; i < parts.size(); ++i)
        firstEntry[i + 1] = firstEntry[i] + parts[i].starts.size();
    const EntryIndex::Room room = log.entries.extend(firstEntry.back());
    inParallel(parts.size(), threadsFor(options), [&](std::size_t i) {
        Part& part = parts[i];
        if (!part.starts.empty())
            std::memcpy(room.starts + firstEntry[i], part.starts.data(),
                        part.starts.size() * sizeof(std::size_t));
        std::uint32_t *const processes = room.processes + firstEntry[i];
        for (std::size_t e = 0; e < part.numbers.size(); ++e)
            processes[e] = slots[i][part.numbers[e]];
        std::vector<std::size_t>().swap(part.starts);
        std::vector<std::uint32_t>().swap(part.numbers);
    });
    for (Part& part : parts)
        log.text.appendText(std::move(part.text));
    return result;
}

} // namespace vextrel

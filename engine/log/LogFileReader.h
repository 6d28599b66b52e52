#pragma once

#include "engine/log/OpenedLog.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vextrel {

// How a file is read, and how far it has got, for a window that shows progress and may cancel.
struct ReadOptions {
    static constexpr unsigned kMostThreads = 16;
    static constexpr std::size_t kPartBytes = std::size_t{8} << 20;

    unsigned threads = 0; // 0: one per core, at most kMostThreads
    // What one thread reads at a time: rounded up to whole chunks, so the parts join as they are.
    std::size_t partBytes = kPartBytes;
    std::uint32_t processBase = 0; // the first slot the senders' process table will give
    const std::atomic<bool> *cancel = nullptr;
    std::atomic<std::uint64_t> *total = nullptr; // set to the file's size once it is open
    std::atomic<std::uint64_t> *done = nullptr;  // bytes read so far
};

struct ReadResult {
    enum class Failure { None, Open, Read, Cancelled };
    Failure failure = Failure::None;
    int error = 0; // errno of the call that failed
    OpenedLog log;
};

// Reads a saved log (or any text) into a LogText, byte for byte, whatever its line breaks and encoding,
// and finds its entries (EntryScanner). The file is only read. A regular file is read in parts of a few
// MiB by several threads at once, each part straight into chunks of its own and scanned as it comes, the
// parts then joined without copying; anything else (a pipe, a file of /proc) is read in one pass to its
// end. A file that shrinks while it is read gives what it held up to where it ended.
ReadResult readLogFile(const std::string& path, const ReadOptions& options = {});

} // namespace vextrel

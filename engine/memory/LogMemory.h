#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vextrel {

// The one owner of the log's memory: every 2 MiB region the BlockPools carve text chunks and line
// indexes from comes from here, and here is the budget. Regions up to the budget are anonymous memory;
// beyond it they are mapped shared from a spool file that never had a name (O_TMPFILE), so the kernel
// writes their pages back and reads them in again through the page cache when the log is shown,
// searched or saved, and the process keeps only the budget and what is being read as its own. Nothing
// of the spool outlives the process.
//
// Every byte of the spool is allocated on the disk (fallocate) before its region is handed out: a disk
// that fills is a failure here, where the log can decide what to keep, never a SIGBUS in the middle of
// an append. When the spool cannot grow, regions come from memory again, up to kFullReserve past the
// budget; past that acceptsMessages() says no, and the intake drops messages (counted here) rather than
// take memory without bound. Safe from any thread.
class LogMemory {
public:
    static constexpr std::size_t kRegionBytes = std::size_t{2} << 20;
    // What the log may still take in memory once the spool is full: room for the chunks being filled and
    // the regions the pools had prepared, and a few seconds of a fast sender.
    static constexpr std::uint64_t kFullReserve = std::uint64_t{32} << 20;
    // The spool's address space, taken at once so that its regions lie side by side in the order of the
    // file and the page tables of all of them go with a few madvise calls.
    static constexpr std::uint64_t kMostSpooled = std::uint64_t{1} << 40;
    // How often the mapped pages of the spool are looked at while it holds anything, and how many may be
    // in before they are dropped: a search reading the spool at several GB/s maps some tens of MiB
    // between two looks.
    static constexpr std::chrono::milliseconds kLookAtMappings{10};
    static constexpr std::uint64_t kMappedSlack = std::uint64_t{16} << 20;
    // Regions sealed by the log's growth whose pages may stay mapped until the next drop: past that the
    // thread that seals one drops the oldest itself (some 30 us a region), so that a fast log is bounded
    // however late the preparing thread comes.
    static constexpr std::size_t kMostUndropped = 8;

    // Never destroyed: regions may still be given back while static objects go at exit.
    static LogMemory& instance();

    // A quarter of the physical memory (a cgroup's limit, where lower): the log's regions are about
    // 1.1 times its text, its entries take some more beside them, and the rest of the desktop and the
    // page cache that reads the spool back need the other three quarters.
    static std::uint64_t defaultBudget();
    std::uint64_t budget() const { return m_budget.load(std::memory_order_relaxed); }
    // Takes effect for the regions mapped from now on.
    void setBudget(std::uint64_t bytes) { m_budget.store(bytes, std::memory_order_relaxed); }

    // The folders the spool is tried in, in order; empty: $XDG_CACHE_HOME, ~/.cache, /var/tmp. For the
    // spool made next (at once when nothing is spooled, else once the last spooled region went back).
    void setSpoolFolders(std::vector<std::string> folders);

    struct Region {
        char *base = nullptr; // aligned to kRegionBytes; null when nothing could be mapped
        bool spooled = false;
    };
    // A region of kRegionBytes, zero-filled: from memory while those in memory stay within the budget,
    // else from the spool, else (the spool full or not to be had) from memory.
    Region mapRegion();
    void unmapRegion(const Region& region);
    // Whether the next region would come from the spool.
    bool wouldSpool() const;

    // A mapping that can be all huge pages: `bytes` (a multiple of kRegionBytes) from an address that is
    // a multiple of kRegionBytes, asked to be backed by huge pages. A huge page covers one aligned 2 MiB,
    // so in a mapping that starts elsewhere, the stretches before its first and after its last boundary
    // are 4 KiB pages: up to 512 faults for 2 MiB, and as many TLB entries. Null when nothing can be
    // mapped. Not counted in the budget: for the entry index's flat arrays and the regions in memory.
    static void *mapAligned(std::size_t bytes);
    // Grows a mapping from mapAligned() to `bytes` (a multiple of kRegionBytes) and returns where it is
    // now: in place where the addresses after it are free, else moved by its page tables (no copy) to an
    // aligned place, where its huge pages stay whole. Null, the mapping as it was, when there is no room.
    static void *growAligned(void *mapping, std::size_t oldBytes, std::size_t bytes);

    // A spooled region whose blocks are all handed out is sealed: its page tables may go, since what is
    // written there from now on is a chunk's last bytes at most. One that gets a block back is open again.
    void sealRegion(const char *base, bool sealed);
    // Drops the page-table entries of the sealed regions when more than kMappedSlack of the process's
    // file pages came in since the last time. On a shared file mapping MADV_DONTNEED frees nothing but
    // the page-table entries: the pages stay in the page cache (dirty ones are written back to the file
    // as before), and the next access maps them again from there, with the bytes as they were written;
    // LogMemoryTest checks that. Returns when to look next; none while nothing is spooled. For the
    // text chunks' preparing thread.
    std::optional<std::chrono::steady_clock::time_point> dropMappingsIfDue();
    // The same at once, whatever is in.
    void dropMappings();

    // False once the spool is full and the reserve in memory is used up: messages are dropped then. A
    // spool that could not grow is tried again now and then (the user may have made room); what Clear
    // gives back counts at once.
    bool acceptsMessages();
    void countDropped(std::uint64_t messages, std::uint64_t bytes);
    // Forgets the spool's failure and the dropped messages (after a Clear).
    void resetDropped();

    struct Status {
        std::uint64_t inMemory = 0;    // bytes of regions in memory
        std::uint64_t spooled = 0;     // bytes of regions in the spool
        std::uint64_t spooledOpen = 0; // of them, in regions not sealed, whose pages stay mapped
        std::uint64_t spoolBlocks = 0; // bytes the spool file takes on its disk (st_blocks)
        std::uint64_t spoolSize = 0;   // the spool file's size
        int spoolError = 0;            // why the spool could not grow last (an errno); 0: it could
        std::string spoolFolder;       // where the spool is or was tried last
        std::uint64_t droppedMessages = 0;
        std::uint64_t droppedBytes = 0;
    };
    Status status() const;

private:
    LogMemory();
    LogMemory(const LogMemory&) = delete;
    LogMemory& operator=(const LogMemory&) = delete;

    // The spool's file and address space, made on first need; m_mutex held. 0 or an errno.
    int openSpool();
    // Grows the spool by one region, at its lowest free slot; m_mutex held. Null, with m_spoolError
    // set, when it cannot.
    char *spoolRegion();
    void closeSpoolIfEmpty(); // m_mutex held
    void tryAgainLater();     // m_mutex held

    enum class Slot : std::uint8_t { Free, Open, Sealed };

    std::atomic<std::uint64_t> m_budget;
    mutable std::mutex m_mutex;
    std::uint64_t m_inMemory = 0;
    std::vector<std::string> m_folders;
    int m_fd = -1;
    bool m_closeWhenEmpty = false; // the folders changed
    std::string m_spoolFolder;
    char *m_spoolBase = nullptr; // kMostSpooled of address space, PROT_NONE where no region is
    std::vector<Slot> m_slots;   // by file offset / kRegionBytes, up to the end of the file
    std::set<std::size_t> m_freeSlots;
    std::deque<std::size_t> m_undropped; // sealed since the last drop, oldest first
    std::size_t m_usedSlots = 0;
    int m_spoolError = 0;
    std::chrono::steady_clock::time_point m_retryAt;
    std::atomic<bool> m_full{false}; // the spool failed and the reserve is used up
    std::atomic<std::uint64_t> m_droppedMessages{0};
    std::atomic<std::uint64_t> m_droppedBytes{0};
    int m_statm = -1; // /proc/self/statm, read by dropMappingsIfDue()
    std::uint64_t m_mappedAfterDrop = 0;
    std::chrono::steady_clock::time_point m_nextLook;
};

} // namespace vextrel

#pragma once

#include "engine/memory/LogMemory.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vextrel {

// Blocks of one size (kBlockBytes for text chunks, a few KiB for line indexes) carved from 2 MiB regions
// that LogMemory hands out: in memory up to its budget, which the kernel is asked to back with
// transparent huge pages, and from its spool file beyond. A growing log touches fresh memory all the
// time; taken a 4 KiB page at a time, each first touch is a page fault, which on a virtual machine costs some
// 10 us, more than receiving the message that caused it. One huge page is one fault for 2 MiB.
//
// A region that has no block in use any more is kept as a spare for kKeepSpare, so that a log cleared
// and filled again takes memory that is already in instead of having the kernel clear it afresh (on a
// virtual machine whose host takes freed memory back, as slowly as the first time); the preparing thread
// gives back the spares unused for that long, but one. A pool that does not prepare ahead keeps only that
// one. Safe from any thread.
//
// Even one fault per 2 MiB stalls the thread that takes it for the time the kernel needs to clear the
// page, milliseconds on a virtual machine touching that memory for the first time. A pool that prepares
// ahead, once its blocks outgrow one region, has a thread of the lowest priority map and fault in the
// next regions (kPreparedRegions) while the current one serves, so that the appending thread finds them
// ready; when that thread falls behind (no core to spare), the appending thread maps its own region as
// before and waits for nothing.
//
// Waking the preparing thread is a system call and, where it sleeps on another core, an interrupt to that
// core: some 15 us of the appending thread on a virtual machine, hundreds of appends. So while the pool
// grows, the preparing thread looks for work every kLookWhileGrowing on its own, and is woken only when it
// has gone back to sleep, kStopLookingAfter after the last region was served.
class BlockPool {
public:
    enum class Ahead { None, Prepared };

    static constexpr std::size_t kRegionBytes = LogMemory::kRegionBytes;
    // A text chunk's 64 KiB, its string terminator and some room; 31 of them fill a region.
    static constexpr std::size_t kBlockBytes = 64 * 1024 + 64;
    static constexpr std::size_t kBlocksPerRegion = kRegionBytes / kBlockBytes;
    // How many regions a pool of text chunks keeps ready: enough lead for a preparing thread that is
    // slowed down now and then (the kernel's page clearing varies several times over on a virtual
    // machine), at 6 MiB of memory. A line index class keeps one: its region lasts for 16 MiB of text
    // or more.
    static constexpr std::size_t kPreparedRegions = 3;
    static constexpr std::size_t kPreparedIndexRegions = 1;
    // How long memory given back stays for reuse: about what a user takes between clearing the log
    // and the next build's output.
    static constexpr std::chrono::milliseconds kKeepSpare{10000};
    // Three prepared regions last 12 ms at the fastest a log grows (one 2 MiB region in 4 ms).
    static constexpr std::chrono::milliseconds kLookWhileGrowing{2};
    static constexpr std::chrono::milliseconds kStopLookingAfter{100};

    // Line indexes come in blocks of 4, 8, 16 and 32 KiB: a 64 KiB chunk of lines of 16 to 128 bytes
    // takes 16 to 2 KiB of offsets. Indexes of 2 KiB or less (long lines) come from the heap, where a few
    // share a page.
    static constexpr std::size_t kSmallestClassBytes = 4 * 1024;
    static constexpr std::size_t kClassCount = 4;
    static constexpr std::size_t kLargestClassBytes = kSmallestClassBytes << (kClassCount - 1);

    // Of text chunks; prepares ahead.
    static BlockPool& instance();
    // The pool of the smallest class that holds `bytes`, prepares ahead; null where `bytes` is at most
    // half the smallest class or over the largest.
    static BlockPool *forClass(std::size_t bytes);

    explicit BlockPool(Ahead ahead = Ahead::None, std::size_t blockBytes = kBlockBytes,
                       std::chrono::milliseconds keepSpare = kKeepSpare);
    ~BlockPool();
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    std::size_t blockBytes() const { return m_blockBytes; }
    std::size_t blocksPerRegion() const { return kRegionBytes / m_blockBytes; }

    // A block of blockBytes(); throws std::bad_alloc when no region can be mapped.
    void *allocate();
    void deallocate(void *block);

    // Regions serving now, spare included; a region prepared ahead is not one of them until it serves.
    std::size_t regionCount() const;
    // Whether a region waits, faulted in, for the next allocation that needs one.
    bool hasPreparedRegion() const;
    // Whether the thread that prepares regions has started: once a preparing pool outgrows one region,
    // or is asked to populate a range.
    bool isPreparing() const;
    // Whether the preparing thread looks for work on its own, as it does while the pool grows.
    bool isLookingAhead() const;
    // How often the preparing thread has begun to look ahead so far: a spell that began and ended
    // between two looks at isLookingAhead() still counts.
    std::uint64_t lookAheadSpells() const;

    // Has the preparing thread fault in [address, address + bytes), part of a mapping that its owner
    // goes on writing meanwhile (FlatArray's): the kernel makes the pages present without writing to
    // them (MADV_POPULATE_WRITE), so nothing the owner wrote is lost. A range unmapped by then is left
    // alone; a kernel without that madvise (before 5.14) leaves the pages to be faulted in when first
    // written, as without this. Only a pool that prepares ahead does anything.
    void populateLater(void *address, std::size_t bytes);
    // Ranges asked for that the preparing thread has not populated yet.
    std::size_t pendingPopulations() const;

    // LogMemory's, here for the flat arrays beside the pools.
    static void *mapAligned(std::size_t bytes);
    static void *growAligned(void *mapping, std::size_t oldBytes, std::size_t bytes);

    // Gives back at once every spare kept for reuse but the one region, as malloc_trim does for the heap.
    void trim();
    // The same for the pool of text chunks and those of the line indexes.
    static void trimAll();

private:
    struct Region {
        explicit Region(std::size_t blocks);
        ~Region();
        Region(const Region&) = delete;
        Region& operator=(const Region&) = delete;

        char *base = nullptr;
        bool spooled = false; // mapped from LogMemory's spool file rather than memory
        std::size_t used = 0;
        std::chrono::steady_clock::time_point emptySince; // when `used` last came to 0
        std::vector<std::uint16_t> free; // block numbers, the lowest last so that it goes first
    };

    Region *serveRegion(); // m_mutex held
    // Starts the preparing thread, or wakes it unless it is looking ahead; m_mutex held.
    void startPreparing();
    std::unique_ptr<Region> detachRegion(Region *region); // an empty one; m_mutex held
    void prepareAhead(std::stop_token stop);
    // Takes out the spares given back to the pool at or before `kept`, but one region with room, for the
    // caller to unmap once it has let go of m_mutex.
    std::vector<std::unique_ptr<Region>> releaseSpares(std::chrono::steady_clock::time_point kept);
    // When the oldest spare will have been kept for m_keepSpare; none without spares. m_mutex held.
    std::optional<std::chrono::steady_clock::time_point> nextRelease() const;

    const std::size_t m_blockBytes;
    const std::size_t m_preparedRegions;
    mutable std::mutex m_mutex;
    std::unordered_map<std::uintptr_t, std::unique_ptr<Region>> m_regions; // by base address
    std::vector<Region *> m_withRoom; // regions with a free block; the last one serves next
    std::size_t m_usedBlocks = 0;
    const bool m_prepareAhead;
    std::vector<std::unique_ptr<Region>> m_prepared; // faulted in, not serving yet
    bool m_prepareWanted = false;
    struct Range {
        void *address;
        std::size_t bytes;
    };
    std::vector<Range> m_toPopulate; // in the order asked for
    bool m_populating = false;
    const std::chrono::milliseconds m_keepSpare;
    bool m_sparesChanged = false; // for the preparing thread: the time of the next release moved
    std::uint64_t m_growth = 0;   // regions served and ranges asked for so far
    bool m_lookingAhead = false;  // set and cleared by the preparing thread
    std::uint64_t m_lookAheadSpells = 0;
    bool m_dropsSpoolMappings = false; // the text chunks' pool: its thread keeps the spool's RSS small
    std::condition_variable_any m_wake;
    std::jthread m_preparer; // last: started once the rest is there, stopped before it goes
};

// An allocator for strings and vectors whose typical size is one block: those sizes come from the
// BlockPool, any other from operator new.
template <typename T> struct BlockAllocator {
    using value_type = T;

#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer every block comes from operator new, where overruns are caught.
    static constexpr bool kPooled = false;
#else
    static constexpr bool kPooled = true;
#endif
    static constexpr bool fromPool(std::size_t bytes) {
        return kPooled && bytes > BlockPool::kBlockBytes / 2 && bytes <= BlockPool::kBlockBytes;
    }

    BlockAllocator() = default;
    template <typename U> BlockAllocator(const BlockAllocator<U>&) noexcept {}

    T *allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (fromPool(bytes))
            return static_cast<T *>(BlockPool::instance().allocate());
        return static_cast<T *>(::operator new(bytes));
    }
    void deallocate(T *p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (fromPool(bytes))
            BlockPool::instance().deallocate(p);
        else
            ::operator delete(p);
    }

    template <typename U> bool operator==(const BlockAllocator<U>&) const noexcept {
        return true;
    }
};

// An allocator for a chunk's line index: sizes of a class (see BlockPool) come from that class's pool,
// in memory prepared ahead, so that an index growing line by line takes no page fault on the thread that
// appends; other sizes come from operator new.
template <typename T> struct IndexAllocator {
    using value_type = T;

    static BlockPool *poolFor(std::size_t n) {
        return BlockAllocator<T>::kPooled ? BlockPool::forClass(n * sizeof(T)) : nullptr;
    }
    // How many elements the memory given for `n` of them holds: what a vector should reserve to use it.
    static std::size_t roomFor(std::size_t n) {
        const BlockPool *pool = poolFor(n);
        return pool ? pool->blockBytes() / sizeof(T) : n;
    }
    // The bytes that `n` elements take.
    static std::size_t bytesFor(std::size_t n) { return roomFor(n) * sizeof(T); }

    IndexAllocator() = default;
    template <typename U> IndexAllocator(const IndexAllocator<U>&) noexcept {}

    T *allocate(std::size_t n) {
        if (BlockPool *pool = poolFor(n))
            return static_cast<T *>(pool->allocate());
        return static_cast<T *>(::operator new(n * sizeof(T)));
    }
    void deallocate(T *p, std::size_t n) noexcept {
        if (BlockPool *pool = poolFor(n))
            pool->deallocate(p);
        else
            ::operator delete(p);
    }

    template <typename U> bool operator==(const IndexAllocator<U>&) const noexcept { return true; }
};

} // namespace vextrel

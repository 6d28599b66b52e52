#include "engine/memory/BlockPool.h"
#include "engine/memory/FlatArray.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

using vextrel::BlockPool;

namespace {

void fill(void *block, unsigned char value, std::size_t bytes = BlockPool::kBlockBytes) {
    std::memset(block, value, bytes);
}

bool holds(const void *block, unsigned char value, std::size_t size = BlockPool::kBlockBytes) {
    const auto *bytes = static_cast<const unsigned char *>(block);
    for (std::size_t i = 0; i < size; ++i)
        if (bytes[i] != value)
            return false;
    return true;
}

// Whether the page holding `address` is in memory.
bool resident(const void *address) {
    const auto pageBytes = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto page = reinterpret_cast<std::uintptr_t>(address) & ~(pageBytes - 1);
    unsigned char in = 0;
    return ::mincore(reinterpret_cast<void *>(page), 1, &in) == 0 && (in & 1) != 0;
}

// Waits for what the preparing thread does; it runs at the lowest priority, so on a busy machine that
// may take long.
bool waitUntil(const std::function<bool()>& condition) {
    const auto deadline = vextrel::test::Clock::now() + vextrel::test::kDeadline;
    while (!condition()) {
        if (vextrel::test::Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

// Blocks of several regions never overlap, and a region whose blocks all came back is unmapped, but for
// one spare; blocks given back are handed out again before a new region is mapped. For the blocks of text
// chunks and of the smallest and largest line index classes.
TEST(BlockPool, BlocksAreDisjointAndEmptyRegionsGoBack) {
    for (const std::size_t size :
         {BlockPool::kBlockBytes, BlockPool::kSmallestClassBytes, BlockPool::kLargestClassBytes}) {
        SCOPED_TRACE(size);
        BlockPool pool(BlockPool::Ahead::None, size);
        const std::size_t count = 3 * pool.blocksPerRegion() + 5;
        std::vector<void *> blocks;
        for (std::size_t i = 0; i < count; ++i) {
            blocks.push_back(pool.allocate());
            fill(blocks.back(), static_cast<unsigned char>(i), size);
        }
        EXPECT_EQ(pool.regionCount(), 4u);
        for (std::size_t i = 0; i < count; ++i)
            ASSERT_TRUE(holds(blocks[i], static_cast<unsigned char>(i), size)) << "block " << i;

        // Every other block back, then as many again: no new region.
        for (std::size_t i = 0; i < count; i += 2)
            pool.deallocate(blocks[i]);
        for (std::size_t i = 0; i < count; i += 2)
            blocks[i] = pool.allocate();
        EXPECT_EQ(pool.regionCount(), 4u);

        for (void *block : blocks)
            pool.deallocate(block);
        EXPECT_EQ(pool.regionCount(), 1u);
        void *again = pool.allocate();
        fill(again, 7, size);
        EXPECT_EQ(pool.regionCount(), 1u);
        pool.deallocate(again);
    }
}

// Line indexes of every size, across the classes' bounds, keep what they hold as they grow, are copied
// and shrink; a size of a class takes a block of that class's pool (and gives it back to that pool), a
// reserve of roomFor() fills the block, and other sizes come from the heap.
TEST(BlockPool, IndexAllocatorServesEachSizeFromItsClass) {
    using Allocator = vextrel::IndexAllocator<std::uint32_t>;
    using Index = std::vector<std::uint32_t, Allocator>;
    if (!vextrel::BlockAllocator<char>::kPooled)
        GTEST_SKIP() << "blocks come from operator new in this build";
    struct Case {
        std::size_t elements;
        std::size_t classBytes; // 0: from the heap
    };
    constexpr std::size_t kSmallest = BlockPool::kSmallestClassBytes / 4;
    for (const Case c : {Case{10, 0}, Case{kSmallest / 2, 0}, Case{kSmallest / 2 + 1, 4096},
                         Case{kSmallest, 4096}, Case{kSmallest + 1, 8192}, Case{3000, 16384},
                         Case{8 * kSmallest, 32768}, Case{8 * kSmallest + 1, 0}}) {
        SCOPED_TRACE(c.elements);
        BlockPool *pool = BlockPool::forClass(c.elements * 4);
        ASSERT_EQ(pool ? pool->blockBytes() : 0, c.classBytes);
        EXPECT_EQ(Allocator::roomFor(c.elements), c.classBytes ? c.classBytes / 4 : c.elements);
        EXPECT_EQ(Allocator::bytesFor(c.elements), c.classBytes ? c.classBytes : c.elements * 4);
        const std::size_t regionsBefore = pool ? pool->regionCount() : 0;
        {
            std::vector<Index> held;
            for (int i = 0; i < 40; ++i) {
                Index index;
                index.reserve(Allocator::roomFor(c.elements));
                EXPECT_EQ(index.capacity(), Allocator::roomFor(c.elements));
                for (std::uint32_t v = 0; v < c.elements; ++v)
                    index.push_back(v * 7);
                held.push_back(index);            // a copy, of exactly that size
                held.push_back(std::move(index)); // the block itself
            }
            if (pool) {
                EXPECT_GE(pool->regionCount(), 1u);
            }
            for (Index& index : held) {
                index.push_back(1); // grows into the next class, or the heap
                index.shrink_to_fit();
                ASSERT_EQ(index.size(), c.elements + 1);
                for (std::uint32_t v = 0; v < c.elements; ++v)
                    ASSERT_EQ(index[v], v * 7);
            }
        }
        if (pool) {
            pool->trim(); // the regions emptied stay for reuse until then
            EXPECT_LE(pool->regionCount(), std::max<std::size_t>(regionsBefore, 1));
        }
    }
}

// Strings of a chunk's size come from the pool, others from the heap; both kinds grow and shrink freely.
TEST(BlockPool, AllocatorServesStringsOfEverySize) {
    using Bytes = std::basic_string<char, std::char_traits<char>, vextrel::BlockAllocator<char>>;
    const std::size_t regionsBefore = BlockPool::instance().regionCount();
    {
        std::vector<Bytes> strings;
        for (const std::size_t size :
             {std::size_t{10}, std::size_t{40000}, std::size_t{64 * 1024}, BlockPool::kBlockBytes,
              BlockPool::kBlockBytes + 1, std::size_t{1} << 20}) {
            Bytes s;
            s.reserve(size);
            s.assign(size, 'x');
            s += "tail";
            strings.push_back(s);
            strings.push_back(std::move(s));
        }
        for (const Bytes& s : strings)
            EXPECT_EQ(s.substr(s.size() - 5), "xtail");
    }
    EXPECT_LE(BlockPool::instance().regionCount(), regionsBefore + 1);
}

// Threads that take and give back blocks at once never get the same block.
TEST(BlockPool, ThreadsShareThePool) {
    BlockPool pool(BlockPool::Ahead::Prepared);
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&pool, &failures, t] {
            std::vector<void *> mine;
            for (int round = 0; round < 200; ++round) {
                for (int i = 0; i < 20; ++i) {
                    mine.push_back(pool.allocate());
                    std::memset(mine.back(), t + 1, 64);
                }
                for (void *block : mine)
                    if (static_cast<unsigned char *>(block)[63] != t + 1)
                        ++failures[t];
                for (void *block : mine)
                    pool.deallocate(block);
                mine.clear();
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
    pool.trim(); // regions emptied on the way stay for reuse until then
    EXPECT_EQ(pool.regionCount(), 1u);
}

// A pool that prepares ahead, once it has outgrown one region, has the next region in memory before it
// serves: the first block handed out from it is there before anything wrote to it. Without preparing,
// that block's page comes at its first write. A pool that never outgrows its first region prepares
// nothing.
TEST(BlockPool, APreparedRegionIsInMemoryBeforeItServes) {
    for (const BlockPool::Ahead ahead : {BlockPool::Ahead::None, BlockPool::Ahead::Prepared}) {
        const bool prepared = ahead == BlockPool::Ahead::Prepared;
        BlockPool pool(ahead);
        std::vector<void *> blocks;
        for (std::size_t i = 0; i < BlockPool::kBlocksPerRegion; ++i)
            blocks.push_back(pool.allocate());
        EXPECT_FALSE(pool.isPreparing());
        for (std::size_t i = 0; i < BlockPool::kBlocksPerRegion; ++i)
            blocks.push_back(pool.allocate());
        EXPECT_EQ(pool.regionCount(), 2u);
        EXPECT_EQ(pool.isPreparing(), prepared);
        if (prepared) {
            ASSERT_TRUE(waitUntil([&pool] { return pool.hasPreparedRegion(); }));
        }
        blocks.push_back(pool.allocate());
        EXPECT_EQ(pool.regionCount(), 3u);
        EXPECT_EQ(resident(blocks.back()), prepared) << "prepared " << prepared;
        fill(blocks.back(), 9);
        EXPECT_TRUE(holds(blocks.back(), 9));
        for (void *block : blocks)
            pool.deallocate(block);
        // One spare; a pool that prepares keeps the others for reuse until it is trimmed.
        EXPECT_EQ(pool.regionCount(), prepared ? 3u : 1u);
        pool.trim();
        EXPECT_EQ(pool.regionCount(), 1u);
    }
}

// While a pool grows, its preparing thread finds the regions taken and prepares the next ones without
// being woken; some time after the growth stops it sleeps, and the next region served wakes it again.
TEST(BlockPool, APoolThatGrowsStaysPreparedAndItsThreadSleepsOnceItStops) {
    BlockPool pool(BlockPool::Ahead::Prepared);
    std::vector<void *> blocks;
    const auto takeRegion = [&] {
        for (std::size_t i = 0; i < BlockPool::kBlocksPerRegion; ++i)
            blocks.push_back(pool.allocate());
    };
    // A spell that began is counted: one that is over again by the time this thread looks (the test
    // held up for longer than kStopLookingAfter) still shows that the thread was woken.
    takeRegion();
    takeRegion();
    ASSERT_TRUE(waitUntil([&pool] { return pool.lookAheadSpells() == 1; }));
    for (int round = 0; round < 2 * static_cast<int>(BlockPool::kPreparedRegions); ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(waitUntil([&pool] { return pool.hasPreparedRegion(); }));
        takeRegion();
        EXPECT_TRUE(resident(blocks.back()));
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_TRUE(waitUntil([&pool] { return !pool.isLookingAhead(); }));
        const std::uint64_t spells = pool.lookAheadSpells();
        takeRegion();
        EXPECT_TRUE(waitUntil([&pool, spells] { return pool.lookAheadSpells() == spells + 1; }));
    }
    for (void *block : blocks)
        pool.deallocate(block);
}

// A log cleared and filled again: the regions its blocks emptied serve the new blocks, with no region
// mapped afresh, until they have waited unused for the keeping time; then the preparing thread gives them
// back, but one.
TEST(BlockPool, EmptiedRegionsServeAgainUntilTheyHaveWaitedTooLong) {
    for (const auto keep :
         {std::chrono::milliseconds(std::chrono::hours(1)), std::chrono::milliseconds(20)}) {
        SCOPED_TRACE(keep.count());
        BlockPool pool(BlockPool::Ahead::Prepared, BlockPool::kBlockBytes, keep);
        std::vector<void *> blocks(3 * BlockPool::kBlocksPerRegion);
        for (void *& block : blocks)
            block = pool.allocate();
        const std::set<void *> first(blocks.begin(), blocks.end());
        for (void *block : blocks)
            pool.deallocate(block);
        if (keep > std::chrono::minutes(1)) {
            EXPECT_EQ(pool.regionCount(), 3u);
            for (void *& block : blocks) {
                block = pool.allocate();
                EXPECT_TRUE(first.contains(block));
            }
            EXPECT_EQ(pool.regionCount(), 3u);
            for (void *block : blocks)
                pool.deallocate(block);
            pool.trim();
            EXPECT_EQ(pool.regionCount(), 1u);
        } else {
            EXPECT_TRUE(waitUntil([&pool] { return pool.regionCount() == 1; }));
        }
    }
}

// Cleared, an array keeps its mapping with the pages in and fills it again where it was, as a cleared log
// does. shrinkToFit() gives back what lies past its end and the stretch prepared ahead; an array too small
// for a mapping goes back to the heap, and an empty one gives back everything.
TEST(BlockPool, AClearedFlatArrayKeepsItsPagesUntilShrunk) {
    using Array = vextrel::FlatArray<std::size_t>;
    constexpr std::size_t kMapped = Array::kMappedBytes / sizeof(std::size_t);
    Array array;
    std::vector<std::size_t> expected;
    const auto refill = [&](std::size_t count) {
        array.clear();
        expected.clear();
        for (std::size_t i = 0; i < count; ++i) {
            expected.push_back(i * 3);
            array.push_back(expected.back());
        }
    };
    refill(8 * kMapped);
    const auto *const base = reinterpret_cast<const char *>(array.begin());
    const std::size_t capacity = array.capacity();
    refill(kMapped);
    EXPECT_EQ(array.capacity(), capacity);
    EXPECT_EQ(reinterpret_cast<const char *>(array.begin()), base);
    EXPECT_TRUE(resident(base + 8 * Array::kMappedBytes - 1));

    array.shrinkToFit();
    EXPECT_EQ(reinterpret_cast<const char *>(array.begin()), base);
    const std::size_t kept = array.capacity() * sizeof(std::size_t);
    EXPECT_GE(kept, Array::kMappedBytes + Array::kPreparedBytes);
    EXPECT_LT(kept, Array::kMappedBytes + Array::kPreparedBytes + BlockPool::kRegionBytes); // whole regions
    EXPECT_FALSE(resident(base + 8 * Array::kMappedBytes - 1));
    EXPECT_TRUE(std::equal(array.begin(), array.end(), expected.begin(), expected.end()));
    while (expected.size() < 5 * kMapped) {
        expected.push_back(expected.size());
        array.push_back(expected.back());
    }
    EXPECT_TRUE(std::equal(array.begin(), array.end(), expected.begin(), expected.end()));

    refill(1000);
    array.shrinkToFit();
    EXPECT_EQ(array.capacity(), 1000u);
    EXPECT_TRUE(std::equal(array.begin(), array.end(), expected.begin(), expected.end()));
    refill(2 * kMapped); // and into a mapping again
    EXPECT_TRUE(std::equal(array.begin(), array.end(), expected.begin(), expected.end()));

    array.clear();
    array.shrinkToFit();
    EXPECT_EQ(array.capacity(), 0u);
    array.push_back(7);
    EXPECT_EQ(array.back(), 7u);
}

// A mapped array is whole huge pages: it starts on a region's boundary and its capacity fills its last
// region, whether it grew in place, had to move because the addresses after it were taken, or shrank. A
// mapping that starts elsewhere is partly 4 KiB pages, which the appending thread faults in one by one.
TEST(BlockPool, AFlatArrayIsWholeAlignedRegionsHoweverItGrows) {
    using Array = vextrel::FlatArray<std::uint32_t>;
    Array array;
    std::vector<std::uint32_t> expected;
    const auto bytes = [&array] { return array.capacity() * sizeof(std::uint32_t); };
    const auto isWhole = [&] {
        return reinterpret_cast<std::uintptr_t>(array.begin()) % BlockPool::kRegionBytes == 0 &&
               bytes() % BlockPool::kRegionBytes == 0;
    };
    const auto growTo = [&](std::size_t size) {
        while (expected.size() < size) {
            expected.push_back(static_cast<std::uint32_t>(expected.size() * 7));
            array.push_back(expected.back());
        }
    };
    constexpr std::size_t kMapped = Array::kMappedBytes / sizeof(std::uint32_t);

    growTo(kMapped); // from the heap into a mapping
    EXPECT_TRUE(isWhole());
    growTo(array.capacity() + 1);
    EXPECT_TRUE(isWhole());

    // Something else takes the page right after the mapping (if nothing holds it already).
    auto *const end = reinterpret_cast<char *>(array.begin()) + bytes();
    void *blocker = ::mmap(end, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    const auto *const before = array.begin();
    growTo(array.capacity() + 1);
    EXPECT_NE(array.begin(), before);
    EXPECT_TRUE(isWhole());
    if (blocker != MAP_FAILED)
        ::munmap(blocker, 4096);

    growTo(4 * array.capacity());
    EXPECT_TRUE(isWhole());
    array.erase(array.begin() + kMapped, array.end());
    expected.resize(kMapped);
    array.shrinkToFit();
    EXPECT_TRUE(isWhole());
    EXPECT_TRUE(std::equal(array.begin(), array.end(), expected.begin(), expected.end()));
}

// An array growing in its mapping has the pool's preparing thread fault in the pages ahead of its end,
// not further, while it goes on writing: all it wrote is there.
TEST(BlockPool, AFlatArraysPagesAheadAreInMemoryBeforeItWritesThere) {
    // In 4 KiB pages, so that what the array's own writes fault in stops at its end.
    ASSERT_EQ(::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0), 0);
    using Array = vextrel::FlatArray<std::uint32_t>;
    Array array;
    constexpr std::size_t kReserved = 64 * Array::kMappedBytes;
    array.reserve(kReserved / sizeof(std::uint32_t));
    const auto *const base = reinterpret_cast<const char *>(array.begin());
    std::uint32_t count = 0;
    while (array.size() * sizeof(std::uint32_t) < 3 * Array::kMappedBytes)
        array.push_back(count++);
    ASSERT_TRUE(waitUntil([] { return BlockPool::instance().pendingPopulations() == 0; }));
    const char *const end = reinterpret_cast<const char *>(array.end());
    EXPECT_TRUE(resident(end + Array::kPreparedBytes / 4));
    EXPECT_TRUE(resident(end + Array::kPreparedBytes / 2 - 1));
    EXPECT_FALSE(resident(base + kReserved / 2));
    EXPECT_FALSE(resident(base + kReserved - 1));
    for (std::uint32_t i = 0; i < count; ++i)
        ASSERT_EQ(array[i], i);
    ::prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
}

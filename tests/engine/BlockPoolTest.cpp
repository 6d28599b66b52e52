#include "engine/BlockPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

using vextrel::BlockPool;

namespace {

void fill(void *block, unsigned char value) {
    std::memset(block, value, BlockPool::kBlockBytes);
}

bool holds(const void *block, unsigned char value) {
    const auto *bytes = static_cast<const unsigned char *>(block);
    for (std::size_t i = 0; i < BlockPool::kBlockBytes; ++i)
        if (bytes[i] != value)
            return false;
    return true;
}

} // namespace

// Blocks of several regions never overlap, and a region whose blocks all came back is unmapped, but for
// one spare; blocks given back are handed out again before a new region is mapped.
TEST(BlockPool, BlocksAreDisjointAndEmptyRegionsGoBack) {
    BlockPool pool;
    const std::size_t count = 3 * BlockPool::kBlocksPerRegion + 5;
    std::vector<void *> blocks;
    for (std::size_t i = 0; i < count; ++i) {
        blocks.push_back(pool.allocate());
        fill(blocks.back(), static_cast<unsigned char>(i));
    }
    EXPECT_EQ(pool.regionCount(), 4u);
    for (std::size_t i = 0; i < count; ++i)
        ASSERT_TRUE(holds(blocks[i], static_cast<unsigned char>(i))) << "block " << i;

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
    fill(again, 7);
    EXPECT_EQ(pool.regionCount(), 1u);
    pool.deallocate(again);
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
    BlockPool pool;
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
    EXPECT_EQ(pool.regionCount(), 1u);
}

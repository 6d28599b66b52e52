#include "engine/memory/LogMemory.h"

#include "tests/support/SpoolSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using vextrel::LogMemory;
using vextrel::test::FileSizeLimit;
using vextrel::test::SmallBudget;

namespace {

constexpr std::size_t kRegion = LogMemory::kRegionBytes;

void fill(char *base, unsigned seed) {
    for (std::size_t i = 0; i < kRegion; i += sizeof(unsigned)) {
        const unsigned value = seed * 2654435761u + static_cast<unsigned>(i);
        std::memcpy(base + i, &value, sizeof value);
    }
}

bool holds(const char *base, unsigned seed) {
    for (std::size_t i = 0; i < kRegion; i += sizeof(unsigned)) {
        const unsigned value = seed * 2654435761u + static_cast<unsigned>(i);
        if (std::memcmp(base + i, &value, sizeof value) != 0)
            return false;
    }
    return true;
}

} // namespace

// Beyond the budget, regions come from the spool file; its blocks on the disk are allocated as each
// region is handed out, and every one goes back with the last region: the file is empty again.
TEST(LogMemory, RegionsBeyondTheBudgetAreSpooledAndGiveTheSpoolBack) {
    const SmallBudget budget(2);
    std::vector<LogMemory::Region> regions;
    for (unsigned i = 0; i < 5; ++i) {
        regions.push_back(LogMemory::instance().mapRegion());
        ASSERT_NE(regions.back().base, nullptr);
        EXPECT_EQ(regions.back().spooled, i >= 2) << i;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(regions.back().base) % kRegion, 0u);
        fill(regions.back().base, i);
    }
    LogMemory::Status status = LogMemory::instance().status();
    EXPECT_EQ(status.spooled, 3 * kRegion);
    EXPECT_EQ(status.spoolSize, 3 * kRegion);
    EXPECT_GE(status.spoolBlocks, 3 * kRegion);
    EXPECT_EQ(status.spoolError, 0);

    // A slot given back is punched out of the file and taken again first.
    LogMemory::instance().unmapRegion(regions[3]);
    EXPECT_LE(LogMemory::instance().status().spoolBlocks, 2 * kRegion + 64 * 1024);
    regions[3] = LogMemory::instance().mapRegion();
    ASSERT_TRUE(regions[3].spooled);
    EXPECT_EQ(LogMemory::instance().status().spoolSize, 3 * kRegion);
    EXPECT_EQ(regions[3].base[12345], 0) << "a slot used again starts zero-filled";
    fill(regions[3].base, 3);
    for (unsigned i = 0; i < 5; ++i)
        EXPECT_TRUE(holds(regions[i].base, i)) << i;

    for (const LogMemory::Region& region : regions)
        LogMemory::instance().unmapRegion(region);
    status = LogMemory::instance().status();
    EXPECT_EQ(status.spooled, 0u);
    EXPECT_EQ(status.spoolSize, 0u);
    EXPECT_EQ(status.spoolBlocks, 0u);
}

// Dropping the page tables of a spooled region gives its pages back to the page cache, out of the
// process's RSS, and the bytes read back as they were written: MADV_DONTNEED on a shared file mapping
// discards nothing.
TEST(LogMemory, DroppedMappingsLeaveTheBytesInTheSpool) {
    const SmallBudget budget(0);
    constexpr unsigned kRegions = 8;
    std::vector<LogMemory::Region> regions;
    for (unsigned i = 0; i < kRegions; ++i) {
        regions.push_back(LogMemory::instance().mapRegion());
        ASSERT_TRUE(regions.back().spooled);
        fill(regions.back().base, 100 + i);
        LogMemory::instance().sealRegion(regions.back().base, i + 1 < kRegions);
    }
    const long long mappedBefore = vextrel::test::statusBytes("RssFile:");
    LogMemory::instance().dropMappings();
    const long long mappedAfter = vextrel::test::statusBytes("RssFile:");
    // The open (last) region keeps its pages; the seven sealed ones lose theirs.
    EXPECT_GE(mappedBefore - mappedAfter, static_cast<long long>((kRegions - 1) * kRegion - kRegion / 2));
    for (unsigned i = 0; i < kRegions; ++i)
        EXPECT_TRUE(holds(regions[i].base, 100 + i)) << i;
    // Written again after the drop, and dropped again: the new bytes stay too.
    fill(regions[0].base, 7);
    LogMemory::instance().dropMappings();
    EXPECT_TRUE(holds(regions[0].base, 7));
    for (const LogMemory::Region& region : regions)
        LogMemory::instance().unmapRegion(region);
}

// A spool that cannot grow (here a limit on file sizes: EFBIG) makes allocation fall back to memory, never
// a fault on a page; once the reserve is used up, messages are refused, and room made by the log itself
// takes them again.
TEST(LogMemory, AFullSpoolFallsBackToTheReserveThenRefusesMessages) {
    const SmallBudget budget(0);
    std::vector<LogMemory::Region> regions;
    {
        const FileSizeLimit limit(2 * kRegion);
        for (unsigned i = 0; i < 2; ++i) {
            regions.push_back(LogMemory::instance().mapRegion());
            ASSERT_TRUE(regions.back().spooled);
        }
        std::size_t inMemory = 0;
        while (LogMemory::instance().acceptsMessages()) {
            ASSERT_LE(inMemory, LogMemory::kFullReserve / kRegion) << "the reserve has a bound";
            regions.push_back(LogMemory::instance().mapRegion());
            ASSERT_NE(regions.back().base, nullptr);
            EXPECT_FALSE(regions.back().spooled);
            ++inMemory;
        }
        EXPECT_EQ(inMemory, LogMemory::kFullReserve / kRegion);
        const LogMemory::Status status = LogMemory::instance().status();
        EXPECT_EQ(status.spoolError, EFBIG);
        EXPECT_EQ(status.spoolSize, 2 * kRegion);
        // Every page of what was handed out can be written.
        for (std::size_t i = 0; i < regions.size(); ++i)
            fill(regions[i].base, static_cast<unsigned>(i));
        LogMemory::instance().countDropped(3, 300);
        EXPECT_EQ(LogMemory::instance().status().droppedMessages, 3u);
        EXPECT_EQ(LogMemory::instance().status().droppedBytes, 300u);

        // Clear gives the spool back: room for the next messages.
        LogMemory::instance().unmapRegion(regions[0]);
        regions.erase(regions.begin());
        EXPECT_TRUE(LogMemory::instance().acceptsMessages());
        regions.push_back(LogMemory::instance().mapRegion());
        EXPECT_TRUE(regions.back().spooled);
    }
    for (const LogMemory::Region& region : regions)
        LogMemory::instance().unmapRegion(region);
    LogMemory::instance().resetDropped();
    EXPECT_EQ(LogMemory::instance().status().droppedMessages, 0u);
    EXPECT_EQ(LogMemory::instance().status().spoolBlocks, 0u);
}

// No folder to put the spool in is a full spool too: the regions come from memory, within the reserve.
TEST(LogMemory, NoFolderForTheSpoolKeepsTheLogInMemory) {
    const SmallBudget budget(0);
    LogMemory::instance().setSpoolFolders({"/nonexistent-folder-for-the-spool"});
    const LogMemory::Region region = LogMemory::instance().mapRegion();
    ASSERT_NE(region.base, nullptr);
    EXPECT_FALSE(region.spooled);
    EXPECT_EQ(LogMemory::instance().status().spoolError, ENOENT);
    EXPECT_TRUE(LogMemory::instance().acceptsMessages());
    LogMemory::instance().unmapRegion(region);
}

TEST(LogMemory, TheDefaultBudgetIsAShareOfPhysicalMemory) {
    const auto physical = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                          static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_GT(LogMemory::defaultBudget(), 0u);
    EXPECT_LE(LogMemory::defaultBudget(), physical / 4);
}

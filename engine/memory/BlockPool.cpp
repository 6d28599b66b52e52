#include "engine/memory/BlockPool.h"

#include "engine/memory/LogMemory.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <span>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vextrel {

namespace {

// Faults the region's pages in now by writing to them: one huge page where the kernel gives them. The
// bytes are zero and stay so. Not madvise(MADV_POPULATE_WRITE), which holds the address space's lock
// while the kernel clears the page, so that an mmap or brk of the appending thread would wait for it; a
// page fault, on current kernels, locks only its own mapping.
void populate(char *base, std::size_t bytes) {
    const auto pageBytes = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (std::size_t offset = 0; offset < bytes; offset += pageBytes)
        reinterpret_cast<volatile char *>(base)[offset] = 0;
}

// Faults in the pages holding [address, address + bytes) of a mapping that another thread may be
// writing: the kernel populates them as a write would, but writes nothing. It holds the address space's
// lock meanwhile, so an mmap, mremap or brk elsewhere in the process may wait for the page it clears;
// the thread writing there would otherwise have cleared that page itself.
void populateInPlace(void *address, std::size_t bytes) {
    const auto pageBytes = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(address) & ~(pageBytes - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(address) + bytes;
    // Fails harmlessly when the range went away, or on a kernel without it.
    ::madvise(reinterpret_cast<void *>(first), end - first, MADV_POPULATE_WRITE);
}

} // namespace

BlockPool& BlockPool::instance() {
    // Never destroyed: blocks may still be given back while static objects go at exit.
    static BlockPool *const pool = [] {
        auto *chunks = new BlockPool(Ahead::Prepared);
        chunks->m_dropsSpoolMappings = true;
        return chunks;
    }();
    return *pool;
}

namespace {

std::span<BlockPool *const, BlockPool::kClassCount> classPools() {
    // Never destroyed, as the pool of text chunks.
    static BlockPool *const pools[BlockPool::kClassCount] = {
        new BlockPool(BlockPool::Ahead::Prepared, BlockPool::kSmallestClassBytes),
        new BlockPool(BlockPool::Ahead::Prepared, BlockPool::kSmallestClassBytes << 1),
        new BlockPool(BlockPool::Ahead::Prepared, BlockPool::kSmallestClassBytes << 2),
        new BlockPool(BlockPool::Ahead::Prepared, BlockPool::kSmallestClassBytes << 3)};
    static_assert(BlockPool::kClassCount == 4);
    return pools;
}

} // namespace

BlockPool *BlockPool::forClass(std::size_t bytes) {
    if (bytes <= kSmallestClassBytes / 2 || bytes > kLargestClassBytes)
        return nullptr;
    const auto index = static_cast<std::size_t>(std::bit_width((bytes - 1) / kSmallestClassBytes));
    return classPools()[index];
}

void BlockPool::trimAll() {
    instance().trim();
    for (BlockPool *pool : classPools())
        pool->trim();
}

BlockPool::BlockPool(Ahead ahead, std::size_t blockBytes, std::chrono::milliseconds keepSpare)
    : m_blockBytes(blockBytes),
      m_preparedRegions(blockBytes == kBlockBytes ? kPreparedRegions : kPreparedIndexRegions),
      m_prepareAhead(ahead == Ahead::Prepared), m_keepSpare(keepSpare) {}

// The preparer, the last member, is stopped and joined first; a region it was preparing goes with it.
BlockPool::~BlockPool() = default;

void *BlockPool::mapAligned(std::size_t bytes) {
    return LogMemory::mapAligned(bytes);
}

void *BlockPool::growAligned(void *mapping, std::size_t oldBytes, std::size_t bytes) {
    return LogMemory::growAligned(mapping, oldBytes, bytes);
}

BlockPool::Region::Region(std::size_t blocks) {
    const LogMemory::Region mapped = LogMemory::instance().mapRegion();
    base = mapped.base;
    spooled = mapped.spooled;
    if (!base)
        throw std::bad_alloc();
    free.reserve(blocks);
    for (std::size_t block = blocks; block-- > 0;)
        free.push_back(static_cast<std::uint16_t>(block));
}

BlockPool::Region::~Region() {
    LogMemory::instance().unmapRegion({base, spooled});
}

void *BlockPool::allocate() {
    const std::lock_guard lock(m_mutex);
    if (m_withRoom.empty())
        m_withRoom.push_back(serveRegion());
    Region *region = m_withRoom.back();
    const std::uint16_t block = region->free.back();
    region->free.pop_back();
    ++region->used;
    ++m_usedBlocks;
    if (region->free.empty()) {
        m_withRoom.pop_back();
        if (region->spooled)
            LogMemory::instance().sealRegion(region->base, true);
    }
    return region->base + block * m_blockBytes;
}

void BlockPool::deallocate(void *block) {
    if (!block)
        return;
    const std::lock_guard lock(m_mutex);
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    Region *region = m_regions.at(address & ~(kRegionBytes - 1)).get();
    region->free.push_back(static_cast<std::uint16_t>(
        (address - reinterpret_cast<std::uintptr_t>(region->base)) / m_blockBytes));
    --region->used;
    --m_usedBlocks;
    if (region->free.size() == 1) {
        m_withRoom.push_back(region);
        if (region->spooled)
            LogMemory::instance().sealRegion(region->base, false);
    }
    if (region->used > 0)
        return;
    region->emptySince = std::chrono::steady_clock::now();
    if (!m_prepareAhead) {
        // Kept only while it is the sole region with room, as the spare; unmapped here otherwise.
        releaseSpares(std::chrono::steady_clock::time_point::max());
        return;
    }
    // A spare for a while; the preparing thread gives it back (a spooled one at once, and those prepared
    // from the spool once the pool is empty).
    if (m_regions.size() > 1 || region->spooled ||
        std::any_of(m_prepared.begin(), m_prepared.end(),
                    [](const auto& prepared) { return prepared->spooled; })) {
        m_sparesChanged = true;
        startPreparing();
    }
}

void BlockPool::trim() {
    std::unique_lock lock(m_mutex);
    std::vector<std::unique_ptr<Region>> released =
        releaseSpares(std::chrono::steady_clock::time_point::max());
    lock.unlock();
    released.clear(); // unmapped with nobody waiting for the lock
}

std::vector<std::unique_ptr<BlockPool::Region>>
BlockPool::releaseSpares(std::chrono::steady_clock::time_point kept) {
    std::vector<std::unique_ptr<Region>> released;
    // A spooled region is not kept for reuse: the next log should go into memory first, and what the
    // spool holds on the disk goes back with it.
    for (std::size_t i = m_withRoom.size(); i-- > 0;) {
        Region *region = m_withRoom[i];
        if (region->used == 0 && region->spooled)
            released.push_back(detachRegion(region));
    }
    for (std::size_t i = m_withRoom.size(); i-- > 0 && m_withRoom.size() > 1;) {
        Region *region = m_withRoom[i];
        if (region->used == 0 && region->emptySince <= kept)
            released.push_back(detachRegion(region));
    }
    // Nor is one prepared from the spool once what the pool holds fits in one region (after a Clear) or
    // memory has room again.
    const auto isSpooled = [](const auto& region) { return region->spooled; };
    if (std::any_of(m_prepared.begin(), m_prepared.end(), isSpooled) &&
        (m_usedBlocks <= blocksPerRegion() || !LogMemory::instance().wouldSpool())) {
        const auto spooled = std::stable_partition(m_prepared.begin(), m_prepared.end(),
                                                   [](const auto& region) { return !region->spooled; });
        std::move(spooled, m_prepared.end(), std::back_inserter(released));
        m_prepared.erase(spooled, m_prepared.end());
    }
    return released;
}

std::optional<std::chrono::steady_clock::time_point> BlockPool::nextRelease() const {
    std::optional<std::chrono::steady_clock::time_point> oldest;
    for (const Region *region : m_withRoom)
        if (region->used == 0 && region->spooled)
            return region->emptySince;
    // One region with room stays, spare or not.
    if (m_withRoom.size() > 1)
        for (const Region *region : m_withRoom)
            if (region->used == 0 && (!oldest || region->emptySince < *oldest))
                oldest = region->emptySince;
    if (oldest)
        *oldest += m_keepSpare;
    return oldest;
}

std::size_t BlockPool::regionCount() const {
    const std::lock_guard lock(m_mutex);
    return m_regions.size();
}

bool BlockPool::hasPreparedRegion() const {
    const std::lock_guard lock(m_mutex);
    return !m_prepared.empty();
}

bool BlockPool::isPreparing() const {
    const std::lock_guard lock(m_mutex);
    return m_preparer.joinable();
}

// A prepared region when there is one, else a new one mapped here. Once the blocks outgrow one region
// (a log that grows, not a short one), the next regions are asked for: the thread that prepares them
// starts then.
BlockPool::Region *BlockPool::serveRegion() {
    std::unique_ptr<Region> region;
    if (m_prepared.empty()) {
        region = std::make_unique<Region>(blocksPerRegion());
    } else {
        region = std::move(m_prepared.back());
        m_prepared.pop_back();
    }
    Region *serving = region.get();
    m_regions.emplace(reinterpret_cast<std::uintptr_t>(serving->base), std::move(region));
    if (m_prepareAhead && m_regions.size() > 1) {
        m_prepareWanted = true;
        ++m_growth;
        startPreparing();
    }
    return serving;
}

void BlockPool::startPreparing() {
    if (!m_preparer.joinable())
        m_preparer = std::jthread([this](std::stop_token stop) { prepareAhead(std::move(stop)); });
    else if (!m_lookingAhead)
        m_wake.notify_one();
}

bool BlockPool::isLookingAhead() const {
    const std::lock_guard lock(m_mutex);
    return m_lookingAhead;
}

std::uint64_t BlockPool::lookAheadSpells() const {
    const std::lock_guard lock(m_mutex);
    return m_lookAheadSpells;
}

void BlockPool::populateLater(void *address, std::size_t bytes) {
    if (!m_prepareAhead || bytes == 0)
        return;
    const std::lock_guard lock(m_mutex);
    m_toPopulate.push_back({address, bytes});
    ++m_growth;
    startPreparing();
}

std::size_t BlockPool::pendingPopulations() const {
    const std::lock_guard lock(m_mutex);
    return m_toPopulate.size() + (m_populating ? 1 : 0);
}

std::unique_ptr<BlockPool::Region> BlockPool::detachRegion(Region *region) {
    m_withRoom.erase(std::find(m_withRoom.begin(), m_withRoom.end(), region));
    const auto found = m_regions.find(reinterpret_cast<std::uintptr_t>(region->base));
    std::unique_ptr<Region> detached = std::move(found->second);
    m_regions.erase(found);
    return detached;
}

void BlockPool::prepareAhead(std::stop_token stop) {
    // Only a core that nothing else wants: the thread that appends must never wait for this one.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    std::unique_lock lock(m_mutex);
    const auto wanted = [this] { return m_prepareWanted || !m_toPopulate.empty() || m_sparesChanged; };
    std::uint64_t growthSeen = 0;
    auto lastGrowth = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> dropMappings;
    while (!stop.stop_requested()) {
        std::optional<std::chrono::steady_clock::time_point> until = nextRelease();
        if (m_lookingAhead) {
            const auto look = std::chrono::steady_clock::now() + kLookWhileGrowing;
            until = until ? std::min(*until, look) : look;
        }
        if (dropMappings)
            until = until ? std::min(*until, *dropMappings) : *dropMappings;
        if (until)
            m_wake.wait_until(lock, stop, *until, wanted);
        else
            m_wake.wait(lock, stop, wanted);
        if (stop.stop_requested())
            break;
        const auto now = std::chrono::steady_clock::now();
        if (m_growth != growthSeen) {
            growthSeen = m_growth;
            lastGrowth = now;
            if (!m_lookingAhead)
                ++m_lookAheadSpells;
            m_lookingAhead = true;
        } else if (m_lookingAhead && now - lastGrowth >= kStopLookingAfter) {
            m_lookingAhead = false; // asleep from the next wait on: the next region served wakes it
        }
        m_sparesChanged = false;
        if (m_dropsSpoolMappings) {
            // The process's share of the spool stays small while the log fills it and is read.
            lock.unlock();
            dropMappings = LogMemory::instance().dropMappingsIfDue();
            lock.lock();
        }
        if (auto released = releaseSpares(now - m_keepSpare); !released.empty()) {
            lock.unlock(); // unmapped here: the appending thread may want the lock meanwhile
            released.clear();
            lock.lock();
        }
        // Ranges first: their owners are writing towards them now.
        while (!m_toPopulate.empty() && !stop.stop_requested()) {
            const Range range = m_toPopulate.front();
            m_toPopulate.erase(m_toPopulate.begin());
            m_populating = true;
            lock.unlock();
            populateInPlace(range.address, range.bytes);
            lock.lock();
            m_populating = false;
        }
        if (!m_prepareWanted)
            continue;
        m_prepareWanted = false;
        while (m_prepared.size() < m_preparedRegions && !stop.stop_requested()) {
            lock.unlock();
            std::unique_ptr<Region> region;
            try {
                region = std::make_unique<Region>(blocksPerRegion());
                populate(region->base, kRegionBytes);
            } catch (const std::bad_alloc&) {
                region.reset(); // the appending thread maps its own, and sees the failure itself
            }
            lock.lock();
            if (!region)
                break;
            m_prepared.push_back(std::move(region));
        }
    }
}

} // namespace vextrel

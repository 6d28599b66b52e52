#include "engine/BlockPool.h"

#include <algorithm>

#include <sys/mman.h>

namespace vextrel {

BlockPool& BlockPool::instance() {
    // Never destroyed: blocks may still be given back while static objects go at exit.
    static BlockPool *const pool = new BlockPool;
    return *pool;
}

BlockPool::~BlockPool() {
    for (auto& [base, region] : m_regions)
        ::munmap(region->base, kRegionBytes);
}

void *BlockPool::allocate() {
    const std::lock_guard lock(m_mutex);
    if (m_withRoom.empty())
        m_withRoom.push_back(mapRegion());
    Region *region = m_withRoom.back();
    const std::uint16_t block = region->free.back();
    region->free.pop_back();
    ++region->used;
    if (region->free.empty())
        m_withRoom.pop_back();
    return region->base + block * kBlockBytes;
}

void BlockPool::deallocate(void *block) {
    if (!block)
        return;
    const std::lock_guard lock(m_mutex);
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    Region *region = m_regions.at(address & ~(kRegionBytes - 1)).get();
    region->free.push_back(
        static_cast<std::uint16_t>((address - reinterpret_cast<std::uintptr_t>(region->base)) / kBlockBytes));
    --region->used;
    if (region->free.size() == 1)
        m_withRoom.push_back(region);
    if (region->used > 0)
        return;
    // Empty: kept only while it is the sole region with room, as the spare.
    const bool anotherHasRoom = std::any_of(m_withRoom.begin(), m_withRoom.end(),
                                            [region](const Region *other) { return other != region; });
    if (anotherHasRoom)
        unmapRegion(region);
}

std::size_t BlockPool::regionCount() const {
    const std::lock_guard lock(m_mutex);
    return m_regions.size();
}

// Maps twice the size and trims it to one aligned region: only a 2 MiB-aligned range can be a huge page.
BlockPool::Region *BlockPool::mapRegion() {
    void *mapped =
        ::mmap(nullptr, 2 * kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t base = (start + kRegionBytes - 1) & ~(kRegionBytes - 1);
    if (base > start)
        ::munmap(mapped, base - start);
    ::munmap(reinterpret_cast<void *>(base + kRegionBytes), start + 2 * kRegionBytes - base - kRegionBytes);
    // Without transparent huge pages (or with them switched off) this fails and pages come one by one.
    ::madvise(reinterpret_cast<void *>(base), kRegionBytes, MADV_HUGEPAGE);

    auto region = std::make_unique<Region>();
    region->base = reinterpret_cast<char *>(base);
    region->free.reserve(kBlocksPerRegion);
    for (std::size_t block = kBlocksPerRegion; block-- > 0;)
        region->free.push_back(static_cast<std::uint16_t>(block));
    Region *made = region.get();
    m_regions.emplace(base, std::move(region));
    return made;
}

void BlockPool::unmapRegion(Region *region) {
    m_withRoom.erase(std::find(m_withRoom.begin(), m_withRoom.end(), region));
    ::munmap(region->base, kRegionBytes);
    m_regions.erase(reinterpret_cast<std::uintptr_t>(region->base));
}

} // namespace vextrel

#include "engine/memory/LogMemory.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vextrel {

namespace {

constexpr std::chrono::seconds kRetrySpool{1};
constexpr std::chrono::milliseconds kLongestLook{25};

// The lowest memory.max on the way from the process's cgroup (version 2) to the root; none where
// there is no limit or no such hierarchy.
std::optional<std::uint64_t> cgroupLimit() {
    std::ifstream cgroups("/proc/self/cgroup");
    std::string line;
    std::string path;
    while (std::getline(cgroups, line))
        if (line.starts_with("0::"))
            path = line.substr(3);
    if (path.empty())
        return std::nullopt;
    std::optional<std::uint64_t> lowest;
    for (;;) {
        std::ifstream max("/sys/fs/cgroup" + path + "/memory.max");
        std::string value;
        std::uint64_t bytes = 0;
        if (max >> value && value != "max" &&
            std::from_chars(value.data(), value.data() + value.size(), bytes).ec == std::errc())
            lowest = std::min(lowest.value_or(bytes), bytes);
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos || path.size() <= 1)
            break;
        path.resize(slash == 0 ? 1 : slash);
        if (path == "/")
            break;
    }
    return lowest;
}

std::vector<std::string> defaultFolders() {
    std::vector<std::string> folders;
    if (const char *cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/')
        folders.emplace_back(cache);
    if (const char *home = std::getenv("HOME"); home && home[0] == '/')
        folders.push_back(std::string(home) + "/.cache");
    folders.emplace_back("/var/tmp");
    return folders;
}

bool reserveAddresses(void *at, std::size_t bytes) {
    return ::mmap(at, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | (at ? MAP_FIXED : 0),
                  -1, 0) != MAP_FAILED;
}

int allocateOnDisk(int fd, int mode, off_t offset, off_t bytes) {
    while (::fallocate(fd, mode, offset, bytes) != 0)
        if (errno != EINTR)
            return errno;
    return 0;
}

} // namespace

// Maps a region's size more and trims it to the aligned part.
void *LogMemory::mapAligned(std::size_t bytes) {
    void *mapped =
        ::mmap(nullptr, bytes + kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + kRegionBytes - 1) & ~(kRegionBytes - 1);
    if (aligned > start)
        ::munmap(mapped, aligned - start);
    ::munmap(reinterpret_cast<void *>(aligned + bytes), start + kRegionBytes - aligned);
    // Without transparent huge pages (or with them switched off) this fails and pages come one by one.
    ::madvise(reinterpret_cast<void *>(aligned), bytes, MADV_HUGEPAGE);
    return reinterpret_cast<void *>(aligned);
}

void *LogMemory::growAligned(void *mapping, std::size_t oldBytes, std::size_t bytes) {
    if (void *grown = ::mremap(mapping, oldBytes, bytes, 0); grown != MAP_FAILED)
        return grown;
    // The place to move to, mapped for the moment; the move takes it over. mremap's own choice of a new
    // place may be aligned only to a page.
    void *target = mapAligned(bytes);
    if (!target)
        return nullptr;
    void *moved = ::mremap(mapping, oldBytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, target);
    if (moved == MAP_FAILED) {
        ::munmap(target, bytes);
        return nullptr;
    }
    return moved;
}

LogMemory& LogMemory::instance() {
    static LogMemory *const memory = new LogMemory();
    return *memory;
}

LogMemory::LogMemory() : m_budget(defaultBudget()) {}

std::uint64_t LogMemory::defaultBudget() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageBytes = ::sysconf(_SC_PAGESIZE);
    std::uint64_t memory = pages > 0 && pageBytes > 0
                               ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageBytes)
                               : std::uint64_t{4} << 30;
    if (const std::optional<std::uint64_t> limit = cgroupLimit())
        memory = std::min(memory, *limit);
    return memory / 4;
}

void LogMemory::setSpoolFolders(std::vector<std::string> folders) {
    const std::lock_guard lock(m_mutex);
    m_folders = std::move(folders);
    m_closeWhenEmpty = m_fd >= 0; // a spool made from now on is in the new folders
    closeSpoolIfEmpty();
}

int LogMemory::openSpool() {
    if (!m_spoolBase) {
        // Aligned, so that each region is: some address space more, trimmed.
        void *mapped = ::mmap(nullptr, kMostSpooled + kRegionBytes, PROT_NONE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapped == MAP_FAILED)
            return errno;
        const auto start = reinterpret_cast<std::uintptr_t>(mapped);
        const std::uintptr_t aligned = (start + kRegionBytes - 1) & ~(std::uintptr_t{kRegionBytes} - 1);
        if (aligned > start)
            ::munmap(mapped, aligned - start);
        ::munmap(reinterpret_cast<void *>(aligned + kMostSpooled), start + kRegionBytes - aligned);
        m_spoolBase = reinterpret_cast<char *>(aligned);
    }
    int error = ENOENT;
    for (const std::string& folder : m_folders.empty() ? defaultFolders() : m_folders) {
        // Never linked into the folder: nobody else can open it, and it goes when the process does,
        // however it ends.
        const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        m_spoolFolder = folder;
        if (fd >= 0) {
            m_fd = fd;
            return 0;
        }
        error = errno;
    }
    return error;
}

char *LogMemory::spoolRegion() {
    if (m_fd < 0) {
        if (const int error = openSpool()) {
            m_spoolError = error;
            tryAgainLater();
            return nullptr;
        }
    }
    const std::size_t slot = m_freeSlots.empty() ? m_slots.size() : *m_freeSlots.begin();
    const auto offset = static_cast<off_t>(slot * kRegionBytes);
    int error = slot * kRegionBytes + kRegionBytes > kMostSpooled
                    ? EFBIG
                    : allocateOnDisk(m_fd, 0, offset, static_cast<off_t>(kRegionBytes));
    char *base = m_spoolBase + slot * kRegionBytes;
    if (error == 0 && ::mmap(base, kRegionBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, m_fd,
                             offset) == MAP_FAILED) {
        error = errno;
        reserveAddresses(base, kRegionBytes);
        allocateOnDisk(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset,
                       static_cast<off_t>(kRegionBytes));
    }
    if (error != 0) {
        m_spoolError = error;
        tryAgainLater();
        closeSpoolIfEmpty();
        return nullptr;
    }
    if (slot == m_slots.size())
        m_slots.push_back(Slot::Open);
    else
        m_slots[slot] = Slot::Open;
    m_freeSlots.erase(slot);
    ++m_usedSlots;
    m_spoolError = 0;
    return base;
}

void LogMemory::tryAgainLater() {
    m_retryAt = std::chrono::steady_clock::now() + kRetrySpool;
}

void LogMemory::closeSpoolIfEmpty() {
    if (m_usedSlots > 0 || m_fd < 0)
        return;
    // Holes punched leave the file's size: it goes back to nothing, and the file stays for the next
    // time, unless the folder is to change.
    ::ftruncate(m_fd, 0);
    m_slots.clear();
    m_freeSlots.clear();
    if (m_closeWhenEmpty) {
        ::close(m_fd);
        m_fd = -1;
        m_closeWhenEmpty = false;
    }
}

bool LogMemory::wouldSpool() const {
    const std::lock_guard lock(m_mutex);
    return m_inMemory + kRegionBytes > budget();
}

LogMemory::Region LogMemory::mapRegion() {
    std::unique_lock lock(m_mutex);
    const std::uint64_t limit = budget();
    if (m_inMemory + kRegionBytes > limit &&
        (m_spoolError == 0 || std::chrono::steady_clock::now() >= m_retryAt)) {
        if (char *base = spoolRegion()) {
            m_full.store(false, std::memory_order_relaxed);
            return {base, true};
        }
    }
    m_inMemory += kRegionBytes;
    if (m_spoolError != 0 && m_inMemory >= limit + kFullReserve)
        m_full.store(true, std::memory_order_relaxed);
    lock.unlock();
    char *base = static_cast<char *>(mapAligned(kRegionBytes));
    if (!base) {
        lock.lock();
        m_inMemory -= kRegionBytes;
    }
    return {base, false};
}

void LogMemory::unmapRegion(const Region& region) {
    if (!region.base)
        return;
    if (!region.spooled) {
        ::munmap(region.base, kRegionBytes);
        const std::lock_guard lock(m_mutex);
        m_inMemory -= kRegionBytes;
        if (m_inMemory < budget() + kFullReserve)
            m_full.store(false, std::memory_order_relaxed);
        return;
    }
    const std::lock_guard lock(m_mutex);
    const auto slot = static_cast<std::size_t>(region.base - m_spoolBase) / kRegionBytes;
    // The file's mapping goes, and with the hole punched, the pages it had in the page cache (written
    // back or not) and its blocks on the disk.
    reserveAddresses(region.base, kRegionBytes);
    allocateOnDisk(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(slot * kRegionBytes),
                   static_cast<off_t>(kRegionBytes));
    m_slots[slot] = Slot::Free;
    m_freeSlots.insert(slot);
    --m_usedSlots;
    // Room the log made itself: worth trying at once.
    m_spoolError = 0;
    m_full.store(false, std::memory_order_relaxed);
    closeSpoolIfEmpty();
}

void LogMemory::sealRegion(const char *base, bool sealed) {
    const std::lock_guard lock(m_mutex);
    const auto slot = static_cast<std::size_t>(base - m_spoolBase) / kRegionBytes;
    if (slot >= m_slots.size() || m_slots[slot] == Slot::Free)
        return;
    m_slots[slot] = sealed ? Slot::Sealed : Slot::Open;
    if (!sealed)
        return;
    m_undropped.push_back(slot);
    while (m_undropped.size() > kMostUndropped) {
        const std::size_t oldest = m_undropped.front();
        m_undropped.pop_front();
        if (oldest < m_slots.size() && m_slots[oldest] == Slot::Sealed)
            ::madvise(m_spoolBase + oldest * kRegionBytes, kRegionBytes, MADV_DONTNEED);
    }
}

void LogMemory::dropMappings() {
    struct Run {
        char *base;
        std::size_t bytes;
    };
    std::vector<Run> runs;
    {
        const std::lock_guard lock(m_mutex);
        m_undropped.clear();
        for (std::size_t slot = 0; slot < m_slots.size(); ++slot) {
            if (m_slots[slot] != Slot::Sealed)
                continue;
            char *base = m_spoolBase + slot * kRegionBytes;
            if (!runs.empty() && runs.back().base + runs.back().bytes == base)
                runs.back().bytes += kRegionBytes;
            else
                runs.push_back({base, kRegionBytes});
        }
    }
    // Without the lock: a region unmapped meanwhile is address space reserved again, where this does
    // nothing, and one mapped there anew has its pages mapped again when next touched.
    for (const Run& run : runs)
        ::madvise(run.base, run.bytes, MADV_DONTNEED);
}

std::optional<std::chrono::steady_clock::time_point> LogMemory::dropMappingsIfDue() {
    const auto now = std::chrono::steady_clock::now();
    std::unique_lock lock(m_mutex);
    if (m_usedSlots == 0)
        return std::nullopt;
    if (now < m_nextLook)
        return m_nextLook;
    if (m_statm < 0)
        m_statm = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    // The third field: resident pages that are file pages (or shared memory), the spool's among them.
    const auto mappedFileBytes = [this]() -> std::uint64_t {
        char text[256];
        const ssize_t got = ::pread(m_statm, text, sizeof text - 1, 0);
        if (got <= 0)
            return 0;
        std::string_view fields(text, static_cast<std::size_t>(got));
        std::uint64_t pages = 0;
        for (int skip = 0; skip < 2; ++skip)
            fields.remove_prefix(std::min(fields.size(), fields.find(' ') + 1));
        std::from_chars(fields.data(), fields.data() + fields.size(), pages);
        return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    };
    const std::uint64_t mapped = mappedFileBytes();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(m_nextLook - now + kLookAtMappings);
    if (mapped > m_mappedAfterDrop + kMappedSlack) {
        lock.unlock();
        dropMappings();
        lock.lock();
        m_mappedAfterDrop = mappedFileBytes();
        wait = kLookAtMappings;
    } else {
        m_mappedAfterDrop = std::min(m_mappedAfterDrop, mapped);
        // Nothing came in: an idle log is looked at less and less often.
        wait = std::clamp(wait * 2, kLookAtMappings, kLongestLook);
    }
    m_nextLook = now + wait;
    return m_nextLook;
}

bool LogMemory::acceptsMessages() {
    if (!m_full.load(std::memory_order_relaxed))
        return true;
    const std::lock_guard lock(m_mutex);
    if (std::chrono::steady_clock::now() < m_retryAt)
        return !m_full.load(std::memory_order_relaxed);
    tryAgainLater();
    if (m_fd < 0) {
        if (const int error = openSpool()) {
            m_spoolError = error;
            return false;
        }
    }
    // Room made on the disk meanwhile shows as a region's worth that can be allocated (growing the file,
    // so that a limit on its size is met too): given back at once, the next region takes it for good.
    const std::size_t slot = m_freeSlots.empty() ? m_slots.size() : *m_freeSlots.begin();
    const auto offset = static_cast<off_t>(slot * kRegionBytes);
    if (const int error = allocateOnDisk(m_fd, 0, offset, static_cast<off_t>(kRegionBytes))) {
        m_spoolError = error;
        closeSpoolIfEmpty();
        return false;
    }
    allocateOnDisk(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset,
                   static_cast<off_t>(kRegionBytes));
    m_spoolError = 0;
    m_full.store(false, std::memory_order_relaxed);
    return true;
}

void LogMemory::countDropped(std::uint64_t messages, std::uint64_t bytes) {
    m_droppedMessages.fetch_add(messages, std::memory_order_relaxed);
    m_droppedBytes.fetch_add(bytes, std::memory_order_relaxed);
}

void LogMemory::resetDropped() {
    m_droppedMessages.store(0, std::memory_order_relaxed);
    m_droppedBytes.store(0, std::memory_order_relaxed);
}

LogMemory::Status LogMemory::status() const {
    Status status;
    const std::lock_guard lock(m_mutex);
    status.inMemory = m_inMemory;
    status.spooled = m_usedSlots * kRegionBytes;
    status.spooledOpen =
        static_cast<std::uint64_t>(std::count(m_slots.begin(), m_slots.end(), Slot::Open)) * kRegionBytes;
    if (struct stat st{}; m_fd >= 0 && ::fstat(m_fd, &st) == 0) {
        status.spoolBlocks = static_cast<std::uint64_t>(st.st_blocks) * 512;
        status.spoolSize = static_cast<std::uint64_t>(st.st_size);
    }
    status.spoolError = m_spoolError;
    status.spoolFolder = m_spoolFolder;
    status.droppedMessages = m_droppedMessages.load(std::memory_order_relaxed);
    status.droppedBytes = m_droppedBytes.load(std::memory_order_relaxed);
    return status;
}

} // namespace vextrel

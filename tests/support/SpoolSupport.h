#pragma once

// A small memory budget with a spool of its own, and a disk that fills, for the tests of what goes
// beyond the budget. Links engine_memory.

#include "engine/memory/LogMemory.h"
#include "tests/support/TestSupport.h"

#include <csignal>
#include <cstdint>

#include <sys/resource.h>

namespace vextrel::test {

// The budget and spool folder of the one LogMemory, for one test: regions in memory up to `regions` more
// than are mapped now, then a spool in a folder of its own. Restores the budget and the default folders.
class SmallBudget {
public:
    explicit SmallBudget(std::size_t regions) : m_before(LogMemory::instance().budget()) {
        LogMemory::instance().setSpoolFolders({m_folder.path()});
        LogMemory::instance().setBudget(LogMemory::instance().status().inMemory +
                                        regions * LogMemory::kRegionBytes);
    }
    ~SmallBudget() {
        LogMemory::instance().setBudget(m_before);
        LogMemory::instance().setSpoolFolders({});
    }
    SmallBudget(const SmallBudget&) = delete;
    SmallBudget& operator=(const SmallBudget&) = delete;

private:
    TempFolder m_folder{"vextrel-spool"};
    std::uint64_t m_before;
};

// A soft limit on the size of the files the process writes, beyond which a write or fallocate fails
// with EFBIG (SIGXFSZ ignored): a disk that fills, without root or a mount.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_before);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_before;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_before);
        std::signal(SIGXFSZ, m_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_before{};
    void (*m_handler)(int) = nullptr;
};

} // namespace vextrel::test

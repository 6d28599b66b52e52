#pragma once

#include "tests/support/TestSupport.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace vextrel::test {

// A folder laid out like /proc, for a ProcessTable to read: processes a test makes up, ends, and
// replaces by others under the same pid, as the kernel does when it hands a freed pid out again.
class FakeProc {
public:
    struct Process {
        std::uint32_t pid = 0;
        std::uint64_t startTime = 1;
        std::string exe;     // where the exe link points; none when empty
        std::string cmdline; // the arguments, each ended by '\0'
        std::string comm = "fake";
    };

    bool isValid() const { return m_folder.isValid(); }
    const std::string& root() const { return m_folder.path(); }

    // A stat file as the kernel writes it: the name in parentheses, then fields 3 onwards.
    static std::string statLine(const Process& process) {
        std::string line = std::to_string(process.pid) + " (" + process.comm + ") S";
        for (int field = 4; field < 22; ++field)
            line += " 0";
        return line + " " + std::to_string(process.startTime) + " 0 0 0\n";
    }

    bool start(const Process& process) {
        const std::string folder = m_folder.file(std::to_string(process.pid));
        std::error_code error;
        std::filesystem::create_directory(folder, error);
        if (!process.exe.empty())
            std::filesystem::create_symlink(process.exe, folder + "/exe", error);
        return !error && writeFile(folder + "/stat", statLine(process)) &&
               writeFile(folder + "/cmdline", process.cmdline) &&
               writeFile(folder + "/comm", process.comm + "\n");
    }
    void end(std::uint32_t pid) {
        std::error_code error;
        std::filesystem::remove_all(m_folder.file(std::to_string(pid)), error);
    }

private:
    TempFolder m_folder{"vextrel-proc"};
};

} // namespace vextrel::test

#pragma once

#include "engine/log/EntryLog.h"
#include "engine/log/ProcessInfo.h"
#include "engine/text/LogText.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace vextrel::test {

// The log's first line, as the window starts with it.
inline constexpr std::string_view kInitialText = "Debug  message information:\r\n";

// The display as a plain text, as the engine sees the view, counting how it was told of changes.
class TextDisplay final : public LogDisplay {
public:
    explicit TextDisplay(std::string_view initial = kInitialText) : text(initial) {}

    LogText& displayText() override { return text; }
    void displayAppended() override { ++appended; }
    void displayReplaced() override { ++replaced; }
    void displayCleared() override { text.clear(); }

    LogText text;
    int appended = 0;
    int replaced = 0;
};

// A ProcessTable whose pids name no process: its folder of processes cannot hold any, so every sender
// reads as unknown.
inline ProcessTable unknownProcesses() {
    return ProcessTable("/dev/null");
}

// Shows only (or hides) the entries that hold `pattern` (plain text, any case), its rebuild run to the
// end in steps of `stepBytes`. False when the pattern does not compile.
inline bool filterByPattern(EntryLog& log, EntryFilter::Pattern mode, std::string_view pattern,
                            std::size_t stepBytes = static_cast<std::size_t>(-1)) {
    auto search = std::make_shared<TextSearch>();
    if (!search->setPattern(pattern, {}))
        return false;
    EntryFilter filter = log.filter();
    filter.pattern = mode;
    filter.search = std::move(search);
    log.setFilter(filter);
    while (!log.rebuildStep(stepBytes)) {
    }
    return true;
}

} // namespace vextrel::test

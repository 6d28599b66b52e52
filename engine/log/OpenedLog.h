#pragma once

#include "engine/log/EntryIndex.h"
#include "engine/text/LogText.h"

#include <cstdint>
#include <vector>

namespace vextrel {

// A log read from a file, to take the place of the log (LogDocument::replaceLog): its text and the
// entries found in it. The senders' slots were counted from processBase, one for each of processIds in
// order, in the process table that is to take them; kNoProcess for the text before the first entry.
struct OpenedLog {
    LogText text;
    EntryIndex entries;
    std::vector<std::uint32_t> processIds;
    std::uint32_t processBase = 0;
};

} // namespace vextrel

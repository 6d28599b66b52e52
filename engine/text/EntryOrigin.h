#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vextrel {

// Who an entry comes from: the sender's process id and, for a message that came through syslog (from a
// process that may run on another machine), its severity (0 emergency ... 7 debug) and structured data
// ("-" for none). The receiving ends hand it over with each message; the log keeps it with the entry.
struct EntryOrigin {
    EntryOrigin() = default;
    // From a process id alone: a local message.
    EntryOrigin(std::uint32_t pid, std::optional<std::uint8_t> messageSeverity = std::nullopt,
                std::string messageStructuredData = {})
        : processId(pid), severity(messageSeverity), structuredData(std::move(messageStructuredData)) {}

    std::uint32_t processId = 0;
    std::optional<std::uint8_t> severity;
    std::string structuredData;
};

} // namespace vextrel

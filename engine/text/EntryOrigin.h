#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vextrel {

// What a sender may say about a message beside its text (the fields of the wire, VexLinkWire.h).
struct MessageFields {
    std::optional<std::uint64_t> time; // the sender's clock at the call, ns since 1970
    std::optional<std::uint8_t> level; // 0 debug ... 4 fatal
    std::string file;
    std::uint32_t line = 0; // 0: none
    std::string function;
    std::string category;
    std::optional<std::uint64_t> threadId;
    std::string threadName;

    bool operator==(const MessageFields&) const = default;
};

// Who an entry comes from: the sender's process id and, for a message that came through syslog (from a
// process that may run on another machine), its severity (0 emergency ... 7 debug) and structured data
// ("-" for none); and what a local sender said of the message beside its text, when it said anything.
// The receiving ends hand it over with each message; the log keeps it with the entry.
struct EntryOrigin {
    EntryOrigin() = default;
    // From a process id alone: a local message.
    EntryOrigin(std::uint32_t pid, std::optional<std::uint8_t> messageSeverity = std::nullopt,
                std::string messageStructuredData = {})
        : processId(pid), severity(messageSeverity), structuredData(std::move(messageStructuredData)) {}

    std::uint32_t processId = 0;
    std::optional<std::uint8_t> severity;
    std::string structuredData;
    std::optional<MessageFields> fields;
    // The local connection it came on, numbered from 1 by the receiving end; 0 when not known. One
    // connection's messages all come from the process that made it, so its sender is looked up once.
    std::uint64_t connection = 0;
};

} // namespace vextrel

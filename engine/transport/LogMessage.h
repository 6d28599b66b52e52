#pragma once

#include "engine/text/EntryOrigin.h"

#include "engine/text/EntryOrigin.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vextrel {

// One received debug message: who sent it and the text, as bytes in the sender's encoding.
struct LogMessage {
    // Constructors rather than an aggregate, so {processId, text} stays valid beside the optional fields.
    LogMessage() = default;
    LogMessage(std::uint32_t pid, std::string messageText) : processId(pid), text(std::move(messageText)) {}

    std::uint32_t processId = 0;
    std::string text;
    // Only for messages that came through syslog: the severity (0 emergency ... 7 debug) and the
    // structured data as sent (control characters escaped), "-" when the message had none. A local
    // message leaves both empty.
    std::optional<std::uint8_t> severity;
    std::string structuredData;
    // What a local sender said of it beside its text, when it said anything (the wire's fields).
    std::optional<MessageFields> fields;

    // Who sent it, as a sink takes it with the text.
    EntryOrigin origin() const& {
        EntryOrigin result(processId, severity, structuredData);
        result.fields = fields;
        return result;
    }
    EntryOrigin origin() && {
        EntryOrigin result(processId, severity, std::move(structuredData));
        result.fields = std::move(fields);
        return result;
    }
};

// Decodes a message as it arrives: the text is at most `size` bytes of `data` and ends early at the first
// zero byte. The bytes are copied; nothing keeps a pointer into the caller's buffer.
LogMessage decodeLogMessage(std::uint32_t processId, const void *data, std::size_t size);

} // namespace vextrel

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The fields in `records` (what follows the text's zero byte), or nothing when any record cannot be
// read: then the message keeps its text and loses all of its fields.
std::optional<MessageFields> parseMessageFields(std::string_view records);

// The records that carry `fields`, as a sender writes them; for tests and peers written in C++.
std::string encodeMessageFields(const MessageFields& fields);

} // namespace vextrel

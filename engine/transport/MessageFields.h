#pragma once

#include "engine/text/EntryOrigin.h"

#include <optional>
#include <string>
#include <string_view>

namespace vextrel {

// The fields in `records` (what follows the text's zero byte), or nothing when any record cannot be
// read: then the message keeps its text and loses all of its fields.
std::optional<MessageFields> parseMessageFields(std::string_view records);

// The records that carry `fields`, as a sender writes them; for tests and peers written in C++.
std::string encodeMessageFields(const MessageFields& fields);

} // namespace vextrel

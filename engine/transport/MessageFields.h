#pragma once

#include "engine/text/EntryOrigin.h"

#include <optional>
#include <string>
#include <string_view>

namespace vextrel {

// The fields in `records` (what follows the text's zero byte), or nothing when any record cannot be
// read: then the message keeps its text and loses all of its fields.
std::optional<MessageFields> parseMessageFields(std::string_view records);
// The same into `fields`, whose texts keep their room from message to message (a receiving end parses
// thousands a second into the same few): false, and `fields` left empty, when any record cannot be read.
bool parseMessageFields(std::string_view records, MessageFields& fields);

// The records that carry `fields`, as a sender writes them; for tests and peers written in C++.
std::string encodeMessageFields(const MessageFields& fields);

} // namespace vextrel

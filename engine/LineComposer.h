#pragma once

#include "engine/Options.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vextrel {

namespace detail {
constexpr std::array<char, 80> makeSeparatorBytes() {
    std::array<char, 80> bytes{};
    bytes.fill('-');
    return bytes;
}
inline constexpr std::array<char, 80> kSeparatorBytes = makeSeparatorBytes();
} // namespace detail

// The entry that follows each line when Act_Splitter is on: 80 hyphen-minus characters.
inline constexpr std::string_view SeparatorLine{detail::kSeparatorBytes.data(),
                                                detail::kSeparatorBytes.size()};

// The counter value after one more accepted message. MessageCount wraps from INT32_MAX to INT32_MIN
// like a 32-bit signed integer; the add is done unsigned so the wrap is defined behaviour.
constexpr std::int32_t nextMessageCount(std::int32_t count) {
    // Converting an out-of-range unsigned value to a signed type is modular since C++20.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(count) + 1u);
}

// Builds the log entry of one accepted message from the option states at the moment it is handled:
// [CR LF] ["count. "] ["time "] ["PID: pid "] [CR LF] text. The CR LF pair appears only in the header
// layout (Act_ToCaption). `timeText` is used only when Act_InsrtTime is on. The text is copied as it
// came, line breaks included.
// The part of that entry before the text, into `head` (emptied first): a buffer reused from line to line
// spares an allocation per message.
void composeHead(std::string& head, const Options& options, std::int32_t count, std::uint32_t processId,
                 std::string_view timeText);

std::string composeLine(const Options& options, std::int32_t count, std::uint32_t processId,
                        std::string_view text, std::string_view timeText);

} // namespace vextrel

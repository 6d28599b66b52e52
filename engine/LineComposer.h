#pragma once

#include "engine/Options.h"

#include <array>
#include <cstddef>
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
// The heads of messages of one sender in a row, under the same options: what they share (the options'
// layout and the process id) is worked out once, and each head is written straight into the caller's
// buffer.
class HeadComposer {
public:
    HeadComposer(const Options& options, std::uint32_t processId);
    // Room a head needs at most, with a time text of this size.
    static constexpr std::size_t maxBytes(std::size_t timeBytes) {
        // Two line breaks, "-2147483648. ", the time and a space, "PID: 4294967295 ".
        return 2 * 2 + 11 + 2 + timeBytes + 1 + kPidBytes;
    }
    // Writes the head of message `count` at `out`, which has room for maxBytes(timeText.size()); returns
    // its end. `timeText` is used only when Act_InsrtTime is on.
    char *composeAt(char *out, std::int32_t count, std::string_view timeText) const;

    // Room a whole entry needs at most: its head, a text of `textBytes` and what follows it.
    static constexpr std::size_t maxEntryBytes(std::size_t timeBytes, std::size_t textBytes, bool separator) {
        return maxBytes(timeBytes) + textBytes + 2 + (separator ? SeparatorLine.size() + 2 : 0);
    }
    // Writes message `count`'s whole entry at `out` as the log holds it: the head, `text`, CR LF and, with
    // `separator`, the separator line and CR LF. Returns its end; `textEnd` is where the text ends.
    char *composeEntryAt(char *out, std::int32_t count, std::string_view timeText, std::string_view text,
                         bool separator, char *& textEnd) const;

private:
    static constexpr std::size_t kPidBytes = 16; // "PID: 4294967295 "
    bool m_lineBreaks;
    bool m_numbers;
    bool m_time;
    std::array<char, kPidBytes> m_pid{};
    std::size_t m_pidSize = 0;
};

std::string composeLine(const Options& options, std::int32_t count, std::uint32_t processId,
                        std::string_view text, std::string_view timeText);

} // namespace vextrel

#pragma once

#include "engine/log/Options.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
// The message counter and its decimal text, counted on in place: for the next message a digit or a few
// change instead of the number being converted afresh.
class CountText {
public:
    explicit CountText(std::int32_t count) { set(count); }

    // The most bytes the text takes: "-2147483648".
    static constexpr std::size_t kDigits = 11;
    // How many bytes writeAt() writes, whatever the text's size.
    static constexpr std::size_t kWrittenBytes = 16;

    std::int32_t value() const { return m_value; }
    std::string_view text() const { return {m_digits.data() + m_first, kDigits - m_first}; }
    // Writes the text at `out` and returns its end. It writes kWrittenBytes (the text and what follows it
    // here), one copy of a size known here instead of a call to copy the text's own size; the caller has
    // that room and writes over the bytes past the end.
    char *writeAt(char *out) const {
        std::memcpy(out, m_digits.data() + m_first, kWrittenBytes);
        return out + (kDigits - m_first);
    }

    // To nextMessageCount(value()), text and all.
    void advance() {
        if (m_value < 0 || m_value == INT32_MAX) { // a sign to write or to drop: rare enough to convert
            set(nextMessageCount(m_value));
            return;
        }
        ++m_value;
        for (std::size_t i = kDigits; i-- > m_first;) {
            if (m_digits[i] != '9') {
                ++m_digits[i];
                return;
            }
            m_digits[i] = '0';
        }
        m_digits[--m_first] = '1'; // from 9, 99, ... to 10, 100, ...: never past "2147483647"
    }

private:
    void set(std::int32_t count);

    // The text ends at kDigits, from m_first; writeAt() reads on past it.
    std::array<char, kDigits + kWrittenBytes> m_digits{};
    std::size_t m_first = kDigits;
    std::int32_t m_value = 0;
};

// The heads of messages of one sender in a row, under the same options: what they share (the options'
// layout and the process id) is worked out once, and each head is written straight into the caller's
// buffer.
class HeadComposer {
public:
    HeadComposer(const Options& options, std::uint32_t processId);
    // Room a head needs at most, with a time text of this size.
    static constexpr std::size_t maxBytes(std::size_t timeBytes) {
        // Two line breaks, "-2147483648. ", the time and a space, "PID: 4294967295 ".
        return 2 * 2 + CountText::kDigits + 2 + timeBytes + 1 + kPidBytes;
    }
    // Writes the head of message `count` at `out`, which has room for maxBytes(timeText.size()); returns
    // its end. Bytes of that room past the end may be written too. `timeText` is used only when
    // Act_InsrtTime is on.
    char *composeAt(char *out, const CountText& count, std::string_view timeText) const {
        if (m_lineBreaks)
            out = put(out, kLineBreak);
        // The number and the pid are written at fixed sizes (see CountText::writeAt), each within the
        // room this head has left at that point: the number's is its own, ". " and the pid's at least.
        static_assert(CountText::kWrittenBytes <= CountText::kDigits + 2 + kPidBytes);
        if (m_numbers)
            out = put(count.writeAt(out), kNumberEnd);
        if (m_time) {
            out = put(out, timeText);
            *out++ = ' ';
        }
        std::memcpy(out, m_pid.data(), kPidBytes);
        out += m_pidSize;
        if (m_lineBreaks)
            out = put(out, kLineBreak);
        return out;
    }

    // Room a whole entry needs at most: its head, a text of `textBytes` and what follows it.
    static constexpr std::size_t maxEntryBytes(std::size_t timeBytes, std::size_t textBytes, bool separator) {
        return maxBytes(timeBytes) + textBytes + 2 + (separator ? SeparatorLine.size() + 2 : 0);
    }
    // Writes message `count`'s whole entry at `out`, which has room for maxEntryBytes(), as the log holds
    // it: the head, `text`, CR LF and, with `separator`, the separator line and CR LF. Returns its end;
    // `textEnd` is where the text ends.
    // Inline, as composeAt(): a run composes a million of them in a row.
    char *composeEntryAt(char *out, const CountText& count, std::string_view timeText, std::string_view text,
                         bool separator, char *& textEnd) const {
        textEnd = put(composeAt(out, count, timeText), text);
        out = put(textEnd, kLineBreak);
        if (separator)
            out = put(put(out, SeparatorLine), kLineBreak);
        return out;
    }

private:
    static constexpr std::string_view kLineBreak = "\r\n";
    static constexpr std::string_view kNumberEnd = ". ";
    static constexpr std::size_t kPidBytes = 16; // "PID: 4294967295 "
    bool m_lineBreaks;
    bool m_numbers;
    bool m_time;
    std::array<char, kPidBytes> m_pid{};
    std::size_t m_pidSize = 0;

    static char *put(char *out, std::string_view bytes) {
        std::memcpy(out, bytes.data(), bytes.size());
        return out + bytes.size();
    }
};

std::string composeLine(const Options& options, std::int32_t count, std::uint32_t processId,
                        std::string_view text, std::string_view timeText);

} // namespace vextrel

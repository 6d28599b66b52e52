#pragma once

#include "engine/log/Options.h"
#include "engine/log/TimeFormat.h"
#include "engine/text/EntryOrigin.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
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

// Whether a time part is written: Act_InsrtTime, or one of the finer times that imply it.
inline bool showsTime(const Options& options) {
    return options[Option::InsrtTime] || options[Option::TimeMilliseconds] ||
           options[Option::TimeMicroseconds];
}
// Whether the options ask for more than a plain head (a finer or sender's time, the time since the
// previous message, the level, the thread): such heads are composed one message at a time, from the
// message's origin, by composeHeadFrom().
inline bool composesFromOrigin(const Options& options) {
    return options[Option::TimeMilliseconds] || options[Option::TimeMicroseconds] ||
           options[Option::TimeDelta] || options[Option::SenderTime] || options[Option::InsrtLevel] ||
           options[Option::InsrtThread];
}
// The time a message's head shows: when it arrived, or with Act_SenderTime the sender's clock where the
// message carries it.
TimeOfDay headTime(const Options& options, const TimeOfDay& arrival, const EntryOrigin& origin);
// That time as the head writes it, with milliseconds or microseconds when the options ask for them.
std::string headTimeText(const Options& options, const TimeFormat& format, const TimeOfDay& time);
// The time since the previous message as the head writes it, in seconds with microseconds: "+0.004213".
std::string deltaText(std::int64_t microseconds);
// The level a message says it has on the senders' scale (0 debug ... 4 fatal): a local sender's, or a
// syslog severity mapped onto it.
std::optional<std::uint8_t> originLevel(const EntryOrigin& origin);
// The word for a level in the head, padded to one width: "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL".
std::string_view levelWord(std::uint8_t level);

// The head of a message composed from its origin, in this order: [CR LF] ["count. "] ["time "]
// ["+delta "] ["PID: pid "] ["LEVEL "] ["[thread] "] [CR LF]. The level and thread parts appear only for
// messages that carry them. `timeText` is used only when showsTime(), `delta` only with Act_TimeDelta.
// With none of the options of composesFromOrigin() on, the head is composeHead()'s, byte for byte.
void composeHeadFrom(std::string& head, const Options& options, std::int32_t count, const EntryOrigin& origin,
                     std::string_view timeText, std::string_view delta);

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

/*
 * Builds the text that stands before a message in the log from the option states, the counter and
 * the message's origin. A caller first picks a time with headTime(), turns it and the time
 * difference into text, then passes both to composeHeadFrom(). That either joins the parts one by
 * one or, for a plain head, leaves the work to composeHead(), which writes through HeadComposer
 * into a buffer sized for the longest head. Free functions here keep nothing between calls; the
 * counter and the previous time are the caller's.
 */
#include "engine/log/LineComposer.h"

#include "engine/log/EntryIndex.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace vextrel {

namespace {
constexpr std::string_view kPidLabel = "PID: ";
// A thread's name is the sender's text: the head shows no more of it than this.
constexpr std::size_t kThreadNameBytes = 64;
} // namespace

TimeOfDay headTime(const Options& options, const TimeOfDay& arrival, const EntryOrigin& origin) {
    if (options[Option::SenderTime] && origin.fields && origin.fields->time)
        return localTimeOfDayAt(*origin.fields->time);
    return arrival;
}

std::string headTimeText(const Options& options, const TimeFormat& format, const TimeOfDay& time) {
    // Microseconds win when both finer options are on; with neither, the time has no fraction
    // digits.
    const int digits = options[Option::TimeMicroseconds] ? 6 : options[Option::TimeMilliseconds] ? 3 : 0;
    return format.format(time, digits);
}

std::string deltaText(std::int64_t microseconds) {
    std::string text(1, microseconds < 0 ? '-' : '+');
    // Negated as unsigned, so even the lowest 64-bit value has a defined magnitude.
    const std::uint64_t magnitude = microseconds < 0 ? 0u - static_cast<std::uint64_t>(microseconds)
                                                     : static_cast<std::uint64_t>(microseconds);
    text += std::to_string(magnitude / 1'000'000u);
    char fraction[7];
    std::uint64_t rest = magnitude % 1'000'000u;
    // Filled from the last digit back, which keeps the leading zeros: 4213 gives "004213", and so
    // "+0.004213".
    for (int i = 5; i >= 0; --i, rest /= 10)
        fraction[i] = static_cast<char>('0' + rest % 10);
    fraction[6] = '\0';
    text += '.';
    text += fraction;
    return text;
}

// The sender's own level wins over a syslog severity, and values above 4 count as 4. With neither
// there is no level, and the head leaves that part out.
std::optional<std::uint8_t> originLevel(const EntryOrigin& origin) {
    if (origin.fields && origin.fields->level)
        return std::min<std::uint8_t>(*origin.fields->level, 4);
    if (origin.severity)
        return EntryIndex::levelOfSeverity(*origin.severity);
    return std::nullopt;
}

std::string_view levelWord(std::uint8_t level) {
    static constexpr std::string_view kWords[5] = {"DEBUG", "INFO ", "WARN ", "ERROR", "FATAL"};
    return kWords[std::min<std::uint8_t>(level, 4)];
}

void composeHeadFrom(std::string& head, const Options& options, std::int32_t count, const EntryOrigin& origin,
                     std::string_view timeText, std::string_view delta) {
    // `delta` is not passed on: Act_TimeDelta is one of the options that rule this path out.
    if (!composesFromOrigin(options)) {
        composeHead(head, options, count, origin.processId, timeText);
        return;
    }
    constexpr std::string_view kLineBreak = "\r\n";
    head.clear();
    if (options[Option::ToCaption])
        head += kLineBreak;
    if (options[Option::Numbers]) {
        head += CountText(count).text();
        head += ". ";
    }
    if (showsTime(options)) {
        head += timeText;
        head += ' ';
    }
    if (options[Option::TimeDelta]) {
        head += delta;
        head += ' ';
    }
    if (options[Option::ProcId]) {
        head += kPidLabel;
        head += std::to_string(origin.processId);
        head += ' ';
    }
    if (options[Option::InsrtLevel]) {
        if (const std::optional<std::uint8_t> level = originLevel(origin)) {
            head += levelWord(*level);
            head += ' ';
        }
    }
    if (options[Option::InsrtThread] && origin.fields) {
        const MessageFields& fields = *origin.fields;
        // A name takes precedence over the id; a message with neither gets no brackets.
        if (!fields.threadName.empty()) {
            head += '[';
            head += std::string_view(fields.threadName).substr(0, kThreadNameBytes);
            head += "] ";
        } else if (fields.threadId) {
            head += '[';
            head += std::to_string(*fields.threadId);
            head += "] ";
        }
    }
    if (options[Option::ToCaption])
        head += kLineBreak;
}

// The label, at most ten digits and the space fill m_pid's 16 bytes exactly. Without Act_ProcId
// m_pidSize stays 0, so composeAt() still copies the block but the next part overwrites it.
HeadComposer::HeadComposer(const Options& options, std::uint32_t processId)
    : m_lineBreaks(options[Option::ToCaption]), m_numbers(options[Option::Numbers]),
      m_time(options[Option::InsrtTime]) {
    if (options[Option::ProcId]) {
        char *out = put(m_pid.data(), kPidLabel);
        out = std::to_chars(out, m_pid.data() + m_pid.size(), processId).ptr;
        *out++ = ' ';
        m_pidSize = static_cast<std::size_t>(out - m_pid.data());
    }
}

void CountText::set(std::int32_t count) {
    m_value = count;
    char text[kDigits];
    const char *const end = std::to_chars(text, text + kDigits, count).ptr;
    const auto size = static_cast<std::size_t>(end - text);
    // The text is set against the right end, so advance() can put a new digit in front: 99 starts
    // at 9, and 100 then starts at 8.
    m_first = kDigits - size;
    std::memcpy(m_digits.data() + m_first, text, size);
}

void composeHead(std::string& head, const Options& options, std::int32_t count, std::uint32_t processId,
                 std::string_view timeText) {
    // Written in place: no allocation once the buffer has grown to fit.
    head.resize(HeadComposer::maxBytes(timeText.size()));
    char *const begin = head.data();
    const char *const end = HeadComposer(options, processId).composeAt(begin, CountText(count), timeText);
    // Cuts off the unused room, including bytes the fixed-size copies wrote past the head's end.
    head.resize(static_cast<std::size_t>(end - begin));
}

std::string composeLine(const Options& options, std::int32_t count, std::uint32_t processId,
                        std::string_view text, std::string_view timeText) {
    std::string line;
    // The same sum as HeadComposer::maxBytes() plus the text, so neither composeHead()'s resize
    // nor the append has to reallocate.
    line.reserve(4 + 13 + timeText.size() + 1 + 16 + text.size());
    composeHead(line, options, count, processId, timeText);
    line += text;
    return line;
}

} // namespace vextrel

/*
 * Writes the head of a log line, and on request the whole entry, through an output pointer that
 * each step moves on. The HeadComposer constructor fixes the layout and process id bytes once;
 * composeAt adds count and time per message. Callers size the buffer with maxBytes or
 * maxEntryBytes beforehand, as composeHead does for its string.
 */
#include "engine/LineComposer.h"

#include <charconv>
#include <cstring>

namespace vextrel {

namespace {
constexpr std::string_view kLineBreak = "\r\n";
constexpr std::string_view kNumberEnd = ". ";
constexpr std::string_view kPidLabel = "PID: ";

char *put(char *out, std::string_view bytes) {
    std::memcpy(out, bytes.data(), bytes.size());
    return out + bytes.size();
}
} // namespace

HeadComposer::HeadComposer(const Options& options, std::uint32_t processId)
    : m_lineBreaks(options[Option::ToCaption]), m_numbers(options[Option::Numbers]),
      m_time(options[Option::InsrtTime]) {
    if (options[Option::ProcId]) {
        char *out = put(m_pid.data(), kPidLabel);
        // The longest id has 10 digits: 5 for the label, 10 and the space fill the 16 bytes
        // exactly.
        out = std::to_chars(out, m_pid.data() + m_pid.size(), processId).ptr;
        *out++ = ' ';
        m_pidSize = static_cast<std::size_t>(out - m_pid.data());
    }
}

char *HeadComposer::composeAt(char *out, std::int32_t count, std::string_view timeText) const {
    constexpr std::size_t kDigits = 11; // "-2147483648"
    if (m_lineBreaks)
        out = put(out, kLineBreak);
    if (m_numbers) {
        out = std::to_chars(out, out + kDigits, count).ptr;
        out = put(out, kNumberEnd);
    }
    if (m_time) {
        out = put(out, timeText);
        *out++ = ' ';
    }
    // With ProcId off m_pidSize stays 0, so this adds nothing.
    out = put(out, std::string_view(m_pid.data(), m_pidSize));
    if (m_lineBreaks)
        out = put(out, kLineBreak);
    return out;
}

char *HeadComposer::composeEntryAt(char *out, std::int32_t count, std::string_view timeText,
                                   std::string_view text, bool separator, char *& textEnd) const {
    textEnd = put(composeAt(out, count, timeText), text);
    out = put(textEnd, kLineBreak);
    if (separator)
        out = put(put(out, SeparatorLine), kLineBreak);
    return out;
}

void composeHead(std::string& head, const Options& options, std::int32_t count, std::uint32_t processId,
                 std::string_view timeText) {
    // Written in place: no allocation once the buffer has grown to fit.
    head.resize(HeadComposer::maxBytes(timeText.size()));
    // Grown to the maximum first, cut to the real end after: count 7 with only Numbers on takes 34
    // bytes, then shrinks to the 3 of "7. ".
    char *const begin = head.data();
    const char *const end = HeadComposer(options, processId).composeAt(begin, count, timeText);
    head.resize(static_cast<std::size_t>(end - begin));
}

std::string composeLine(const Options& options, std::int32_t count, std::uint32_t processId,
                        std::string_view text, std::string_view timeText) {
    std::string line;
    // The terms before the text add up to maxBytes, so neither the resize in composeHead nor
    // adding the text has to reallocate.
    line.reserve(4 + 13 + timeText.size() + 1 + 16 + text.size());
    composeHead(line, options, count, processId, timeText);
    line += text;
    return line;
}

} // namespace vextrel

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

void composeHead(std::string& head, const Options& options, std::int32_t count, std::uint32_t processId,
                 std::string_view timeText) {
    // Written in place: one step per part, and no allocation once the buffer has grown to fit.
    constexpr std::size_t kDigits = 11; // "-2147483648"
    const bool lineBreaks = options[Option::ToCaption];
    const bool withTime = options[Option::InsrtTime];
    head.resize(2 * kLineBreak.size() + kDigits + kNumberEnd.size() + (withTime ? timeText.size() + 1 : 0) +
                kPidLabel.size() + kDigits + 1);
    char *const begin = head.data();
    char *out = begin;
    if (lineBreaks)
        out = put(out, kLineBreak);
    if (options[Option::Numbers]) {
        out = std::to_chars(out, out + kDigits, count).ptr;
        out = put(out, kNumberEnd);
    }
    if (withTime) {
        out = put(out, timeText);
        *out++ = ' ';
    }
    if (options[Option::ProcId]) {
        out = put(out, kPidLabel);
        out = std::to_chars(out, out + kDigits, processId).ptr;
        *out++ = ' ';
    }
    if (lineBreaks)
        out = put(out, kLineBreak);
    head.resize(static_cast<std::size_t>(out - begin));
}

std::string composeLine(const Options& options, std::int32_t count, std::uint32_t processId,
                        std::string_view text, std::string_view timeText) {
    std::string line;
    line.reserve(4 + 13 + timeText.size() + 1 + 16 + text.size());
    composeHead(line, options, count, processId, timeText);
    line += text;
    return line;
}

} // namespace vextrel

#include "engine/LineComposer.h"

#include <charconv>

namespace vextrel {

namespace {
template <typename Number> void appendNumber(std::string& out, Number value) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}
} // namespace

void composeHead(std::string& head, const Options& options, std::int32_t count, std::uint32_t processId,
                 std::string_view timeText) {
    const std::string_view lineBreak = options[Option::ToCaption] ? "\r\n" : "";
    head.clear();
    head += lineBreak;
    if (options[Option::Numbers]) {
        appendNumber(head, count);
        head += ". ";
    }
    if (options[Option::InsrtTime]) {
        head += timeText;
        head += ' ';
    }
    if (options[Option::ProcId]) {
        head += "PID: ";
        appendNumber(head, processId);
        head += ' ';
    }
    head += lineBreak;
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

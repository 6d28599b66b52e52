#include "engine/LineComposer.h"

namespace vextrel {

std::string composeLine(const Options& options, std::int32_t count, std::uint32_t processId,
                        std::string_view text, std::string_view timeText) {
    const std::string_view lineBreak = options[Option::ToCaption] ? "\r\n" : "";

    std::string line;
    line.reserve(2 * lineBreak.size() + 13 + timeText.size() + 1 + 16 + text.size());
    line += lineBreak;
    if (options[Option::Numbers]) {
        line += std::to_string(count);
        line += ". ";
    }
    if (options[Option::InsrtTime]) {
        line += timeText;
        line += ' ';
    }
    if (options[Option::ProcId]) {
        line += "PID: ";
        line += std::to_string(processId);
        line += ' ';
    }
    line += lineBreak;
    line += text;
    return line;
}

} // namespace vextrel

#include "engine/log/LineComposer.h"

#include <charconv>
#include <cstring>

namespace vextrel {

namespace {
constexpr std::string_view kPidLabel = "PID: ";
} // namespace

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
    m_first = kDigits - size;
    std::memcpy(m_digits.data() + m_first, text, size);
}

void composeHead(std::string& head, const Options& options, std::int32_t count, std::uint32_t processId,
                 std::string_view timeText) {
    // Written in place: no allocation once the buffer has grown to fit.
    head.resize(HeadComposer::maxBytes(timeText.size()));
    char *const begin = head.data();
    const char *const end = HeadComposer(options, processId).composeAt(begin, CountText(count), timeText);
    head.resize(static_cast<std::size_t>(end - begin));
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

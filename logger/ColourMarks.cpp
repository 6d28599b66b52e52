#include "logger/ColourMarks.h"

#include "engine/text/AnsiColours.h"

#include <algorithm>
#include <string>

QColor levelColour(std::uint8_t level, const QColor& background) {
    const bool dark = background.lightness() < 128;
    switch (level) {
    case 0:
        return dark ? QColor(139, 148, 158) : QColor(110, 119, 129);
    case 1:
        return {};
    case 2:
        return dark ? QColor(227, 179, 65) : QColor(154, 103, 0);
    default:
        return LogTextView::alertColor(background);
    }
}

void markSenderColours(const vextrel::LogText& text, std::size_t from, std::size_t to,
                       std::vector<LogTextView::ColourRange>& ranges) {
    constexpr std::size_t kReadBefore = 16 * 1024;
    std::vector<vextrel::SgrSpan> spans;
    for (std::size_t line = text.lineOf(from); line < text.lineCount(); ++line) {
        const std::size_t start = text.lineStart(line);
        if (start >= to)
            break;
        const std::size_t readFrom = std::max(start, from - std::min(from, kReadBefore));
        const std::size_t readTo = std::min(text.lineEnd(line), to);
        if (readTo <= readFrom)
            continue;
        const std::string bytes = text.copy(readFrom, readTo - readFrom);
        if (bytes.find('\x1b') == std::string::npos)
            continue;
        spans.clear();
        vextrel::sgrSpans(bytes, spans);
        for (const vextrel::SgrSpan& span : spans) {
            const std::size_t first = std::max(readFrom + span.first, from);
            const std::size_t last = std::min(readFrom + span.last, to);
            if (first < last)
                ranges.push_back({first, last, QColor::fromRgb(span.rgb)});
        }
    }
}

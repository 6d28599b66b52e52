/*
 * Works out which stretches of the log are drawn in which colour, from an entry's level, the
 * senders' escape sequences and the user's highlight rules. Both marking functions walk the lines
 * that touch the asked range, copy only the part of each line near it, and append ranges clipped
 * to it, leaving what the list already holds. A rule is compiled once, when it is made, and its
 * search then serves each line that is marked.
 */
#include "logger/ColourMarks.h"

#include "engine/text/AnsiColours.h"

#include <algorithm>
#include <string>

QColor levelColour(std::uint8_t level, const QColor& background) {
    // Lightness runs from 0 to 255: white at 255 gets the darker shades, black at 0 the lighter
    // ones.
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
        // The inner min keeps the unsigned subtraction from wrapping when `from` is below 16384.
        // With `from` at 100000 in a line that starts at 50000, reading begins at 83616.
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
            // Span offsets count from readFrom. With readFrom 83616 and `from` 100000, a span from
            // 16000 to 17000 lies at 99616 to 100616 and is marked from 100000 on.
            const std::size_t first = std::max(readFrom + span.first, from);
            const std::size_t last = std::min(readFrom + span.last, to);
            if (first < last)
                ranges.push_back({first, last, QColor::fromRgb(span.rgb)});
        }
    }
}

std::optional<HighlightRule> makeHighlightRule(const QString& pattern, bool matchCase, bool regex,
                                               const QColor& colour) {
    if (pattern.isEmpty() || !colour.isValid())
        return std::nullopt;
    auto search = std::make_shared<vextrel::TextSearch>();
    const QByteArray utf8 = pattern.toUtf8();
    if (!search->setPattern(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())),
                            {matchCase, regex}))
        return std::nullopt;
    // Copies of the rule share this one compiled search through the pointer.
    return HighlightRule{pattern, matchCase, regex, colour, std::move(search)};
}

std::optional<HighlightRule> highlightRuleFrom(const QString& option) {
    const qsizetype equals = option.lastIndexOf(u'=');
    // Catches a missing "=" (-1) and an empty pattern (0) alike. "a=b=red" splits at 3, into "a=b"
    // and "red".
    if (equals <= 0)
        return std::nullopt;
    // An unknown colour name gives an invalid QColor, which makeHighlightRule() refuses.
    return makeHighlightRule(option.left(equals), false, false, QColor::fromString(option.mid(equals + 1)));
}

void markHighlights(const vextrel::LogText& text, std::size_t from, std::size_t to,
                    const std::vector<HighlightRule>& rules, std::vector<LogTextView::ColourRange>& ranges) {
    if (rules.empty() || from >= to)
        return;
    // A match that reaches into [from, to) from a little way off still counts.
    constexpr std::size_t kMargin = 1024;
    for (std::size_t line = text.lineOf(from); line < text.lineCount(); ++line) {
        const std::size_t start = text.lineStart(line);
        if (start >= to)
            break;
        // With `from` at 5000 the copy can begin at 3976, so a match from 4990 to 5010 is found
        // whole and marked from 5000 to 5010.
        const std::size_t lo = std::max(start, from - std::min(from, kMargin));
        const std::size_t hi = std::min(text.lineEnd(line), to + kMargin);
        if (hi <= lo)
            continue;
        const std::string bytes = text.copy(lo, hi - lo);
        for (const HighlightRule& rule : rules) {
            const QColor ink = rule.colour.lightness() < 128 ? QColor(Qt::white) : QColor(Qt::black);
            // An empty match ends where it starts, so the next search begins at least one byte
            // further on; otherwise it would find the same place for ever.
            for (std::optional<vextrel::TextSearch::Match> match = rule.search->findIn(bytes); match;
                 match = rule.search->findIn(bytes, std::max(match->end, match->start + 1))) {
                const std::size_t first = lo + match->start;
                const std::size_t last = lo + match->end;
                // Matches come in rising order, so the rest of this rule's matches in the line lie
                // beyond the range too.
                if (first >= to)
                    break;
                if (last > from && last > first)
                    ranges.push_back({std::max(first, from), std::min(last, to), ink, rule.colour});
            }
        }
    }
}

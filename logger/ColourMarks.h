#pragma once

#include "engine/search/TextSearch.h"
#include "engine/text/LogText.h"
#include "logger/LogTextView.h"

#include <QColor>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// The colour an entry of a level is drawn in on a background: error and worse in the alert colour,
// warning in amber, debug dimmer than the text; info (and anything else) as the text is, an invalid
// colour. Each a shade that reads on a light background as on a dark one.
QColor levelColour(std::uint8_t level, const QColor& background);

// The colours that a sender's terminal colour sequences set within [from, to) of `text` (AnsiColours.h),
// as ranges for the view. A colour lasts to the end of its line; of a long line, only the bytes shortly
// before `from` are read for the colour in force there.
void markSenderColours(const vextrel::LogText& text, std::size_t from, std::size_t to,
                       std::vector<LogTextView::ColourRange>& ranges);

// A highlight rule of the user's, for the session: the matches of a pattern (as the find bar takes it)
// drawn on a colour.
struct HighlightRule {
    QString pattern;
    bool matchCase = false;
    bool regex = false;
    QColor colour;
    std::shared_ptr<const vextrel::TextSearch> search;
};

// A rule from its parts; none when the pattern is empty or does not compile or the colour is invalid.
std::optional<HighlightRule> makeHighlightRule(const QString& pattern, bool matchCase, bool regex,
                                               const QColor& colour);
// A rule from "PATTERN=COLOUR" (the command line's): plain text, any case, up to the last "=", and a
// colour by name or #RRGGBB.
std::optional<HighlightRule> highlightRuleFrom(const QString& option);

// The matches of the rules within [from, to) of `text`, each rule's after those of the rules before it,
// on the rule's colour, in black or white text, whichever reads on it.
void markHighlights(const vextrel::LogText& text, std::size_t from, std::size_t to,
                    const std::vector<HighlightRule>& rules, std::vector<LogTextView::ColourRange>& ranges);

#pragma once

#include "engine/text/LogText.h"
#include "logger/LogTextView.h"

#include <QColor>

#include <cstddef>
#include <cstdint>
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

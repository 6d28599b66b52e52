#pragma once

#include <QColor>

#include <cstdint>

// The colour an entry of a level is drawn in on a background: error and worse in the alert colour,
// warning in amber, debug dimmer than the text; info (and anything else) as the text is, an invalid
// colour. Each a shade that reads on a light background as on a dark one.
QColor levelColour(std::uint8_t level, const QColor& background);

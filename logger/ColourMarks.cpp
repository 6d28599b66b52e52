#include "logger/ColourMarks.h"

#include "logger/LogTextView.h"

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

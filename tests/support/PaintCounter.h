#pragma once

// Counts the paint events a widget gets: install it as the widget's event filter.

#include <QEvent>
#include <QObject>

namespace vextrel::test {

class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

} // namespace vextrel::test

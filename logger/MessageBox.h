#pragma once

#include <QMessageBox>
#include <QString>

#include <optional>

class QWidget;

// The one way this program asks the user a question or shows an error box. Tests queue the next answer
// and read back what would have been shown, instead of driving a nested event loop.
class MessageBox {
public:
    struct Shown {
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QString caption;
        QString text;
        QMessageBox::StandardButtons buttons;
    };

    static QMessageBox::StandardButton question(QWidget *parent, const QString& caption, const QString& text);
    static void error(QWidget *parent, const QString& caption, const QString& text);

    // Test seam: the next box is not shown; it answers `answer` at once and is remembered.
    static void setNextAnswer(QMessageBox::StandardButton answer);
    static std::optional<Shown> lastShown();
    static void resetForTest();

private:
    static QMessageBox::StandardButton show(QWidget *parent, const Shown& box);
};

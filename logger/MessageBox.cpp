/*
 * Both public calls fill a Shown record and hand it to show(), which records it before either
 * returning a queued answer or running a modal dialog. The two file-level variables are shared by
 * every caller and keep their values until used, overwritten or reset.
 */
#include "logger/MessageBox.h"

namespace {
std::optional<QMessageBox::StandardButton> g_nextAnswer;
std::optional<MessageBox::Shown> g_lastShown;
} // namespace

QMessageBox::StandardButton MessageBox::question(QWidget *parent, const QString& caption,
                                                 const QString& text) {
    return show(parent, {QMessageBox::Warning, caption, text, QMessageBox::Yes | QMessageBox::No});
}

void MessageBox::error(QWidget *parent, const QString& caption, const QString& text) {
    show(parent, {QMessageBox::Critical, caption, text, QMessageBox::Ok});
}

void MessageBox::setNextAnswer(QMessageBox::StandardButton answer) {
    g_nextAnswer = answer;
}

std::optional<MessageBox::Shown> MessageBox::lastShown() {
    return g_lastShown;
}

void MessageBox::resetForTest() {
    g_nextAnswer.reset();
    g_lastShown.reset();
}

QMessageBox::StandardButton MessageBox::show(QWidget *parent, const Shown& box) {
    g_lastShown = box;
    if (g_nextAnswer) {
        const QMessageBox::StandardButton answer = *g_nextAnswer;
        // One queued answer serves one box; the next opens a real dialog.
        g_nextAnswer.reset();
        return answer;
    }
    QMessageBox dialog(box.icon, box.caption, box.text, box.buttons, parent);
    // Otherwise Qt's automatic detection could render text containing "<b>" as markup.
    dialog.setTextFormat(Qt::PlainText);
    return static_cast<QMessageBox::StandardButton>(dialog.exec());
}

/*
 * Builds a small window that hands text to an injected send function: a fixed line during
 * construction, and the memo's content on each button click. The click also writes a line to the
 * debug output first. Both functions are set before any widget exists, because the constructor
 * ends by calling FormCreate, which already sends.
 */
#include "probe/Unit1.h"

#include "common/AppInfo.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>

#include <cstdio>
#include <utility>

TForm1 *Form1 = nullptr;

// Writes by length, so the text needs no terminating zero.
void TForm1::writeToStandardError(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

TForm1::TForm1(SendFunction send, QWidget *parent) : TForm1(std::move(send), &writeToStandardError, parent) {}

TForm1::TForm1(SendFunction send, DebugOutput debugOutput, QWidget *parent)
    : QWidget(parent), m_send(std::move(send)), m_debugOutput(std::move(debugOutput)) {
    setWindowTitle(tr("Form1"));
    setFont(formFont());
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Button));
    setPalette(pal);
    setFixedSize(442, 233);

    mm = new QPlainTextEdit(this);
    mm->setObjectName(QStringLiteral("mm"));
    mm->setGeometry(0, 8, 441, 185);
    mm->setPlainText(tr("mm"));

    Button1 = new QPushButton(tr("Button1"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(8, 200, 75, 25);
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);

    // A running Vextrel shows this line while the window is still being built.
    FormCreate();
}

void TForm1::FormCreate() {
    // Calling an empty std::function throws std::bad_function_call, so an unset one is skipped.
    if (m_send)
        m_send("TForm1.FormCreate");
}

void TForm1::Button1Click() {
    if (m_debugOutput)
        m_debugOutput("OutputDebugString!\n");
    // The view passed to m_send points into this array, so the array has to outlive the call.
    const QByteArray text = memoText().toLocal8Bit();
    if (m_send)
        m_send(std::string_view(text.constData(), static_cast<size_t>(text.size())));
}

QString TForm1::memoText() const {
    // Read block by block rather than through toPlainText(), which turns no-break spaces into spaces.
    QString text;
    for (QTextBlock block = mm->document()->begin(); block.isValid(); block = block.next()) {
        // The separator goes before each block but the first: "a" and "b" give "a", CR LF, "b",
        // with nothing at the end.
        if (block != mm->document()->begin())
            text += QLatin1String("\r\n");
        QString line = block.text();
        // A soft break (Shift+Enter) stays inside its block as U+2028, so it is turned into CR LF
        // here.
        line.replace(QChar::LineSeparator, QLatin1String("\r\n"));
        text += line;
    }
    return text;
}

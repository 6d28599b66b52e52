#pragma once

#include <QWidget>

#include <functional>
#include <string_view>

class QPlainTextEdit;
class QPushButton;

// VexProbe's window: shows a program how to use the sender. The send function and the debugger
// output are passed in so that tests can watch both without a running Vextrel.
class TForm1 : public QWidget {
    Q_OBJECT

public:
    using SendFunction = std::function<void(std::string_view text)>;
    using DebugOutput = std::function<void(std::string_view text)>;

    // Writes to standard error, this platform's debugger output.
    static void writeToStandardError(std::string_view text);

    explicit TForm1(SendFunction send, QWidget *parent = nullptr);
    TForm1(SendFunction send, DebugOutput debugOutput, QWidget *parent = nullptr);

    QPlainTextEdit *mm;
    QPushButton *Button1;

    void FormCreate();
    void Button1Click();

    // The text box as the sender gets it: its lines joined with CR LF.
    QString memoText() const;

private:
    SendFunction m_send;
    DebugOutput m_debugOutput;
};

extern TForm1 *Form1;

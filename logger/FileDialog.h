#pragma once

#include <QFileDialog>
#include <QString>

#include <optional>

class QLineEdit;

// The Save command's file dialog. Its file types only filter the files shown: choosing a type leaves the
// name field as the user left it (the toolkit's dialog would swap the name's extension for the type's
// pattern, turning "log.txt" into "log.*"); the Save command adds a type's extension itself, after the
// dialog. A name with a wildcard is refused and the dialog stays open.
class SaveFileDialog : public QFileDialog {
    Q_OBJECT

public:
    explicit SaveFileDialog(QWidget *parent = nullptr);

    void accept() override;

    // True when the name's last component holds * or ?: such a name is a pattern, not a file.
    static bool isPattern(const QString& fileName);
    // What the user is told when a name is refused for that.
    static QString patternRefusal(const QString& fileName);

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void watchFileTypeList();

    QLineEdit *m_nameField = nullptr;
    std::optional<QString> m_nameBeforeTypeChange;
};

// The one way this program runs a file dialog. Tests queue the next answer (or a cancel) and the
// dialog is not shown, so no nested event loop blocks them.
class FileDialog {
public:
    struct Answer {
        QString fileName;
        int filterIndex = 1; // counted from 1, as the dialog's file types are listed
    };

    // Runs the dialog modally; nothing when the user cancels.
    static std::optional<Answer> exec(QFileDialog *dialog);

    // Test seam: the next exec() answers this at once; an empty answer is a cancel.
    static void setNextAnswer(std::optional<Answer> answer);
    static bool wasShown();
    static void resetForTest();
};

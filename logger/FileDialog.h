#pragma once

#include <QString>

#include <optional>

class QFileDialog;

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

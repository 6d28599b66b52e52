#include "logger/FileDialog.h"

#include <QFileDialog>

namespace {
bool g_answerQueued = false;
std::optional<FileDialog::Answer> g_nextAnswer;
bool g_shown = false;
} // namespace

std::optional<FileDialog::Answer> FileDialog::exec(QFileDialog *dialog) {
    g_shown = true;
    if (g_answerQueued) {
        g_answerQueued = false;
        return std::exchange(g_nextAnswer, std::nullopt);
    }
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty())
        return std::nullopt;
    const int index = static_cast<int>(dialog->nameFilters().indexOf(dialog->selectedNameFilter()));
    return Answer{dialog->selectedFiles().constFirst(), index + 1};
}

void FileDialog::setNextAnswer(std::optional<Answer> answer) {
    g_answerQueued = true;
    g_nextAnswer = std::move(answer);
}

bool FileDialog::wasShown() {
    return g_shown;
}

void FileDialog::resetForTest() {
    g_answerQueued = false;
    g_nextAnswer.reset();
    g_shown = false;
}

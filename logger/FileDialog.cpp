#include "logger/FileDialog.h"

#include "common/AppInfo.h"
#include "logger/MessageBox.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>
#include <QFileInfo>
#include <QLineEdit>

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
    // The answer is taken as the dialog accepts it. Read back after exec(), the widget dialog may already
    // have moved on: a folder listing that finishes loading late can change its selection and name field.
    std::optional<Answer> chosen;
    const QMetaObject::Connection taken =
        QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [&chosen, dialog](const QString& file) {
            const auto index = dialog->nameFilters().indexOf(dialog->selectedNameFilter());
            chosen = Answer{file, static_cast<int>(index) + 1};
        });
    const int result = dialog->exec();
    QObject::disconnect(taken);
    if (result != QDialog::Accepted)
        return std::nullopt;
    return chosen;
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

SaveFileDialog::SaveFileDialog(QWidget *parent) : QFileDialog(parent) {
    connect(this, &QFileDialog::filterSelected, this, [this] {
        if (m_nameField && m_nameBeforeTypeChange && m_nameField->text() != *m_nameBeforeTypeChange)
            m_nameField->setText(*m_nameBeforeTypeChange);
        m_nameBeforeTypeChange.reset();
    });
}

// The dialog's own widgets exist once it is about to be shown (a platform's native dialog has none, and
// keeps names as typed anyway).
void SaveFileDialog::showEvent(QShowEvent *event) {
    watchFileTypeList();
    QFileDialog::showEvent(event);
}

void SaveFileDialog::watchFileTypeList() {
    if (m_nameField)
        return;
    auto *types = findChild<QComboBox *>(QStringLiteral("fileTypeCombo"));
    m_nameField = findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    if (!types || !m_nameField) {
        m_nameField = nullptr;
        return;
    }
    // Every way of choosing a type (a click in the list, a key or the wheel on the closed box) starts with
    // an input event to the box or its list, before the dialog rewrites the name; the name is taken then.
    types->installEventFilter(this);
    types->view()->installEventFilter(this);
    types->view()->viewport()->installEventFilter(this);
}

bool SaveFileDialog::eventFilter(QObject *watched, QEvent *event) {
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::Wheel:
        if (m_nameField)
            m_nameBeforeTypeChange = m_nameField->text();
        break;
    default:
        break;
    }
    return QFileDialog::eventFilter(watched, event);
}

bool SaveFileDialog::isPattern(const QString& fileName) {
    const QString name = QFileInfo(fileName).fileName();
    return name.contains(u'*') || name.contains(u'?');
}

void SaveFileDialog::accept() {
    const QStringList files = selectedFiles();
    if (!files.isEmpty() && isPattern(files.constFirst())) {
        MessageBox::error(this, appTitle(), patternRefusal(files.constFirst()));
        return;
    }
    QFileDialog::accept();
}

QString SaveFileDialog::patternRefusal(const QString& fileName) {
    return tr("Имя файла не может содержать знаки * и ?:\n%1").arg(QFileInfo(fileName).fileName());
}

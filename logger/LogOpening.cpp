/*
 * Reads a log file on a thread of its own and, back on the window's thread, puts it in place of
 * the document's log. open() fixes m_keptFrom, the position from which the present log survives,
 * and starts the thread; textEdited() moves that position while the read runs. The result reaches
 * takeResult() by a queued call or through waitUntilOpened(), whichever comes first. A non-null
 * m_reading marks a read whose result is not taken yet, and the late path, the progress timer and
 * the edit handler all check it.
 */
#include "logger/LogOpening.h"

#include "common/AppInfo.h"
#include "logger/FileDialog.h"
#include "logger/LogFileBinding.h"
#include "logger/MessageBox.h"
#include "logger/UserTexts.h"

#include <QAction>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QStatusBar>

#include <algorithm>
#include <utility>

// What the reading thread and the window share: the result, and how far the read has got.
struct LogOpening::Reading {
    std::string path;
    std::atomic<bool> cancel{false};
    std::atomic<std::uint64_t> total{0};
    std::atomic<std::uint64_t> done{0};
    // Not atomic: the reading thread writes it, and takeResult() looks at it only after joining
    // that thread.
    vextrel::ReadResult result;
};

LogOpening::LogOpening(vextrel::LogDocument& document, const vextrel::Intake& intake,
                       const vextrel::Options& options, LogFileBinding& logFile, QStatusBar& statusBar,
                       QAction& command, std::string initialText, QWidget *window)
    : m_document(document), m_intake(intake), m_options(options), m_logFile(logFile), m_command(command),
      m_initialText(std::move(initialText)), m_window(window), m_label(new QLabel(&statusBar)) {
    m_label->setObjectName(QStringLiteral("OpenStatus"));
    m_label->setTextFormat(Qt::PlainText);
    m_label->hide();
    statusBar.addPermanentWidget(m_label);
    m_progress.setInterval(kProgressMs);
    connect(&m_progress, &QTimer::timeout, this, &LogOpening::showProgress);
    m_document.addObserver(*this);
}

LogOpening::~LogOpening() {
    // Cancelling comes before the join, so that closing need not wait for the whole file. A result
    // call still queued goes away with this object.
    if (m_reading)
        m_reading->cancel = true;
    if (m_thread.joinable())
        m_thread.join();
    m_document.removeObserver(*this);
}

// Sizes are compared first, so a long log is copied only when it is exactly as long as the initial
// text.
bool LogOpening::holdsAnything() const {
    const vextrel::LogText& text = m_document.wholeText();
    if (!m_intake.HeldLines().empty())
        return true;
    // Empty after a Clear, or its initial line alone.
    return !text.empty() &&
           (text.size() != m_initialText.size() || text.copy(0, text.size()) != m_initialText);
}

void LogOpening::commandChosen() {
    if (!m_dialog) {
        m_dialog = new QFileDialog(m_window);
        m_dialog->setObjectName(QStringLiteral("OpenDlg"));
        m_dialog->setAcceptMode(QFileDialog::AcceptOpen);
        m_dialog->setFileMode(QFileDialog::ExistingFile);
        m_dialog->setNameFilters(
            {tr("Текстовые файлы (*.txt)"), tr("Log-файлы (*.log)"), tr("Любые файлы (*.*)")});
    }
    // The remembered filter index counts from 1: 2 selects the second filter, and an index out of
    // range falls back to the first.
    const QStringList filters = m_dialog->nameFilters();
    m_dialog->selectNameFilter(filters.value(m_dialogFilterIndex - 1, filters.constFirst()));
    const std::optional<FileDialog::Answer> answer = FileDialog::exec(m_dialog);
    if (!answer)
        return;
    m_dialogFilterIndex = answer->filterIndex;
    open(answer->fileName, true);
}

void LogOpening::open(const QString& path, bool ask) {
    if (isOpening())
        return;
    // Asked once the file is chosen, and about the log as it is then.
    if (ask && holdsAnything() &&
        MessageBox::question(m_window, overwriteCaption(), replaceLogQuestion(path)) != QMessageBox::Yes)
        return;
    m_fileName = path;
    // A message still arriving into the log goes on arriving after the opened text: it is kept whole.
    const vextrel::EntryIndex& entries = m_document.entries().entries();
    // With the last entry starting at 900 in a log of 1000 bytes, this gives 900 in the middle of
    // a message and otherwise 1000, which keeps only what comes later.
    m_keptFrom = m_intake.isMidMessage() && !m_options[vextrel::Option::Suspend] && entries.size() > 1
                     ? entries.start(entries.size() - 1)
                     : m_document.wholeText().size();
    // Shared with the thread and its queued call, so the pointers put into the options below stay
    // valid for the whole read.
    m_reading = std::make_shared<Reading>();
    m_reading->path = QFile::encodeName(path).toStdString();
    vextrel::ReadOptions options;
    options.processBase = static_cast<std::uint32_t>(m_document.entries().processes().size());
    options.cancel = &m_reading->cancel;
    options.total = &m_reading->total;
    options.done = &m_reading->done;
    m_command.setEnabled(false);
    m_thread = std::thread([this, reading = m_reading, options] {
        reading->result = vextrel::readLogFile(reading->path, options);
        QMetaObject::invokeMethod(
            this,
            [this, reading] {
                if (reading == m_reading) // not taken by waitUntilOpened() meanwhile
                    takeResult();
            },
            Qt::QueuedConnection);
    });
    m_progress.start();
    showProgress();
}

void LogOpening::waitUntilOpened() {
    if (!m_thread.joinable())
        return;
    // The call the thread queued still arrives afterwards, but no longer finds its reading in
    // m_reading and does nothing.
    m_thread.join();
    takeResult();
}

void LogOpening::takeResult() {
    if (m_thread.joinable())
        m_thread.join();
    // Emptied before the log is replaced or a message box shown: from here on edits no longer move
    // m_keptFrom.
    const std::shared_ptr<Reading> reading = std::move(m_reading);
    m_progress.stop();
    m_label->hide();
    m_command.setEnabled(true);
    vextrel::ReadResult& result = reading->result;
    switch (result.failure) {
    case vextrel::ReadResult::Failure::None:
        // The file being written has every line of the log that goes, and none of the opened text.
        m_logFile.handOver();
        m_document.replaceLog(std::move(result.log), m_keptFrom);
        m_logFile.skipToEnd();
        break;
    case vextrel::ReadResult::Failure::Open:
        MessageBox::error(m_window, appTitle(), openFailedText(m_fileName, result.error));
        break;
    case vextrel::ReadResult::Failure::Read:
        MessageBox::error(m_window, appTitle(), readFailedText(m_fileName, result.error));
        break;
    case vextrel::ReadResult::Failure::Cancelled:
        break;
    }
    // Sent for every outcome, failed and cancelled reads included.
    emit finished();
}

void LogOpening::showProgress() {
    if (!m_reading)
        return;
    const std::uint64_t total = m_reading->total.load(std::memory_order_relaxed);
    const std::uint64_t done = m_reading->done.load(std::memory_order_relaxed);
    // 50 of 200 bytes give 25; a total still at 0 shows 0 instead of dividing by it.
    const int percent = total > 0 ? static_cast<int>(std::min<std::uint64_t>(100, done * 100 / total)) : 0;
    m_label->setText(openingProgressText(m_fileName, percent));
    m_label->show();
}

// The place where what arrives during the read begins moves with the user's edits above it.
void LogOpening::textEdited() {
    if (!m_reading)
        return;
    const vextrel::LogText::Edit& edit = m_document.wholeText().lastEdit();
    // With m_keptFrom at 100, replacing 5 bytes at 10 by 8 moves it to 103. Removing 10 bytes at
    // 95 reaches across it, so it falls back to 95 and what was inserted there is kept. The first
    // test also keeps the subtraction from going below zero.
    if (edit.pos + edit.removed <= m_keptFrom)
        m_keptFrom = m_keptFrom - edit.removed + edit.inserted;
    else if (edit.pos < m_keptFrom)
        m_keptFrom = edit.pos;
}

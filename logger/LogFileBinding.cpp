#include "logger/LogFileBinding.h"

#include "common/AppInfo.h"
#include "engine/log/LogSaver.h"
#include "logger/FileDialog.h"
#include "logger/MessageBox.h"
#include "logger/UserTexts.h"

#include <QAction>
#include <QFile>
#include <QLabel>
#include <QStatusBar>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {

// A writer that ended having lost bytes says so on standard error: its status bar may be gone by then.
void sayWhatWasLost(const vextrel::LogFileWriter& writer) {
    const vextrel::LogFileStatus status = writer.status();
    if (status.lostBytes == 0)
        return;
    const QString path = QFile::decodeName(QByteArray::fromStdString(writer.settings().path));
    const QByteArray text =
        (QStringLiteral("vextrel: ") + logFileLossText(path, status) + QStringLiteral("\n")).toLocal8Bit();
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stderr);
}

} // namespace

LogFileBinding::LogFileBinding(vextrel::LogDocument& document, QStatusBar& statusBar, QAction& command,
                               QObject *parent)
    : QObject(parent), m_document(document), m_command(command), m_label(new QLabel(&statusBar)) {
    m_label->setObjectName(QStringLiteral("LogFileStatus"));
    m_label->setTextFormat(Qt::PlainText);
    m_label->hide();
    // Beside what the status bar says of the socket and the listeners, never in its place.
    statusBar.addPermanentWidget(m_label);
    m_handOver.setSingleShot(true);
    m_handOver.setInterval(kHandOverMs);
    connect(&m_handOver, &QTimer::timeout, this, &LogFileBinding::handOver);
    m_status.setInterval(kStatusMs);
    connect(&m_status, &QTimer::timeout, this, [this] {
        dropFinished();
        if (m_writer)
            m_writer->collect();
        showStatus();
    });
}

LogFileBinding::~LogFileBinding() {
    stop();
    for (std::unique_ptr<vextrel::LogFileWriter>& writer : m_ending) {
        writer->waitUntilFinished();
        sayWhatWasLost(*writer);
        writer.reset();
    }
}

void LogFileBinding::setRotation(std::uint64_t rotateBytes, unsigned keep) {
    m_rotateBytes = rotateBytes;
    m_keep = keep;
}

int LogFileBinding::start(const QString& path, std::size_t from) {
    stop();
    int error = 0;
    m_writer =
        vextrel::LogFileWriter::open({QFile::encodeName(path).toStdString(), m_rotateBytes, m_keep}, error);
    if (!m_writer)
        return error;
    m_fileName = path;
    m_recorder = std::make_unique<vextrel::LogFileRecorder>(m_document, *m_writer, from, [this] {
        if (!m_handOver.isActive())
            m_handOver.start();
    });
    if (from < m_document.wholeText().size())
        m_handOver.start();
    m_command.setChecked(true);
    m_status.start();
    showStatus();
    return 0;
}

void LogFileBinding::stop() {
    if (!m_writer)
        return;
    handOver();
    m_recorder.reset();
    m_handOver.stop();
    m_writer->finish();
    m_ending.push_back(std::move(m_writer));
    m_command.setChecked(false);
    showStatus();
}

void LogFileBinding::commandChosen(QWidget *window) {
    if (!m_command.isChecked()) {
        stop();
        return;
    }
    // Checked again until writing has begun.
    m_command.setChecked(isWriting());
    if (!m_dialog) {
        auto *dialog = new SaveFileDialog(window);
        dialog->setObjectName(QStringLiteral("LogFileDlg"));
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        // The file is appended to, never replaced: there is nothing to ask before.
        dialog->setOption(QFileDialog::DontConfirmOverwrite);
        dialog->setNameFilters(
            {tr("Текстовые файлы (*.txt)"), tr("Log-файлы (*.log)"), tr("Любые файлы (*.*)")});
        m_dialog = dialog;
    }
    const QStringList filters = m_dialog->nameFilters();
    m_dialog->selectNameFilter(filters.value(m_dialogFilterIndex - 1, filters.constFirst()));
    m_dialog->selectFile(m_dialogFileName);
    const std::optional<FileDialog::Answer> answer = FileDialog::exec(m_dialog);
    if (!answer)
        return;
    if (SaveFileDialog::isPattern(answer->fileName)) {
        MessageBox::error(window, appTitle(), SaveFileDialog::patternRefusal(answer->fileName));
        return;
    }
    m_dialogFilterIndex = answer->filterIndex;
    const std::string path =
        vextrel::withDefaultExtension(QFile::encodeName(answer->fileName).toStdString(), m_dialogFilterIndex);
    m_dialogFileName = QFile::decodeName(QByteArray::fromStdString(path));
    // What comes from now on: the log as it is can be saved, and a file written before by this command
    // already holds it.
    if (const int error = start(m_dialogFileName, m_document.wholeText().size()))
        MessageBox::error(window, appTitle(), logFileStartFailedText(m_dialogFileName, error));
}

void LogFileBinding::handOver() {
    if (m_recorder)
        m_recorder->handOver();
}

void LogFileBinding::skipToEnd() {
    if (m_recorder)
        m_recorder->skipToEnd();
}

vextrel::LogFileStatus LogFileBinding::status() const {
    if (m_writer)
        return m_writer->status();
    return m_ending.empty() ? vextrel::LogFileStatus{} : m_ending.back()->status();
}

void LogFileBinding::waitUntilWritten() {
    handOver();
    if (m_writer)
        m_writer->waitUntilWritten();
    for (const std::unique_ptr<vextrel::LogFileWriter>& writer : m_ending)
        writer->waitUntilFinished();
}

void LogFileBinding::showStatus() {
    if (!m_writer) {
        m_label->hide();
        m_label->clear();
        if (m_ending.empty())
            m_status.stop();
        return;
    }
    m_label->setText(logFileStatusText(m_fileName, m_writer->status()));
    m_label->show();
}

// A stopped writer that is done is dropped here, with the snapshots it held, on the thread that owns
// the log. One that lost bytes says so on standard error as it goes.
void LogFileBinding::dropFinished() {
    const auto done = std::stable_partition(m_ending.begin(), m_ending.end(),
                                            [](const auto& writer) { return !writer->finished(); });
    for (auto it = done; it != m_ending.end(); ++it)
        sayWhatWasLost(**it);
    m_ending.erase(done, m_ending.end());
}

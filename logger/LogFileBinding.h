#pragma once

#include "engine/log/LogDocument.h"
#include "engine/log/LogFileRecorder.h"
#include "engine/log/LogFileWriter.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class QAction;
class QFileDialog;
class QLabel;
class QStatusBar;
class QWidget;

// Writes the log to a file as it grows (Файл → Записывать в файл…, --log-file) and says in the status
// bar what goes where, and how the disk keeps up. The file is appended to; the command's check mark shows
// whether a file is being written, and choosing it again stops. The writing runs on the writer's thread:
// nothing here waits for the disk but the end of the program, which waits for the last bytes to be
// written and synced.
class LogFileBinding : public QObject {
    Q_OBJECT

public:
    // How soon what arrived is handed to the writer: the writer writes it within its own gather time
    // after that.
    static constexpr int kHandOverMs = 50;
    static constexpr int kStatusMs = 1000;

    LogFileBinding(vextrel::LogDocument& document, QStatusBar& statusBar, QAction& command,
                   QObject *parent = nullptr);
    // Hands over what is left and waits until it is written, synced and the file closed. What could not
    // be written is said on standard error.
    ~LogFileBinding() override;

    // Rotation of every file written from now on (--log-rotate, --log-keep).
    void setRotation(std::uint64_t rotateBytes, unsigned keep);
    // Starts writing to `path`, from byte `from` of the whole log on (0: the log as it is; its size: what
    // comes next). 0, or the errno when the file cannot be opened. A file being written is ended first.
    int start(const QString& path, std::size_t from);
    // Ends writing: what was handed over still goes into the file, without the window waiting for it.
    void stop();
    bool isWriting() const { return m_writer != nullptr; }
    QString fileName() const { return m_fileName; }

    // The command, after its check mark flipped: checked, it asks for a file (a save dialog like Save's)
    // and starts writing what comes from now on; unchecked, it stops.
    void commandChosen(QWidget *window);

    // Hands over what the log took since the last time: before the log is emptied or replaced.
    void handOver();
    // After the log was replaced by an opened file: that text is not written, what follows it is.
    void skipToEnd();

    QLabel *statusLabel() const { return m_label; }
    // The writer's figures, for tests.
    vextrel::LogFileStatus status() const;
    // Waits until what was handed over is written; for tests.
    void waitUntilWritten();

private:
    void showStatus();
    void dropFinished();

    vextrel::LogDocument& m_document;
    QAction& m_command;
    QLabel *m_label;
    QFileDialog *m_dialog = nullptr; // made on first use, as Save's
    QString m_dialogFileName;
    int m_dialogFilterIndex = 1;
    std::uint64_t m_rotateBytes = 0;
    unsigned m_keep = vextrel::LogFileSettings::kDefaultKeep;
    QString m_fileName;
    std::unique_ptr<vextrel::LogFileWriter> m_writer;
    std::unique_ptr<vextrel::LogFileRecorder> m_recorder;
    // Writers that were stopped and still write what they were handed.
    std::vector<std::unique_ptr<vextrel::LogFileWriter>> m_ending;
    QTimer m_handOver;
    QTimer m_status;
};

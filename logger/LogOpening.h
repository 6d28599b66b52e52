#pragma once

#include "engine/log/Intake.h"
#include "engine/log/LogDocument.h"
#include "engine/log/LogFileReader.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

class LogFileBinding;
class QAction;
class QFileDialog;
class QLabel;
class QStatusBar;
class QWidget;

// Opens a saved log (Файл → Открыть…, `vextrel FILE`): the file's text becomes the log, byte for byte,
// and its lines in the saved format become entries of their senders again. The file is read on threads of
// its own while the window goes on receiving and drawing, the status bar saying how far it has got; then
// the log is replaced in one step, and the messages that arrived meanwhile follow the opened text. A log
// that holds anything beyond its initial line is replaced only after asking.
class LogOpening : public QObject, private vextrel::LogDocument::Observer {
    Q_OBJECT

public:
    static constexpr int kProgressMs = 100;

    // `initialText` is what the log holds when nothing has happened to it yet.
    LogOpening(vextrel::LogDocument& document, const vextrel::Intake& intake, const vextrel::Options& options,
               LogFileBinding& logFile, QStatusBar& statusBar, QAction& command, std::string initialText,
               QWidget *window);
    // Cancels a read in progress and waits for its threads.
    ~LogOpening() override;

    // The command: asks for a file (and, when the log holds anything, whether to replace it), then opens.
    void commandChosen();
    // Opens `path` (the command line's file). `ask`: whether a log that holds anything is replaced only
    // after asking.
    void open(const QString& path, bool ask);
    bool isOpening() const { return m_thread.joinable(); }
    // Waits for the read in progress and takes its result in, as the event loop would; for tests.
    void waitUntilOpened();

signals:
    // The log is the file's now, or opening it failed (and said so).
    void finished();

private:
    struct Reading;

    // Whether the log holds anything the user would lose: more than its initial line, or held lines.
    bool holdsAnything() const;
    void takeResult();
    void showProgress();

    void textEdited() override;
    void textCleared() override { m_keptFrom = 0; }

    vextrel::LogDocument& m_document;
    const vextrel::Intake& m_intake;
    const vextrel::Options& m_options;
    LogFileBinding& m_logFile;
    QAction& m_command;
    const std::string m_initialText;
    QWidget *m_window;
    QLabel *m_label;
    QFileDialog *m_dialog = nullptr; // made on first use
    int m_dialogFilterIndex = 1;
    QString m_fileName;
    // Where in the log what arrives during the read begins; it stays after the opened text.
    std::size_t m_keptFrom = 0;
    std::shared_ptr<Reading> m_reading;
    std::thread m_thread;
    QTimer m_progress;
};

#pragma once

#include "engine/memory/LogMemory.h"

#include <QString>

namespace vextrel {
struct LogFileStatus;
} // namespace vextrel

namespace vextrel::syslog {
struct AddressProblem;
struct ListenOutcome;
} // namespace vextrel::syslog

// The words the window shows for what the engine reports as values: the engine returns codes and names,
// and every sentence a user reads is made here, through the translator.

// The Save command's question before it replaces a file, and the question's caption.
QString overwriteCaption();
QString overwriteQuestion(const QString& fileName);

// The error box's text for a failed system call: "System Error.  Code: <code>." CR LF and the system's
// message for the code, or "A call to an OS function failed" when the call gave no code.
QString systemErrorText(int code);

// Why an address or network the user gave (`value`, quoted in the text) was refused.
QString addressProblemText(const QString& value, const vextrel::syslog::AddressProblem& problem);
// What starting a syslog listener came to: "Приём syslog на udp 127.0.0.1:5514", or what failed
// and why.
QString listenOutcomeText(const vextrel::syslog::ListenOutcome& outcome);

// The status bar while the log is written to a file: where, and how the disk keeps up (a write that
// fails and why, the bytes waiting when it is slow, what could not be written).
QString logFileStatusText(const QString& fileName, const vextrel::LogFileStatus& status);
// What could not be written to a file, for standard error once writing has ended.
QString logFileLossText(const QString& fileName, const vextrel::LogFileStatus& status);
// The error box when writing to a file cannot begin: what failed, on what, and the system's words.
QString logFileStartFailedText(const QString& fileName, int code);

// Opening a log: the question before a log that holds anything is replaced (with overwriteCaption()),
// the error boxes when the file cannot be opened or read (what failed, on what, and the system's words),
// and the status bar while it is read.
QString replaceLogQuestion(const QString& fileName);
QString openFailedText(const QString& fileName, int code);
QString readFailedText(const QString& fileName, int code);
QString openingProgressText(const QString& fileName, int percent);

// The status bar once the disk under the log's spool is full (or the spool cannot be made): where and
// why, and how many messages and bytes the log did not keep. Empty while nothing was dropped.
QString spoolStatusText(const vextrel::LogMemory::Status& status);

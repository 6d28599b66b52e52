#pragma once

#include <QString>

// The words the window shows for what the engine reports as values: the engine returns codes and names,
// and every sentence a user reads is made here, through the translator.

// The Save command's question before it replaces a file, and the question's caption.
QString overwriteCaption();
QString overwriteQuestion(const QString& fileName);

// The error box's text for a failed system call: "System Error.  Code: <code>." CR LF and the system's
// message for the code, or "A call to an OS function failed" when the call gave no code.
QString systemErrorText(int code);

#include "logger/UserTexts.h"

#include <QCoreApplication>

#include <cstring>

namespace {

// strerror_r comes in two shapes (XSI returns int, GNU returns the text); these pick the text out of either.
[[maybe_unused]] const char *errorMessage(int result, const char *buffer) {
    return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char *errorMessage(const char *result, const char *) {
    return result;
}

} // namespace

// Translators find these texts with the main window's own (context "TVextrel").

QString overwriteCaption() {
    return QCoreApplication::translate("TVextrel", "Vextrel Внимание:");
}

QString overwriteQuestion(const QString& fileName) {
    // A line feed alone between the two sentences, as the box has always shown them.
    return QCoreApplication::translate("TVextrel", "%1 уже существует.\nЗаменить файл?").arg(fileName);
}

QString systemErrorText(int code) {
    if (code == 0)
        return QCoreApplication::translate("TVextrel", "A call to an OS function failed");
    // The system's message is already in the user's language (LC_MESSAGES), so it is not translated again.
    char buffer[256] = {};
    return QCoreApplication::translate("TVextrel", "System Error.  Code: %1.").arg(code) +
           QStringLiteral("\r\n") +
           QString::fromLocal8Bit(errorMessage(strerror_r(code, buffer, sizeof buffer), buffer));
}

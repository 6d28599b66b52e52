/*
 * Turns the engine's values, such as error codes, refused addresses, listener outcomes and loss
 * counters, into sentences for the user. Each text is looked up by its source string in the
 * "TVextrel" context, then filled in with names, numbers or the system's own message. System
 * messages come from strerror_r by way of errorMessage, either inside a status line or, through
 * systemErrorText, as the closing part of an error box. The functions keep no state between calls,
 * so a text shows just what its arguments held.
 */
#include "logger/UserTexts.h"

#include "engine/log/LogFileWriter.h"
#include "engine/syslog/SyslogAddress.h"
#include "engine/syslog/SyslogReceiver.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstring>

namespace {

// strerror_r comes in two shapes (XSI returns int, GNU returns the text); these pick the text out of either.
[[maybe_unused]] const char *errorMessage(int result, const char *buffer) {
    // The XSI form fills buffer and returns 0. After any other result the buffer may hold nothing
    // usable, so a fixed text stands in.
    return result == 0 ? buffer : "Unknown error";
}
// The GNU form may return a constant string and leave buffer untouched, so its result is what
// counts. The return type of strerror_r picks the overload at compile time, which leaves the other
// one unused.
[[maybe_unused]] const char *errorMessage(const char *result, const char *) {
    return result;
}

QString systemMessage(int code) {
    char buffer[256] = {};
    return QString::fromLocal8Bit(errorMessage(strerror_r(code, buffer, sizeof buffer), buffer));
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
    // Code 0 is not an error, and strerror_r would describe it as success.
    if (code == 0)
        return QCoreApplication::translate("TVextrel", "A call to an OS function failed");
    // The system's message is already in the user's language (LC_MESSAGES), so it is not translated again.
    char buffer[256] = {};
    return QCoreApplication::translate("TVextrel", "System Error.  Code: %1.").arg(code) +
           QStringLiteral("\r\n") +
           QString::fromLocal8Bit(errorMessage(strerror_r(code, buffer, sizeof buffer), buffer));
}

QString addressProblemText(const QString& value, const vextrel::syslog::AddressProblem& problem) {
    using vextrel::syslog::AddressError;
    const QString quoted = QStringLiteral("«") + value + QStringLiteral("»");
    const QString host = QString::fromStdString(problem.host);
    // There is no default label, so that -Wswitch can report an AddressError added without a text.
    switch (problem.error) {
    case AddressError::None:
        break;
    case AddressError::BracketsWithoutPort:
        return QCoreApplication::translate("TVextrel", "%1 — не [IPv6-АДРЕС]:ПОРТ").arg(quoted);
    case AddressError::NotIpv6:
        return QCoreApplication::translate("TVextrel", "%1: «%2» — не адрес IPv6").arg(quoted, host);
    case AddressError::Ipv6WithoutBrackets:
        return QCoreApplication::translate("TVextrel",
                                           "%1: адрес IPv6 пишется в квадратных скобках, например [::1]:5514")
            .arg(quoted);
    case AddressError::NotIpv4:
        return QCoreApplication::translate("TVextrel", "%1: «%2» — не числовой адрес IPv4").arg(quoted, host);
    case AddressError::BadPort:
        return QCoreApplication::translate("TVextrel", "%1: порт — число от 0 до 65535").arg(quoted);
    case AddressError::NotANetwork:
        return QCoreApplication::translate("TVextrel", "%1 — не сеть IPv4 или IPv6 (АДРЕС или АДРЕС/ПРЕФИКС)")
            .arg(quoted);
    case AddressError::BadPrefix:
        return QCoreApplication::translate("TVextrel", "%1: длина префикса — число от 0 до %2")
            .arg(quoted, QString::number(problem.maxPrefix)); // one pass: the value may hold "%2"
    }
    // Reached for None, and for a value outside the enumeration: the caller gets an empty string.
    return {};
}

QString listenOutcomeText(const vextrel::syslog::ListenOutcome& outcome) {
    const QString where = QString::fromStdString(outcome.endpoint.text());
    if (outcome.listening)
        return QCoreApplication::translate("TVextrel", "Приём syslog на %1").arg(where);
    char buffer[256] = {};
    const QString reason =
        QString::fromLocal8Bit(errorMessage(strerror_r(outcome.error, buffer, sizeof buffer), buffer));
    QString text =
        QCoreApplication::translate("TVextrel", "Не удаётся принимать syslog на %1: %2").arg(where, reason);
    // The hint needs both conditions: EACCES on port 514 gets it, while EACCES on 5514, or a port
    // 514 that is already in use (EADDRINUSE), shows the system's reason alone.
    if (outcome.error == EACCES && outcome.endpoint.port < 1024)
        text += QCoreApplication::translate("TVextrel",
                                            " (для портов ниже 1024 нужны права; возьмите порт выше 1023)");
    return text;
}

// Builds the line in order: file, state, losses. Each piece is filled in before it is joined on,
// so a "%1" inside the file name is not taken for a place to fill.
QString logFileStatusText(const QString& fileName, const vextrel::LogFileStatus& status) {
    QString text = QCoreApplication::translate("TVextrel", "Запись в файл %1").arg(fileName);
    // A write error takes precedence: the size of the queue is then left out.
    if (status.error != 0) {
        text +=
            QCoreApplication::translate("TVextrel", ": ошибка записи: %1").arg(systemMessage(status.error));
    } else if (status.behind()) {
        constexpr double kMiB = 1024.0 * 1024.0;
        // No decimals are shown: 5400000 queued bytes are 5.15 MiB and read as 5, and less than
        // half a MiB reads as 0.
        text += QCoreApplication::translate("TVextrel", ": диск не успевает, в очереди %1 МБ")
                    .arg(static_cast<double>(status.queuedBytes) / kMiB, 0, 'f', 0);
    }
    // Checked apart from the branches above, so losses also show when there is no error and the
    // disk keeps up.
    if (status.lostBytes > 0)
        text += QCoreApplication::translate("TVextrel", "; не записано строк: %1 (%2 байт)")
                    .arg(QString::number(status.lostLines), QString::number(status.lostBytes));
    return text;
}

QString spoolStatusText(const vextrel::LogMemory::Status& status) {
    if (status.droppedMessages == 0 && status.droppedBytes == 0)
        return {};
    // The folder is a byte string in the file system's encoding, passed with its length and
    // decoded like the system's messages.
    const QString folder =
        QString::fromLocal8Bit(status.spoolFolder.data(), static_cast<qsizetype>(status.spoolFolder.size()));
    // A spoolError still set gives the present tense with the folder and the reason. Once it is 0
    // but the counters are not, the text turns to the past tense, and the counts follow in both
    // cases.
    QString text =
        status.spoolError != 0
            ? QCoreApplication::translate("TVextrel", "Журналу не хватает места на диске (%1: %2)")
                  .arg(folder, systemMessage(status.spoolError))
            : QCoreApplication::translate("TVextrel", "Журналу не хватало места на диске (%1)").arg(folder);
    text += QCoreApplication::translate("TVextrel", ": не сохранено сообщений: %1 (%2 байт)")
                .arg(QString::number(status.droppedMessages), QString::number(status.droppedBytes));
    return text;
}

// Reports the counters as they are, zeros included, so deciding whether there is a loss to report
// is left to the caller.
QString logFileLossText(const QString& fileName, const vextrel::LogFileStatus& status) {
    return QCoreApplication::translate("TVextrel", "%1: не записано строк: %2 (%3 байт)")
        .arg(fileName, QString::number(status.lostLines), QString::number(status.lostBytes));
}

// The system's part comes from systemErrorText, so a code of 0 ends in its general sentence
// instead of a code and message.
QString logFileStartFailedText(const QString& fileName, int code) {
    return QCoreApplication::translate("TVextrel", "Не удалось начать запись в файл %1.").arg(fileName) +
           QStringLiteral("\r\n") + systemErrorText(code);
}

QString replaceLogQuestion(const QString& fileName) {
    return QCoreApplication::translate("TVextrel",
                                       "В журнале уже есть строки.\nЗаменить журнал содержимым файла %1?")
        .arg(fileName);
}

QString openFailedText(const QString& fileName, int code) {
    return QCoreApplication::translate("TVextrel", "Не удалось открыть файл %1.").arg(fileName) +
           QStringLiteral("\r\n") + systemErrorText(code);
}

QString readFailedText(const QString& fileName, int code) {
    return QCoreApplication::translate("TVextrel", "Не удалось прочитать файл %1.").arg(fileName) +
           QStringLiteral("\r\n") + systemErrorText(code);
}

QString openingProgressText(const QString& fileName, int percent) {
    // The last percent sign has no digit after it, so arg leaves it in place: 40 gives "40 %".
    return QCoreApplication::translate("TVextrel", "Открывается %1: %2 %")
        .arg(fileName, QString::number(percent));
}

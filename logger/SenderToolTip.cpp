#include "logger/SenderToolTip.h"

#include "logger/LogTextView.h"

#include "engine/log/EntryLog.h"
#include "engine/syslog/SyslogMessage.h"

#include <QPointer>

#include <optional>
#include <string>
#include <string_view>

SenderToolTip::SenderToolTip(LogTextView *view, const vextrel::EntryLog& log)
    : QObject(view), m_view(view), m_log(log) {
    setObjectName(QStringLiteral("SenderToolTip"));
    // Whenever this goes (with the view, or before it), the view stops asking it.
    m_view->setToolTipProvider([self = QPointer<SenderToolTip>(this)](std::size_t pos) {
        return self ? self->text(pos) : QString();
    });
}

QString SenderToolTip::text(std::size_t pos) const {
    const vextrel::ProcessInfo *info = m_log.processInfoAt(pos);
    if (!info)
        return {};
    // Only over the process id of the line, as the line shows it.
    const vextrel::LogText& text = m_view->logText();
    const std::size_t line = text.lineOf(pos);
    const std::size_t start = text.lineStart(line);
    const std::string content = text.line(line);
    const std::string token = "PID: " + std::to_string(info->pid);
    bool over = false;
    for (std::size_t at = content.find(token); at != std::string::npos && !over;
         at = content.find(token, at + 1)) {
        const std::size_t end = at + token.size();
        const bool whole = end == content.size() || content[end] < '0' || content[end] > '9';
        over = whole && pos >= start + at && pos < start + end;
    }
    if (!over)
        return {};
    if (info->remote) {
        // A syslog sender: what the message said of itself, nothing from this machine's /proc.
        const vextrel::EntryIndex& entries = m_log.entries();
        const std::size_t entry = m_log.entryAtDisplay(pos);
        const std::optional<std::uint8_t> severity = entries.severity(entry);
        const std::string_view level = severity ? vextrel::syslog::severityName(*severity) : "";
        const std::string_view structured = entries.structuredData(entry);
        QString tip = tr("Процесс %1 (syslog), важность: %2")
                          .arg(info->pid)
                          .arg(QString::fromLatin1(level.data(), static_cast<qsizetype>(level.size())));
        if (!structured.empty())
            tip += QLatin1Char('\n') +
                   QString::fromUtf8(structured.data(), static_cast<qsizetype>(structured.size()));
        return tip;
    }
    if (!info->known)
        return tr("Процесс %1: сведений о нём нет").arg(info->pid);
    // One pass: a program's name or arguments may hold "%3".
    return tr("Процесс %1: %2\n%3")
        .arg(QString::number(info->pid),
             QString::fromUtf8(info->program.data(), static_cast<qsizetype>(info->program.size())),
             QString::fromUtf8(info->commandLine.data(), static_cast<qsizetype>(info->commandLine.size())));
}

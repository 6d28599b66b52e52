#include "logger/SenderToolTip.h"

#include "logger/LogTextView.h"

#include "engine/log/EntryLog.h"
#include "engine/syslog/SyslogMessage.h"

#include <QDateTime>
#include <QPointer>
#include <QStringList>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr QChar kEllipsis(0x2026);

// A character that is not text: a control character (a line break would make a line of its own, an
// escape does who knows what), or one that reorders what follows it.
bool isLayout(QChar c) {
    switch (c.direction()) {
    case QChar::DirLRE:
    case QChar::DirRLE:
    case QChar::DirLRO:
    case QChar::DirRLO:
    case QChar::DirPDF:
    case QChar::DirLRI:
    case QChar::DirRLI:
    case QChar::DirFSI:
    case QChar::DirPDI:
        return true;
    default:
        return c.category() == QChar::Other_Control;
    }
}

} // namespace

SenderToolTip::SenderToolTip(LogTextView *view, const vextrel::EntryLog& log)
    : QObject(view), m_view(view), m_log(log) {
    setObjectName(QStringLiteral("SenderToolTip"));
    // Whenever this goes (with the view, or before it), the view stops asking it.
    m_view->setToolTipProvider([self = QPointer<SenderToolTip>(this)](std::size_t pos) {
        return self ? self->text(pos) : QString();
    });
}

QString SenderToolTip::shown(std::string_view bytes, bool cut) {
    // No character takes more than 4 bytes: what is decoded past that would be dropped.
    const std::size_t decoded = std::min(bytes.size(), static_cast<std::size_t>(kShownChars) * 4 + 4);
    QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(decoded));
    if (text.size() > kShownChars) {
        // Not between the halves of a surrogate pair.
        text.truncate(text.at(kShownChars - 1).isHighSurrogate() ? kShownChars - 1 : kShownChars);
        cut = true;
    }
    for (QChar& c : text)
        if (c == QLatin1Char('\t'))
            c = QLatin1Char(' ');
        else if (isLayout(c))
            c = QChar::ReplacementCharacter;
    if (cut)
        text += kEllipsis;
    return text;
}

QString SenderToolTip::toolTipText(const QString& plain) {
    QStringList lines;
    for (const QString& line : plain.split(QLatin1Char('\n'))) {
        qsizetype at = 0;
        // The "…" that ends a cut text stays on the line it ends.
        const qsizetype room = line.endsWith(kEllipsis) ? kLineChars + 1 : kLineChars;
        while (line.size() - at > room) {
            qsizetype end = at + kLineChars;
            if (line.at(end - 1).isHighSurrogate())
                --end;
            // After the last space of the piece, when that leaves it at least half full.
            const qsizetype space = line.lastIndexOf(QLatin1Char(' '), end - 1);
            if (space >= at + kLineChars / 2)
                end = space + 1;
            lines << line.mid(at, end - at);
            at = end;
        }
        lines << line.mid(at);
    }
    // QToolTip takes a text for rich text when its first line looks like markup (a program named "<b>x"
    // would be), so it is always given rich text, in which every character of the text is escaped.
    return QStringLiteral("<p style='white-space:pre'>") +
           lines.join(QLatin1Char('\n')).toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")) +
           QStringLiteral("</p>");
}

QString SenderToolTip::text(std::size_t pos) const {
    const vextrel::ProcessInfo *info = m_log.processInfoAt(pos);
    if (!info)
        return {};
    // Only over the process id of the line, as the line shows it. The token is at most 15 bytes long,
    // so a few bytes either side of pos tell, however long the line.
    const vextrel::LogText& text = m_view->logText();
    const std::size_t line = text.lineOf(pos);
    const std::size_t lo = std::max(text.lineStart(line), pos >= 15 ? pos - 15 : 0);
    const std::size_t lineEnd = text.lineEnd(line);
    const std::size_t hi = std::min(lineEnd, pos + 16);
    const std::string around = hi > lo ? text.copy(lo, hi - lo) : std::string();
    const std::string token = "PID: " + std::to_string(info->pid);
    bool over = false;
    for (std::size_t at = around.find(token); at != std::string::npos && !over;
         at = around.find(token, at + 1)) {
        const std::size_t end = at + token.size();
        const bool whole =
            lo + end == lineEnd || (end < around.size() && (around[end] < '0' || around[end] > '9'));
        over = whole && pos >= lo + at && pos < lo + end;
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
            tip += QLatin1Char('\n') + shown(structured);
        return toolTipText(tip);
    }
    QString tip;
    if (!info->known) {
        tip = tr("Процесс %1: сведений о нём нет").arg(info->pid);
    } else {
        // One pass: a program's name or arguments may hold "%3".
        tip = tr("Процесс %1: %2\n%3")
                  .arg(QString::number(info->pid), shown(info->program),
                       shown(info->commandLine, info->commandLineCut));
        if (!info->unit.empty())
            tip += u'\n' + tr("Служба: %1").arg(shown(info->unit));
    }
    return toolTipText(tip + messageLines(pos));
}

QString SenderToolTip::levelName(std::uint8_t level) {
    switch (level) {
    case 0:
        return tr("отладка");
    case 1:
        return tr("сведения");
    case 2:
        return tr("предупреждение");
    case 3:
        return tr("ошибка");
    default:
        return tr("авария");
    }
}

// What the message itself carried: its level, the sender's time, its place in the source and its thread,
// each on a line of its own after the sender's.
QString SenderToolTip::messageLines(std::size_t pos) const {
    QString lines;
    if (const std::optional<std::uint8_t> level = m_log.levelAt(pos))
        lines += u'\n' + tr("Уровень: %1").arg(levelName(*level));
    const std::optional<vextrel::EntryIndex::Details> details = m_log.detailsAt(pos);
    if (!details)
        return lines;
    if (details->time) {
        const auto ns = static_cast<qint64>(*details->time);
        const QDateTime at = QDateTime::fromMSecsSinceEpoch(ns / 1000000);
        const QString micros = QStringLiteral("%1").arg((ns / 1000) % 1000000, 6, 10, QLatin1Char('0'));
        lines +=
            u'\n' +
            tr("Время отправителя: %1").arg(at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.")) + micros);
    }
    if (!details->file.empty()) {
        QString place = shown(details->file);
        if (details->line > 0)
            place += u':' + QString::number(details->line);
        lines += u'\n' + tr("Место: %1").arg(place);
    }
    if (!details->function.empty())
        lines += u'\n' + tr("Функция: %1").arg(shown(details->function));
    if (!details->category.empty())
        lines += u'\n' + tr("Категория: %1").arg(shown(details->category));
    if (details->threadId || !details->threadName.empty()) {
        QString thread = shown(details->threadName);
        if (details->threadId)
            thread += (thread.isEmpty() ? QString() : QStringLiteral(" ")) + u'(' +
                      QString::number(*details->threadId) + u')';
        lines += u'\n' + tr("Поток: %1").arg(thread);
    }
    return lines;
}

#pragma once

#include <QObject>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <string_view>

class LogTextView;

namespace vextrel {
class EntryLog;
}

// The tooltip over a line's "PID: N": who sent the line, as it was read when the message came (the
// process may have exited since), or what a syslog message said of its sender. A child of the view,
// which shows it while both live; the log outlives the view.
//
// What other programs wrote (names, arguments, structured data) is shown as plain text, its first
// kShownChars characters at most, in lines of kLineChars: a command line can be a megabyte long, and
// one line that long took seconds to lay out.
class SenderToolTip : public QObject {
    Q_OBJECT

public:
    SenderToolTip(LogTextView *view, const vextrel::EntryLog& log);

    static constexpr qsizetype kShownChars = 400;
    static constexpr qsizetype kLineChars = 80;

    // The tooltip for a position of the view's text, as rich text; empty when it is not over a
    // process id.
    QString text(std::size_t pos) const;

    // Text of another program as the tooltip shows it: its first kShownChars characters, ending in "…"
    // when there was more (or when `cut` says the bytes were cut already), without control characters.
    static QString shown(std::string_view bytes, bool cut = false);
    // The tooltip for a plain text: its lines broken at kLineChars, every character escaped.
    static QString toolTipText(const QString& plain);

    // A level's name as the tooltip says it (0 debug ... 4 fatal).
    static QString levelName(std::uint8_t level);

private:
    QString messageLines(std::size_t pos) const;

    LogTextView *m_view;
    const vextrel::EntryLog& m_log;
};

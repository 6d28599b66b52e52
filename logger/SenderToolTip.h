#pragma once

#include <QObject>
#include <QString>

#include <cstddef>

class LogTextView;

namespace vextrel {
class EntryLog;
}

// The tooltip over a line's "PID: N": who sent the line, as it was read when the message came (the
// process may have exited since), or what a syslog message said of its sender. A child of the view,
// which shows it while both live; the log outlives the view.
class SenderToolTip : public QObject {
    Q_OBJECT

public:
    SenderToolTip(LogTextView *view, const vextrel::EntryLog& log);

    // The tooltip for a position of the view's text; empty when it is not over a process id.
    QString text(std::size_t pos) const;

private:
    LogTextView *m_view;
    const vextrel::EntryLog& m_log;
};

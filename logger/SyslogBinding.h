#pragma once

#include "engine/SyslogReceiver.h"

#include <QObject>

#include <unordered_map>
#include <vector>

class QSocketNotifier;
class QTimer;

// Runs the syslog listeners inside Qt's event loop, as ReceiverBinding does for the local socket: a socket
// notifier per descriptor, and, because one notification handles only a bounded slice of messages, a
// zero-timeout timer that carries the frames already read over to the next turn of the loop, after the
// window and the other descriptors have had theirs.
class SyslogBinding : public QObject {
    Q_OBJECT

public:
    explicit SyslogBinding(vextrel::syslog::SyslogReceiver::Handler handler, QObject *parent = nullptr);
    ~SyslogBinding() override;

    vextrel::syslog::ListenOutcome listen(const vextrel::syslog::Endpoint& endpoint);
    bool stop(int id);
    void setAllowList(vextrel::syslog::AllowList allowList);
    std::vector<vextrel::syslog::ListenerInfo> listeners() const { return m_receiver.listeners(); }

signals:
    // A listener started or stopped.
    void listenersChanged();

private:
    void watchChanged(int fd, bool watch);
    void afterWork();

    std::unordered_map<int, QSocketNotifier *> m_notifiers;
    QTimer *m_continuation = nullptr;
    vextrel::syslog::SyslogReceiver m_receiver; // last: closes its descriptors while the notifiers exist
};

#pragma once

#include "engine/syslog/SyslogReceiver.h"

#include <QObject>

#include <vector>

class ReceiverBinding;

// The syslog listeners in Qt's event loop, driven by the same binding as the local socket (a notifier per
// descriptor, a zero-delay timer for the frames a bounded step left over), with the listener list the
// dialog shows and a signal when it changes.
class SyslogBinding : public QObject {
    Q_OBJECT

public:
    // Hands each message to `sink`, which must outlive the binding.
    explicit SyslogBinding(vextrel::MessageSink& sink, QObject *parent = nullptr);
    ~SyslogBinding() override;

    vextrel::syslog::ListenOutcome listen(const vextrel::syslog::Endpoint& endpoint);
    bool stop(int id);
    void setAllowList(vextrel::syslog::AllowList allowList);
    std::vector<vextrel::syslog::ListenerInfo> listeners() const { return m_receiver.listeners(); }

signals:
    // A listener started or stopped.
    void listenersChanged();

private:
    vextrel::syslog::SyslogReceiver m_receiver;
    // Deleted first, by the destructor: it lets go of the receiver while the receiver still exists.
    ReceiverBinding *m_binding = nullptr;
};

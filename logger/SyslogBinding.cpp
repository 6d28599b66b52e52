/*
 * Wraps a syslog receiver for Qt: calls go straight to it, and a successful start or stop is
 * signalled before the caller gets the result.
 */
#include "logger/SyslogBinding.h"

#include "logger/ReceiverBinding.h"

SyslogBinding::SyslogBinding(vextrel::MessageSink& sink, QObject *parent)
    : QObject(parent), m_receiver(sink), m_binding(new ReceiverBinding(m_receiver, this)) {}

SyslogBinding::~SyslogBinding() {
    // Left to QObject's child cleanup, it would be deleted only after m_receiver was gone.
    delete m_binding;
}

vextrel::syslog::ListenOutcome SyslogBinding::listen(const vextrel::syslog::Endpoint& endpoint) {
    vextrel::syslog::ListenOutcome outcome = m_receiver.listen(endpoint);
    if (outcome.listening)
        emit listenersChanged();
    return outcome;
}

bool SyslogBinding::stop(int id) {
    const bool stopped = m_receiver.stop(id);
    if (stopped)
        emit listenersChanged();
    return stopped;
}

void SyslogBinding::setAllowList(vextrel::syslog::AllowList allowList) {
    m_receiver.setAllowList(std::move(allowList));
}

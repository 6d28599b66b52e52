#include "logger/SyslogBinding.h"

#include <QSocketNotifier>
#include <QTimer>

SyslogBinding::SyslogBinding(vextrel::syslog::SyslogReceiver::Handler handler, QObject *parent)
    : QObject(parent), m_continuation(new QTimer(this)),
      m_receiver(std::move(handler), [this](int fd, bool watch) { watchChanged(fd, watch); }) {
    m_continuation->setSingleShot(true);
    m_continuation->setInterval(0);
    connect(m_continuation, &QTimer::timeout, this, [this] {
        m_receiver.continuePending();
        afterWork();
    });
}

SyslogBinding::~SyslogBinding() = default;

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

void SyslogBinding::afterWork() {
    if (m_receiver.hasPendingWork() && !m_continuation->isActive())
        m_continuation->start();
}

void SyslogBinding::watchChanged(int fd, bool watch) {
    if (watch) {
        auto *notifier = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this, fd] {
            m_receiver.handleReadable(fd);
            afterWork();
        });
        m_notifiers[fd] = notifier;
        return;
    }
    const auto it = m_notifiers.find(fd);
    if (it == m_notifiers.end())
        return;
    // The descriptor being closed may be the one whose notifier is being handled: delete it later.
    it->second->setEnabled(false);
    it->second->deleteLater();
    m_notifiers.erase(it);
}

#include "logger/ReceiverBinding.h"

#include <QSocketNotifier>

ReceiverBinding::ReceiverBinding(vextrel::Receiver::Handler handler, QObject *parent)
    : QObject(parent),
      m_receiver(std::move(handler), [this](int fd, bool watch) { watchChanged(fd, watch); }) {}

// m_receiver is destroyed first (declared last) and reports every descriptor it closes; the notifiers
// it leaves behind are children of this object.
ReceiverBinding::~ReceiverBinding() = default;

vextrel::ListenResult ReceiverBinding::start(const std::string& socketPath) {
    return socketPath.empty() ? m_receiver.start() : m_receiver.start(socketPath);
}

void ReceiverBinding::watchChanged(int fd, bool watch) {
    if (watch) {
        auto *notifier = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this, fd] { m_receiver.handleReadable(fd); });
        m_notifiers[fd] = notifier;
        return;
    }
    const auto it = m_notifiers.find(fd);
    if (it == m_notifiers.end())
        return;
    // The receiver may be closing the very descriptor whose notifier is being handled: delete it later.
    it->second->setEnabled(false);
    it->second->deleteLater();
    m_notifiers.erase(it);
}

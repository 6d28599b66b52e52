#include "logger/ReceiverBinding.h"

#include "sender/VexLinkWire.h"

#include <QSocketNotifier>

#include <cstring>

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

QString ReceiverBinding::statusText(const vextrel::ListenResult& result) {
    const QString path = QString::fromLocal8Bit(result.path);
    const QString reason = QString::fromLocal8Bit(std::strerror(result.error));
    switch (result.status) {
    case vextrel::ListenStatus::Listening:
        return tr("Receiving messages on %1").arg(path);
    case vextrel::ListenStatus::NameTaken:
        return tr("Another Vextrel is already receiving on %1; this one receives nothing").arg(path);
    case vextrel::ListenStatus::FolderRefused:
        return tr("Cannot receive messages: the folder %1 cannot hold the socket \"%2\" (%3)")
            .arg(path, QStringLiteral(VEXLINK_SOCKET_NAME), reason);
    case vextrel::ListenStatus::NotASocket:
        return tr("Cannot receive messages on %1: a file that is not a socket is in the way").arg(path);
    case vextrel::ListenStatus::Failed:
        break;
    }
    return tr("Cannot receive messages on %1: %2").arg(path, reason);
}

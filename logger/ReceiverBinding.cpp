#include "logger/ReceiverBinding.h"

#include "sender/VexLinkWire.h"

#include <QSocketNotifier>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

ReceiverBinding::ReceiverBinding(vextrel::EventSource& source, QObject *parent)
    : QObject(parent), m_source(&source) {
    bind();
}

ReceiverBinding::ReceiverBinding(vextrel::MessageSink& sink, QObject *parent)
    : QObject(parent), m_ownReceiver(std::make_unique<vextrel::Receiver>(sink)),
      m_source(m_ownReceiver.get()) {
    bind();
}

// An own receiver is destroyed first (declared last) and reports every descriptor it closes; the
// notifiers it leaves behind are children of this object. A source of someone else's may live on: it must
// not call back into a binding that is gone.
ReceiverBinding::~ReceiverBinding() {
    if (!m_ownReceiver)
        m_source->setWatchChanged({});
}

void ReceiverBinding::bind() {
    m_source->setWatchChanged([this](int fd, bool watch) { watchChanged(fd, watch); });
    m_pendingWork.setSingleShot(true);
    m_pendingWork.setInterval(0);
    connect(&m_pendingWork, &QTimer::timeout, this, [this] {
        m_source->handlePendingWork();
        afterStep();
    });
    m_dueWork.setSingleShot(true);
    connect(&m_dueWork, &QTimer::timeout, this, [this] {
        m_source->handleDueWork();
        afterStep();
    });
}

vextrel::ListenResult ReceiverBinding::start(const std::string& socketPath) {
    if (!m_ownReceiver)
        return {};
    return socketPath.empty() ? m_ownReceiver->start() : m_ownReceiver->start(socketPath);
}

void ReceiverBinding::watchChanged(int fd, bool watch) {
    if (watch) {
        auto *notifier = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this, fd] {
            m_source->handleReadable(fd);
            afterStep();
        });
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

// Work put aside is taken up on the next turn of the loop, after the events already waiting: the
// notifiers of other peers, input, and the paint of what was just appended.
// Work due at a time is looked for again after each step, which may have changed when it is due.
void ReceiverBinding::afterStep() {
    if (m_source->hasPendingWork() && !m_pendingWork.isActive())
        m_pendingWork.start();
    if (const auto due = m_source->timeUntilDue())
        m_dueWork.start(std::clamp(*due, std::chrono::milliseconds(0),
                                   std::chrono::milliseconds(std::numeric_limits<int>::max())));
    else if (m_dueWork.isActive())
        m_dueWork.stop();
}

QString ReceiverBinding::statusText(const vextrel::ListenResult& result) {
    const QString path = QString::fromLocal8Bit(result.path);
    const QString reason = QString::fromLocal8Bit(std::strerror(result.error));
    switch (result.status) {
    case vextrel::ListenStatus::Listening:
        return tr("Сообщения принимаются на %1").arg(path);
    case vextrel::ListenStatus::NameTaken:
        // Only the local socket is taken: syslog this window receives as any other does. The address is
        // the usual one, and would push the sentence out of the window's default width.
        return tr("Сообщения программ получает другой Vextrel; здесь — только syslog "
                  "(Параметры → Принимать syslog…)");
    case vextrel::ListenStatus::FolderRefused:
        return tr("Сообщения не принимаются: папка %1 не годится для сокета «%2» (%3)")
            .arg(path, QStringLiteral(VEXLINK_SOCKET_NAME), reason);
    case vextrel::ListenStatus::NotASocket:
        return tr("Сообщения не принимаются на %1: это имя занято файлом, который не сокет").arg(path);
    case vextrel::ListenStatus::Failed:
        break;
    }
    return tr("Сообщения не принимаются на %1: %2").arg(path, reason);
}

#pragma once

#include "engine/transport/EventSource.h"
#include "engine/transport/Receiver.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <string>
#include <unordered_map>

class QSocketNotifier;

// Runs a receiving end (any vextrel::EventSource) inside Qt's event loop: one socket notifier for each
// descriptor it asks to have watched, a zero-delay timer for the work it put aside and a timer for the
// work it has due at a time, so messages are handled on the GUI thread, also while a modal box is open,
// while painting and input go on between the steps of a peer that floods.
class ReceiverBinding : public QObject {
    Q_OBJECT

public:
    // Drives `source`, which must outlive the binding. Bind before the source opens its descriptors.
    explicit ReceiverBinding(vextrel::EventSource& source, QObject *parent = nullptr);
    // Drives a log receiver of its own that hands each message to `sink`, which must outlive the binding;
    // start() makes it listen.
    explicit ReceiverBinding(vextrel::MessageSink& sink, QObject *parent = nullptr);
    ~ReceiverBinding() override;

    // Listens on the per-user address, or on socketPath when it is not empty (own receiver only).
    vextrel::ListenResult start(const std::string& socketPath = {});

    // One line for the status bar saying how start() went.
    static QString statusText(const vextrel::ListenResult& result);

private:
    void bind();
    void watchChanged(int fd, bool watch);
    void afterStep();

    std::unordered_map<int, QSocketNotifier *> m_notifiers;
    QTimer m_pendingWork;
    QTimer m_dueWork;
    // Declared last: destroyed first, while the notifiers it reports closing are still known.
    std::unique_ptr<vextrel::Receiver> m_ownReceiver;
    vextrel::EventSource *m_source = nullptr;
};

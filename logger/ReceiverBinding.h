#pragma once

#include "engine/Receiver.h"

#include <QObject>
#include <QString>

#include <functional>
#include <string>
#include <unordered_map>

class QSocketNotifier;

// Runs the receiving socket inside Qt's event loop: one socket notifier for each descriptor the receiver
// asks to have watched, so messages are handled on the GUI thread, also while a modal box is open.
class ReceiverBinding : public QObject {
    Q_OBJECT

public:
    ReceiverBinding(vextrel::Receiver::Handler handler, QObject *parent = nullptr);
    ~ReceiverBinding() override;

    // Listens on the per-user address, or on socketPath when it is not empty.
    vextrel::ListenResult start(const std::string& socketPath = {});

    // One line for the status bar saying how start() went.
    static QString statusText(const vextrel::ListenResult& result);

private:
    void watchChanged(int fd, bool watch);

    std::unordered_map<int, QSocketNotifier *> m_notifiers;
    vextrel::Receiver m_receiver;
};

// VexLinkQt.h: send a Qt program's own messages (qDebug, qInfo, qWarning, qCritical, qFatal) to Vextrel.
//
// Header only; link VexLink::Qt (CMake) or vexlink and Qt6Core. Call once, early in main():
//
//     vexlink::installQtMessageHandler();
//
// From then on every message of the program also goes to a running Vextrel as one message, formatted by
// qFormatLogMessage (so QT_MESSAGE_PATTERN and qSetMessagePattern apply), and is then passed on to the
// handler that was installed before, so the terminal (or whatever handled the messages) keeps its output.
// The message's type goes with it as its level (qCritical is an error, qFatal fatal), and so do the file,
// line, function and category of its QMessageLogContext (file, line and function are there in builds
// without QT_NO_MESSAGELOGCONTEXT; Qt leaves them out of release builds unless QT_MESSAGELOGCONTEXT is
// defined).
// Without a Vextrel the send returns at once, as SendLogMessage does. A qFatal message reaches Vextrel
// before the program aborts, since the send waits until Vextrel has handled it.
#pragma once

#include "VexLink.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/qlogging.h>

#include <atomic>
#include <cstddef>

namespace vexlink {

namespace detail {

// The handler that was installed before ours; messages are passed on to it after the send.
inline std::atomic<QtMessageHandler> previousQtMessageHandler{nullptr};

// Set while this thread formats and sends a message: a message raised on the way there and handed back
// to this handler (a send that reports its own failure through Qt's logging) goes only to the previous
// handler instead of recursing until the stack runs out.
inline thread_local bool sendingQtMessage = false;

inline int levelOf(QtMsgType type) {
    switch (type) {
    case QtDebugMsg:
        return VEXLINK_LEVEL_DEBUG;
    case QtInfoMsg:
        return VEXLINK_LEVEL_INFO;
    case QtWarningMsg:
        return VEXLINK_LEVEL_WARNING;
    case QtCriticalMsg:
        return VEXLINK_LEVEL_ERROR;
    case QtFatalMsg:
        return VEXLINK_LEVEL_FATAL;
    }
    return -1;
}

inline void qtMessageToVextrel(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (!sendingQtMessage) {
        sendingQtMessage = true;
        // Qt 6 on Unix encodes 8-bit text as UTF-8, which is what Vextrel shows.
        const QByteArray text = qFormatLogMessage(type, context, message).toLocal8Bit();
        VexLinkContext fields{};
        fields.level = levelOf(type);
        fields.file = context.file;
        fields.line = context.line;
        fields.function = context.function;
        fields.category = context.category;
        SendLogMessageWith(&fields, text.constData(), static_cast<std::size_t>(text.size()));
        sendingQtMessage = false;
    }
    if (const QtMessageHandler previous = previousQtMessageHandler.load(std::memory_order_acquire))
        previous(type, context, message);
}

} // namespace detail

// Installs the handler. Safe to call more than once: a second call keeps the handler found by the first,
// so a message is never sent twice nor passed back to this handler.
inline void installQtMessageHandler() {
    const QtMessageHandler previous = qInstallMessageHandler(&detail::qtMessageToVextrel);
    if (previous != &detail::qtMessageToVextrel)
        detail::previousQtMessageHandler.store(previous, std::memory_order_release);
}

} // namespace vexlink

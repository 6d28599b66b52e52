/*
 * Turns termination signals into a normal event loop exit through a pipe whose write end the
 * handler uses and whose read end a notifier watches.
 */
#include "logger/QuitOnSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_signalWriteFd = -1;

void onSignal(int) {
    // write() may change errno, which the interrupted code might be about to check.
    const int savedErrno = errno;
    char byte = 1;
    (void)!::write(g_signalWriteFd, &byte, 1);
    errno = savedErrno;
}

} // namespace

void quitOnTerminationSignals(QObject *parent) {
    int fds[2];
    if (g_signalWriteFd >= 0 || ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    // Set before the handlers are installed, so none runs with -1.
    g_signalWriteFd = fds[1];
    auto *notifier = new QSocketNotifier(static_cast<qintptr>(fds[0]), QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [readFd = fds[0]] {
        char bytes[16];
        // Drains the pipe; being non-blocking, it ends the loop once empty.
        while (::read(readFd, bytes, sizeof bytes) > 0) {
        }
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

// The floor of logger_bench's start-up figure: a Qt program that shows an empty main window and
// answers frames on the socket given as its argument, the way Vextrel does but with nothing else.
// It listens before the window shows and answers from the event loop, as Vextrel's main.cpp does, so
// the two are timed to the same point.
// With --menu it also has a menu bar with one menu: the least text a window can show, so the fonts are
// loaded as in any window with words in it.
// Usage: bench_bare_window SOCKET_PATH [--menu]

#include "bench/BareSocket.h"

#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QSocketNotifier>

#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_bare_window SOCKET_PATH [--menu]\n");
        return 2;
    }
    QMainWindow window;
    window.resize(681, 297);
    if (argc > 2 && std::strcmp(argv[2], "--menu") == 0)
        window.menuBar()->addMenu(QStringLiteral("Файл"))->addAction(QStringLiteral("Выход"));

    const int listenFd = vextrel::bench::listenOn(argv[1]);
    if (listenFd < 0) {
        std::perror("bench_bare_window: listen");
        return 1;
    }
    std::vector<char> text;
    QSocketNotifier listening(static_cast<qintptr>(listenFd), QSocketNotifier::Read);
    QObject::connect(&listening, &QSocketNotifier::activated, &window, [&window, &text, listenFd] {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        auto *connection = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read, &window);
        QObject::connect(connection, &QSocketNotifier::activated, connection, [connection, &text, fd] {
            if (vextrel::bench::bareServeFrame(fd, text))
                return;
            connection->setEnabled(false);
            connection->deleteLater();
            ::close(fd);
        });
    });

    window.show();
    const int status = QApplication::exec();
    ::unlink(argv[1]);
    return status;
}

// A real Vextrel window (offscreen) that listens for syslog over TCP on a loopback port and, once it has
// shown the expected number of messages (or the time is up), writes its log to a file. The forwarding
// check (rsyslog-forward-check.sh) uses it as the far end of a real rsyslog.
// Usage: syslog_sink PORT_FILE EXPECTED OUTPUT [SECONDS]
//   PORT_FILE receives the TCP port the window listens on (127.0.0.1, chosen by the system).

#include "logger/LogTextView.h"
#include "logger/SyslogBinding.h"
#include "logger/Unit1.h"
#include "logger/UserTexts.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>

int main(int argc, char *argv[]) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: syslog_sink PORT_FILE EXPECTED OUTPUT [SECONDS]\n");
        return 2;
    }
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    const long expected = std::atol(argv[2]);
    const int seconds = argc > 4 ? std::atoi(argv[4]) : 300;

    TVextrel window;
    window.show();
    const auto outcome = window.syslog().listen({vextrel::syslog::Transport::Tcp, "127.0.0.1", 0});
    if (!outcome.listening) {
        std::fprintf(stderr, "syslog_sink: %s\n", qPrintable(listenOutcomeText(outcome)));
        return 1;
    }
    std::ofstream(argv[1]) << window.syslog().listeners().at(0).endpoint.port << "\n";

    QElapsedTimer clock;
    clock.start();
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (window.intake().MessageCount() >= expected || clock.elapsed() > seconds * 1000LL)
            QCoreApplication::quit();
    });
    check.start(50);
    QApplication::exec();

    const std::string bytes = window.mmInf->logText().bytes();
    std::ofstream(argv[3], std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::fprintf(stderr, "syslog_sink: %d messages shown in %.1f s\n", window.intake().MessageCount(),
                 static_cast<double>(clock.elapsed()) / 1000.0);
    return window.intake().MessageCount() >= expected ? 0 : 1;
}

#include "common/AppInfo.h"
#include "engine/memory/LogMemory.h"
#include "logger/CommandLine.h"
#include "logger/QuitOnSignals.h"
#include "logger/Unit1.h"

#include <QApplication>

#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char *argv[]) {
    // The version needs no display, so that it can be asked for over ssh or in a build script.
    if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0)) {
        const QByteArray version = versionText().toUtf8();
        std::fwrite(version.constData(), 1, static_cast<std::size_t>(version.size()), stdout);
        return 0;
    }
    // A limit on file sizes (ulimit -f) is then a failed write, EFBIG, which the spool, Save and the
    // log file say in the status bar, rather than a signal that ends the program with its log.
    std::signal(SIGXFSZ, SIG_IGN);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vextrel"));
    QApplication::setDesktopFileName(QStringLiteral("vextrel"));
    installTranslation(app, QStringLiteral("vextrel"));
    CommandLineOptions options;
    if (const std::optional<int> exitCode = parseCommandLineOrExit(QApplication::arguments(), options))
        return *exitCode;
    quitOnTerminationSignals(&app);
    if (options.memoryLimit)
        vextrel::LogMemory::instance().setBudget(*options.memoryLimit);

    Vextrel = new TVextrel;
    Vextrel->startReceiving();
    startSyslogListeners(*Vextrel, options);
    startLogFile(*Vextrel, options);
    openStartFile(*Vextrel, options);
    applyHighlightRules(*Vextrel, options);
    Vextrel->show();
    const int status = QApplication::exec();
    delete Vextrel; // removes the socket file, and the About window with it
    return status;
}

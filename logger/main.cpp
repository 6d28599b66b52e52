#include "common/AppInfo.h"
#include "logger/CommandLine.h"
#include "logger/QuitOnSignals.h"
#include "logger/Unit1.h"

#include <QApplication>

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vextrel"));
    QApplication::setDesktopFileName(QStringLiteral("vextrel"));
    installTranslation(app, QStringLiteral("vextrel"));
    CommandLineOptions options;
    if (const std::optional<int> exitCode = parseCommandLineOrExit(QApplication::arguments(), options))
        return *exitCode;
    quitOnTerminationSignals(&app);

    Vextrel = new TVextrel;
    Vextrel->startReceiving();
    startSyslogListeners(*Vextrel, options);
    applyHighlightRules(*Vextrel, options);
    Vextrel->show();
    const int status = QApplication::exec();
    delete Vextrel; // removes the socket file, and the About window with it
    return status;
}

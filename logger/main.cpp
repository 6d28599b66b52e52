#include "logger/QuitOnSignals.h"
#include "logger/Unit1.h"
#include "logger/Unit2.h"

#include <QApplication>

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vextrel"));
    QApplication::setDesktopFileName(QStringLiteral("vextrel"));
    quitOnTerminationSignals(&app);

    Vextrel = new TVextrel;
    AboutFrm = new TAboutFrm(Vextrel);
    Vextrel->startReceiving();
    Vextrel->show();
    const int status = QApplication::exec();
    delete Vextrel; // removes the socket file
    return status;
}

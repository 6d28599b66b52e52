#include "logger/AppInfo.h"
#include "logger/Unit1.h"

#include <QApplication>

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vextrel"));
    QApplication::setDesktopFileName(QStringLiteral("vextrel"));
    installTranslation(app, QStringLiteral("vextrel"));

    Vextrel = new TVextrel;
    Vextrel->startReceiving();
    Vextrel->show();
    const int status = QApplication::exec();
    delete Vextrel; // removes the socket file, and the About window with it
    return status;
}

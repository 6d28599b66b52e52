/*
 * Runs the probe window with SendLogMessage as its send function.
 */
#include "common/AppInfo.h"
#include "probe/Unit1.h"
#include "sender/VexLink.h"

#include <QApplication>

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VexProbe"));
    installTranslation(app, QStringLiteral("vexprobe"));
    Form1 = new TForm1([](std::string_view text) { SendLogMessage(text); });
    Form1->show();
    const int result = QApplication::exec();
    // Widgets must be destroyed before the QApplication, which lives until main returns.
    delete Form1;
    Form1 = nullptr;
    return result;
}

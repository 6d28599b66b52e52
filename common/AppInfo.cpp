#include "common/AppInfo.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QLocale>
#include <QStandardPaths>
#include <QTranslator>

QString appTitle() {
    return QCoreApplication::translate("TVextrel", "Vextrel");
}

QFont formFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    if (QFontDatabase::families().contains(QStringLiteral("Tahoma")))
        font.setFamily(QStringLiteral("Tahoma"));
    font.setPointSize(8);
    return font;
}

void installTranslation(QCoreApplication& app, const QString& program) {
    for (const QString& folder : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
        auto *translator = new QTranslator(&app);
        if (translator->load(QLocale(), program, QStringLiteral("_"),
                             folder + u'/' + program + QStringLiteral("/translations"))) {
            QCoreApplication::installTranslator(translator);
            return;
        }
        delete translator;
    }
}

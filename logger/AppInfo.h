#pragma once

#include <QCoreApplication>
#include <QFont>
#include <QFontDatabase>
#include <QLocale>
#include <QStandardPaths>
#include <QString>
#include <QTranslator>

// Facts shared by the Vextrel and VexProbe windows.

// The application title: the caption of error boxes and the tray icon's tooltip.
inline QString appTitle() {
    return QCoreApplication::translate("TVextrel", "Vextrel");
}

// The windows' font: Tahoma 8 pt where installed, else the desktop's sans at 8 pt.
inline QFont formFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    if (QFontDatabase::families().contains(QStringLiteral("Tahoma")))
        font.setFamily(QStringLiteral("Tahoma"));
    font.setPointSize(8);
    return font;
}

// Loads the program's translation for the user's languages where one is installed, as
// <data folder>/<program>/translations/<program>_<language>.qm (for example
// /usr/share/vextrel/translations/vextrel_de.qm); the data folders are the desktop's (XDG_DATA_HOME,
// then XDG_DATA_DIRS). Without one the program shows its texts as they are written in the code.
inline void installTranslation(QCoreApplication& app, const QString& program) {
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

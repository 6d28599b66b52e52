#include "common/AppInfo.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFontDatabase>
#include <QLibraryInfo>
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
    // The texts in the code are Russian: their plural forms come from a translation of their own, built
    // in, since tr() alone only puts the number in.
    auto *ownLanguage = new QTranslator(&app);
    if (ownLanguage->load(
            QStringLiteral(":/translations/%1_%2.qm").arg(program, QLatin1String(kTextLanguage))))
        QCoreApplication::installTranslator(ownLanguage);
    else
        delete ownLanguage;

    QString language = QLatin1String(kTextLanguage);
    for (const QString& folder : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
        auto *translator = new QTranslator(&app);
        if (translator->load(QLocale(), program, QStringLiteral("_"),
                             folder + u'/' + program + QStringLiteral("/translations"))) {
            QCoreApplication::installTranslator(translator);
            // <program>_<language>.qm: the language the windows now speak.
            language = QFileInfo(translator->filePath()).completeBaseName().mid(program.size() + 1);
            break;
        }
        delete translator;
    }

    // Qt's own texts (the file dialog, the buttons of message boxes, the command line's help) in the
    // language of the menus, not of the desktop: a Russian window with English buttons reads as broken.
    auto *qt = new QTranslator(&app);
    if (qt->load(QStringLiteral("qtbase_") + language, QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(qt);
    else
        delete qt;
}

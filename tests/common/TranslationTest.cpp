/*
 * Checks that a text of the program and a text of Qt itself come out in the same language once
 * installTranslation has run. Each data row names a desktop language and the program translations
 * present; the test builds a private data folder with just those, points the XDG variables and the
 * default locale at them, installs, and compares both lookups. Translators and the default locale
 * outlive a row, so cleanup undoes them before the next.
 */
#include "common/AppInfo.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <QLibraryInfo>
#include <QLocale>
#include <QTest>
#include <QTranslator>

#include <filesystem>

using vextrel::test::TempFolder;

// Which languages the windows and Qt's own dialogs speak, for the desktop's language and the translations
// of the program that are installed.
class TranslationTest : public QObject {
    Q_OBJECT

    static QString qtText() { return QCoreApplication::translate("QPlatformTheme", "Cancel"); }
    // The source string is itself Russian, so a lookup that finds no translation returns it
    // unchanged, which is what the rows without a German desktop expect.
    static QString programText() { return QCoreApplication::translate("TVextrel", "Очистить"); }

private slots:
    void cleanup() {
        // A translator leaves the application when it is deleted.
        qDeleteAll(QCoreApplication::instance()->findChildren<QTranslator *>());
        QLocale::setDefault(QLocale::c());
    }

    void QtTextsFollowTheMenus_data() {
        QTest::addColumn<QString>("desktopLanguage");
        QTest::addColumn<QStringList>("installed"); // translations of the program, by language
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("qt");
        // Without a translation for the desktop's language the menus are Russian, and so is Qt.
        QTest::newRow("Russian desktop") << "ru_RU" << QStringList{} << "Очистить"
                                         << "Отмена";
        QTest::newRow("English desktop") << "en_US" << QStringList{} << "Очистить"
                                         << "Отмена";
        QTest::newRow("German desktop, no German translation") << "de_DE" << QStringList{} << "Очистить"
                                                               << "Отмена";
        QTest::newRow("English desktop, a German translation installed")
            << "en_US" << QStringList{"de"} << "Очистить"
            << "Отмена";
        // With one, both speak the desktop's language.
        QTest::newRow("German desktop, a German translation installed")
            << "de_DE" << QStringList{"de"} << "Leeren"
            << "Abbrechen";
        // The folder holds vextrel_de.qm and nothing for de_AT, so the territory has to fall back
        // to the bare language.
        QTest::newRow("Austrian desktop, a German translation installed")
            << "de_AT" << QStringList{"de"} << "Leeren"
            << "Abbrechen";
    }

    void QtTextsFollowTheMenus() {
        QFETCH(QString, desktopLanguage);
        QFETCH(QStringList, installed);
        QFETCH(QString, program);
        QFETCH(QString, qt);
        const QString qtFolder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
        if (!QFile::exists(qtFolder + QStringLiteral("/qtbase_ru.qm")) ||
            !QFile::exists(qtFolder + QStringLiteral("/qtbase_de.qm")))
            QSKIP("Qt's translations are not installed (Debian: qt6-translations-l10n)");

        const TempFolder data;
        const std::filesystem::path folder = data.path() + "/vextrel/translations";
        std::filesystem::create_directories(folder);
        for (const QString& language : installed)
            std::filesystem::copy_file(TEST_TRANSLATION_DE,
                                       folder / ("vextrel_" + language.toStdString() + ".qm"));
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(data.path()));
        // This folder is never created, so a copy of the program installed on the machine cannot
        // lend its translations to a row that expects none.
        qputenv("XDG_DATA_DIRS", QByteArray::fromStdString(data.path() + "/none"));
        // Has to come before installTranslation, whose arguments do not carry the language.
        QLocale::setDefault(QLocale(desktopLanguage));

        installTranslation(*QCoreApplication::instance(), QStringLiteral("vextrel"));
        QCOMPARE(programText(), program);
        QCOMPARE(qtText(), qt);
    }
};

// Translators need just a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(TranslationTest)
#include "TranslationTest.moc"

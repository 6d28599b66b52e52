#pragma once

#include <QFont>
#include <QString>

class QCoreApplication;

// Facts shared by the Vextrel and VexProbe windows.

// The application title: the caption of error boxes and the tray icon's tooltip.
QString appTitle();

// The windows' font: Tahoma 8 pt where installed, else the desktop's sans at 8 pt.
QFont formFont();

// The language the programs' texts are written in, in the code.
inline constexpr char kTextLanguage[] = "ru";

// Loads the program's translation for the user's languages where one is installed, as
// <data folder>/<program>/translations/<program>_<language>.qm (for example
// /usr/share/vextrel/translations/vextrel_de.qm); the data folders are the desktop's (XDG_DATA_HOME,
// then XDG_DATA_DIRS). Without one the program shows its texts as they are written in the code, with the
// plural forms of a translation built into the program (:/translations/<program>_ru.qm). Qt's own texts
// (qtbase_<language>.qm from Qt's translations folder) follow: in the language of the translation
// loaded, else in Russian, whatever the desktop's language.
void installTranslation(QCoreApplication& app, const QString& program);

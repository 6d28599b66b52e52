#pragma once

#include <QFont>
#include <QString>

class QCoreApplication;

// Facts shared by the Vextrel and VexProbe windows.

// The application title: the caption of error boxes and the tray icon's tooltip.
QString appTitle();

// The windows' font: Tahoma 8 pt where installed, else the desktop's sans at 8 pt.
QFont formFont();

// Loads the program's translation for the user's languages where one is installed, as
// <data folder>/<program>/translations/<program>_<language>.qm (for example
// /usr/share/vextrel/translations/vextrel_de.qm); the data folders are the desktop's (XDG_DATA_HOME,
// then XDG_DATA_DIRS). Without one the program shows its texts as they are written in the code.
void installTranslation(QCoreApplication& app, const QString& program);

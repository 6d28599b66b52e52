#pragma once

#include <QFont>
#include <QFontDatabase>
#include <QString>

// The application title: the caption of error boxes and the tray icon's tooltip.
inline QString appTitle() {
    return QStringLiteral("Vextrel");
}

// The windows' font: Tahoma 8 pt where installed, else the desktop's sans at 8 pt.
inline QFont formFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    if (QFontDatabase::families().contains(QStringLiteral("Tahoma")))
        font.setFamily(QStringLiteral("Tahoma"));
    font.setPointSize(8);
    return font;
}

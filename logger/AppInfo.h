#pragma once

#include <QGuiApplication>
#include <QString>

// The application title: the caption of error boxes and the tray icon's tooltip.
inline QString appTitle() {
    return QStringLiteral("Vextrel");
}

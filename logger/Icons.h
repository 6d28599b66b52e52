#pragma once

#include <QIcon>
#include <QList>
#include <QPixmap>
#include <QSize>
#include <QString>

// The pictures bundled with Vextrel (resources/vextrel.qrc).
namespace Pictures {
inline constexpr const char *ApplicationIcon = ":/icons/vextrel.svg";
inline constexpr const char *AboutBanner = ":/about/banner.svg";
inline constexpr const char *ExitImage = ":/images/exit.svg";
inline constexpr const char *SaveImage = ":/images/save.svg";
inline constexpr const char *ClearImage = ":/images/clear.svg";
inline constexpr const char *AboutImage = ":/images/about.svg";
inline constexpr const char *FindImage = ":/images/find.svg";
} // namespace Pictures

// Makes the bundled pictures available; they sit in a static library, whose resource initialiser the
// linker would otherwise drop. The helpers below call it themselves.
void initPictures();

// The desktop theme's icon where the theme has it, else our bundled picture.
QIcon commandIcon(const char *themeName, const char *fallbackResource);

// The command images, by their place in ImgLst. A command names its image by this, never by a number.
enum class CommandImage : int { Exit, Save, Clear, About };
inline constexpr int kCommandImageCount = 4;

QIcon commandImage(CommandImage image);

// ImgLst: every command image, in the order of CommandImage.
QList<QIcon> commandImages();

QIcon applicationIcon();

// Renders a bundled picture to exactly the given size (stretched if its shape differs), sharp on
// high-density screens.
QPixmap renderPicture(const QString& resource, QSize size, qreal devicePixelRatio);

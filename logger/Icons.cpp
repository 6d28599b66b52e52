/*
 * Supplies the program's icons and pictures. Command icons come from the desktop theme where it
 * has them, otherwise from the bundled resources; the functions that read a resource see to it
 * that initPictures() has run first.
 */
#include "logger/Icons.h"

#include <QImage>
#include <QImageReader>

// Q_INIT_RESOURCE must be used outside any namespace.
static void initVextrelResources() {
    Q_INIT_RESOURCE(vextrel);
}

void initPictures() {
    // The initialiser of a local static runs once, on the first call; the comma expression gives
    // it a value to hold.
    static const bool done = (initVextrelResources(), true);
    (void)done;
}

QIcon commandIcon(const char *themeName, const char *fallbackResource) {
    initPictures();
    const QString name = QString::fromLatin1(themeName);
    if (QIcon::hasThemeIcon(name))
        return QIcon::fromTheme(name);
    return QIcon(QString::fromLatin1(fallbackResource));
}

QIcon commandImage(CommandImage image) {
    switch (image) {
    case CommandImage::Exit:
        return commandIcon("application-exit", Pictures::ExitImage);
    case CommandImage::Save:
        return commandIcon("document-save", Pictures::SaveImage);
    case CommandImage::Clear:
        return commandIcon("edit-clear", Pictures::ClearImage);
    case CommandImage::About:
        return commandIcon("help-about", Pictures::AboutImage);
    }
    return {};
}

QList<QIcon> commandImages() {
    QList<QIcon> images;
    // Relies on CommandImage running from 0 without gaps: i = 2 gives Clear.
    for (int i = 0; i < kCommandImageCount; ++i)
        images.append(commandImage(static_cast<CommandImage>(i)));
    return images;
}

QIcon applicationIcon() {
    initPictures();
    return QIcon(QString::fromLatin1(Pictures::ApplicationIcon));
}

QPixmap renderPicture(const QString& resource, QSize size, qreal devicePixelRatio) {
    initPictures();
    QImageReader reader(resource);
    // Set before read(), so that an SVG is drawn at device pixels: 100x40 at a ratio of 1.5 is
    // read as 150x60 and, given the ratio below, still takes up 100x40.
    reader.setScaledSize(size * devicePixelRatio);
    QImage image = reader.read();
    if (image.isNull())
        return {};
    if (image.size() != size * devicePixelRatio)
        image = image.scaled(size * devicePixelRatio, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    image.setDevicePixelRatio(devicePixelRatio);
    return QPixmap::fromImage(std::move(image));
}

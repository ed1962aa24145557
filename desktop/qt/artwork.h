// The desktop programs' artwork: every image the windows, panels and the tray icon name, drawn by
// us at any size from a few shapes, so no picture file has to ship or be found at run time.
//
// Images are looked up by their resource names ("Tavrel Anti-Virus", "scan_custom",
// "scanning07", ...). A name the catalogue does not know gives a null icon: the control then
// shows no image, as with a missing resource file.
// "NSComputer" is the desktop theme's computer icon when the theme has one, else null; callers
// fall back to "mac" as they would without the system image.
//
// Threads: the GUI thread (QPixmap).
#pragma once

#include "desktop/qt/transformers.h"

#include <QIcon>
#include <QStringList>

namespace tavrel::app {

QIcon artworkNamed(const QString& name);
inline QIcon artworkNamed(const ImageName& image) {
    return artworkNamed(image.name);
}

// Every name artworkNamed draws, in a stable order (for galleries and tests).
QStringList artworkNames();

} // namespace tavrel::app

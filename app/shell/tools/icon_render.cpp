// tavrel-icon-render FOLDER SIZE...: draws the application's icon (the artwork the windows use)
// as FOLDER/hicolor/SIZExSIZE/apps/tavrel-antivirus.png for each size, the icon theme's layout
// that desktop menus, docks and file managers look up by the desktop file's Icon= name.
#include "desktop/qt/artwork.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <cstdio>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: tavrel-icon-render FOLDER SIZE...\n");
        return 2;
    }
    const QIcon icon = tavrel::app::artworkNamed(QStringLiteral("Tavrel Anti-Virus"));
    const QString folder = QString::fromLocal8Bit(argv[1]);
    for (int index = 2; index < argc; ++index) {
        const int size = QString::fromLocal8Bit(argv[index]).toInt();
        if (size <= 0) {
            std::fprintf(stderr, "tavrel-icon-render: bad size %s\n", argv[index]);
            return 2;
        }
        const QString apps = QStringLiteral("%1/hicolor/%2x%2/apps").arg(folder).arg(size);
        const QImage image =
            icon.pixmap(size, size)
                .toImage()
                .scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (!QDir().mkpath(apps) || !image.save(apps + QStringLiteral("/tavrel-antivirus.png"))) {
            std::fprintf(stderr, "tavrel-icon-render: cannot write in %s\n", qPrintable(apps));
            return 1;
        }
    }
    return 0;
}

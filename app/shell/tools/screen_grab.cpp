// tavrel-screen-grab FILE: saves the whole screen of the X display in DISPLAY as a PNG file. The
// demo takes its pictures of the desktop application with it.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: tavrel-screen-grab FILE.png\n");
        return 2;
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        std::fprintf(stderr, "tavrel-screen-grab: no screen\n");
        return 1;
    }
    if (!screen->grabWindow(0).save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "tavrel-screen-grab: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}

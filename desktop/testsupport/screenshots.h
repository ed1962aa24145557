// What the screenshot tests share: drawing a window on the real X server and checking that the
// picture shows something before it is kept. Test code only; the GUI thread.
#pragma once

#include <QApplication>
#include <QImage>
#include <QSet>
#include <QTest>
#include <QWidget>
#include <filesystem>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <vector>

namespace tavrel::app::testing {

// A picture worth keeping: the expected size, and more than a couple of colours (a blank or
// single-colour window is a failure, whatever its size).
inline bool showsSomething(const QImage& image, QSize expected, QString* why) {
    if (image.isNull() || image.size() != expected) {
        *why = QStringLiteral("size %1x%2").arg(image.width()).arg(image.height());
        return false;
    }
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            colours.insert(image.pixel(x, y));
        }
    }
    if (colours.size() < 8) {
        *why = QStringLiteral("%1 colours").arg(colours.size());
        return false;
    }
    return true;
}

inline QImage capture(QWidget& window) {
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    QApplication::processEvents();
    return window.grab().toImage();
}

// The locale a road's programs draw their pictures in: US English, as every other screenshot test
// draws (GuiTestEnvironment), so that the dates in all the pictures read alike.
inline const std::vector<std::string> kPictureLocale{"LANG=en_US.UTF-8", "LC_ALL=en_US.UTF-8"};

// Checks that each picture a road left in `folder` shows something, and keeps a copy of it in
// `kept` (made when missing).
inline void expectAndKeepPictures(const std::string& folder,
                                  std::initializer_list<const char*> names,
                                  const std::string& kept) {
    namespace fs = std::filesystem;
    fs::create_directories(kept);
    for (const char* name : names) {
        const std::string path = folder + "/" + name;
        const QImage picture(QString::fromStdString(path));
        QString why;
        EXPECT_TRUE(showsSomething(picture, picture.size(), &why))
            << name << ": " << why.toStdString();
        std::error_code error;
        fs::copy_file(path, kept + "/" + name, fs::copy_options::overwrite_existing, error);
    }
}

} // namespace tavrel::app::testing

// The screenshot tests' check of a picture, and how they take one: a window shown, exposed and
// grabbed. Test code only. Threads: the GUI thread.
#pragma once

#include <QApplication>
#include <QImage>
#include <QSet>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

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

} // namespace tavrel::app::testing

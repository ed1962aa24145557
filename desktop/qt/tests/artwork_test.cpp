/*
 * Checks the artwork catalogue by rendering its icons to pixels, with no reference pictures to
 * compare against. The tests go through imageOf, which turns a name into a square image, and then
 * look at size, coverage or difference from another rendering. Names are tested from both sides:
 * listed ones must draw, and near misses must give a null icon.
 */
#include "desktop/qt/artwork.h"

#include <QImage>
#include <QSet>
#include <gtest/gtest.h>

namespace tavrel::app {
namespace {

QImage imageOf(const QString& name, int side) {
    return artworkNamed(name).pixmap(side, side).toImage();
}

// Counts pixels with any alpha above zero, so faint antialiased edges count too. A null image has
// no rows and gives 0.
int opaquePixels(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            count += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
        }
    }
    return count;
}

// Every image a window, panel or the tray icon names, by its resource name.
TEST(Artwork, EveryNamedImageIsDrawnAtEverySize) {
    QStringList named = {"Tavrel Anti-Virus",
                         "kvq",
                         "warning-virus",
                         "virus_warning.png",
                         "scan_zrc-initiated",
                         "mac",
                         "scan_scheduled",
                         "scan_custom",
                         "Stop Running Scan",
                         "Scan This Mac",
                         "Activity_Stop",
                         "Start Scan",
                         "ico_check",
                         "ico_status_ok",
                         "ico_status_error",
                         "ico_placeholder",
                         "finderitemscan",
                         "application",
                         "application_disabled",
                         "application_hover",
                         "error",
                         "error_disabled",
                         "error_hover",
                         "alert",
                         "alert_hover"};
    for (const char* series : {"scanning", "scanning_hover", "updating", "updating_hover"}) {
        // The two-digit padding is part of the name: frame 1 of "scanning" is "scanning01", the
        // last "scanning15".
        for (int frame = 1; frame <= 15; ++frame) {
            named << QString::asprintf("%s%02d", series, frame);
        }
    }
    for (const QString& name : named) {
        EXPECT_TRUE(artworkNames().contains(name)) << name.toStdString();
        for (const int side : {16, 32, 128}) {
            const QImage image = imageOf(name, side);
            // QIcon may hand back a pixmap smaller than asked for, so the exact size is checked at
            // each side.
            EXPECT_EQ(image.size(), QSize(side, side)) << name.toStdString();
            // More than a twentieth of the square must be painted. With integer division that is
            // over 12 pixels at side 16, 51 at 32 and 819 at 128.
            EXPECT_GT(opaquePixels(image), side * side / 20) << name.toStdString() << " " << side;
        }
    }
}

TEST(Artwork, AnimationFramesDifferAndHoverDiffersFromPlain) {
    for (const char* series : {"scanning", "updating"}) {
        QSet<QByteArray> frames;
        for (int frame = 1; frame <= 15; ++frame) {
            const QImage image = imageOf(QString::asprintf("%s%02d", series, frame), 64);
            // The set keeps its own copy of the pixel bytes, as the image dies with each pass.
            // Identical frames collapse into one entry, so 15 entries mean no two frames match.
            frames.insert(QByteArray(reinterpret_cast<const char*>(image.constBits()),
                                     static_cast<int>(image.sizeInBytes())));
        }
        EXPECT_EQ(frames.size(), 15) << series;
    }
    for (const char* plain : {"application", "error", "alert", "scanning01", "updating01"}) {
        const QString name = QString::fromLatin1(plain);
        // In numbered names the hover part goes before the frame number: "scanning01" becomes
        // "scanning_hover01", while "error" becomes "error_hover".
        const QString hover = name.endsWith(QLatin1String("01"))
                                  ? name.left(name.size() - 2) + QStringLiteral("_hover01")
                                  : name + QStringLiteral("_hover");
        EXPECT_NE(imageOf(name, 32), imageOf(hover, 32)) << plain;
    }
}

// A name the catalogue does not know leaves the control without an image, as a missing
// resource file would.
TEST(Artwork, AnUnknownNameGivesNoImage) {
    // 00 and 16 lie just outside the frames 1 to 15, and "Application" differs from a known name
    // only in case.
    for (const char* name : {"", "scanning00", "scanning16", "Application", "../kvq"}) {
        EXPECT_TRUE(artworkNamed(QString::fromLatin1(name)).isNull()) << name;
    }
    EXPECT_TRUE(artworkNamed(ImageName{QStringLiteral("Start Scan")}).pixmap(16).toImage() ==
                imageOf(QStringLiteral("Start Scan"), 16));
}

} // namespace
} // namespace tavrel::app

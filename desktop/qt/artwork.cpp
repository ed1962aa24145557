/*
 * Draws the program's icons in code and hands them out by name. A catalogue maps each name to a
 * function that paints on a 100 by 100 canvas; artworkNamed looks the name up, renders the drawing
 * at several sizes and keeps the finished icon for the next request. The drawings are put together
 * from small helpers for shield, tick, magnifier and the like, painted back to front. Pen and
 * brush stay on the painter from one helper to the next, so each sets what it needs. The icon
 * cache has no lock.
 */
#include "desktop/qt/artwork.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QtMath>
#include <functional>

namespace tavrel::app {
namespace {

// Everything is drawn on a 100 x 100 canvas and scaled to the pixmap.
constexpr qreal kCanvas = 100.0;
// Frames are numbered from 1, and each turns 360 / 15 = 24 degrees further than the one before.
constexpr int kFrames = 15;

// Blue is the ordinary shield and grey the disabled one; red marks alerts, and green the good
// state.
const QColor kShieldBlue(38, 102, 176);
const QColor kShieldGrey(140, 146, 152);
const QColor kAlertRed(196, 40, 40);
const QColor kErrorOrange(226, 128, 20);
const QColor kGood(46, 150, 70);

using Drawing = std::function<void(QPainter&)>;

// The product's mark: a shield, its colour telling the state.
QPainterPath shieldPath() {
    QPainterPath path;
    path.moveTo(50, 6);
    path.lineTo(88, 20);
    // The two curves mirror each other about x = 50 (88 and 12, 74 and 26), so a change to one
    // needs the same change to the other.
    path.cubicTo(88, 58, 74, 80, 50, 94);
    path.cubicTo(26, 80, 12, 58, 12, 20);
    path.closeSubpath();
    return path;
}

void shield(QPainter& painter, const QColor& colour, bool hover) {
    // lighter(135) multiplies the colour's brightness by 1.35: the blue's 176 becomes about 237.
    // The outline is taken from this fill, so it lightens along with it.
    const QColor fill = hover ? colour.lighter(135) : colour;
    painter.setPen(QPen(fill.darker(140), 3));
    painter.setBrush(fill);
    painter.drawPath(shieldPath());
}

void check(QPainter& painter, const QColor& colour, qreal width) {
    painter.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPolyline(QPolygonF({QPointF(32, 50), QPointF(45, 64), QPointF(70, 36)}));
}

// The round caps add 5 to each end of the bar, so it reaches down to 61. The dot starts at 66,
// which leaves a gap of 5.
void exclamation(QPainter& painter, const QColor& colour) {
    painter.setPen(QPen(colour, 10, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(50, 26), QPointF(50, 56));
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawEllipse(QPointF(50, 72), 6, 6);
}

// A germ: a round body with knobbed spikes.
void virus(QPainter& painter, QPointF centre, qreal radius, const QColor& colour) {
    // Line widths and knobs are fractions of the radius, so the figure keeps its look at any size.
    painter.setPen(QPen(colour.darker(130), radius * 0.12, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(colour);
    for (int spike = 0; spike < 8; ++spike) {
        const qreal angle = spike * M_PI / 4;
        // With radius 28 the tips lie 37.8 from the centre; knob and outline bring that to about
        // 44, still inside the canvas when centred at 50.
        const QPointF tip = centre + QPointF(qCos(angle), qSin(angle)) * radius * 1.35;
        painter.drawLine(centre, tip);
        painter.drawEllipse(tip, radius * 0.16, radius * 0.16);
    }
    // Drawn after the spikes, so the body covers their inner ends, which all start at the centre.
    painter.drawEllipse(centre, radius, radius);
    painter.setBrush(colour.lighter(150));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(centre + QPointF(-radius * 0.3, -radius * 0.25), radius * 0.22,
                        radius * 0.22);
    painter.drawEllipse(centre + QPointF(radius * 0.3, radius * 0.2), radius * 0.15, radius * 0.15);
}

void magnifier(QPainter& painter, QPointF centre, qreal radius, const QColor& colour) {
    // The lens is partly transparent, so whatever was painted before shows faintly through it.
    painter.setBrush(QColor(255, 255, 255, 200));
    painter.setPen(QPen(colour, radius * 0.3));
    painter.drawEllipse(centre, radius, radius);
    painter.setPen(QPen(colour, radius * 0.45, Qt::SolidLine, Qt::RoundCap));
    // The handle starts on the rim at the lower right: 0.72 of the radius both ways is about 1.02
    // radii from the centre. It ends 1.57 radii out each way, so with centre (56, 60) and radius
    // 16 it ends near (81, 85).
    const QPointF handle = centre + QPointF(radius, radius) * 0.72;
    painter.drawLine(handle, handle + QPointF(radius, radius) * 0.85);
}

void computer(QPainter& painter) {
    painter.setPen(QPen(QColor(60, 60, 66), 4));
    painter.setBrush(QColor(90, 150, 210));
    painter.drawRoundedRect(QRectF(12, 16, 76, 52), 6, 6);
    painter.setBrush(QColor(60, 60, 66));
    // The stand starts at y = 68, just where the screen ends (16 + 52), and the foot at 80, where
    // the stand ends.
    painter.drawRect(QRectF(42, 68, 16, 12));
    painter.drawRoundedRect(QRectF(28, 80, 44, 6), 3, 3);
}

void folder(QPainter& painter, const QColor& colour) {
    painter.setPen(QPen(colour.darker(140), 3));
    painter.setBrush(colour);
    QPainterPath path;
    path.moveTo(10, 24);
    path.lineTo(38, 24);
    path.lineTo(46, 32);
    path.lineTo(90, 32);
    path.lineTo(90, 82);
    path.lineTo(10, 82);
    path.closeSubpath();
    painter.drawPath(path);
}

void clock(QPainter& painter, QPointF centre, qreal radius) {
    painter.setPen(QPen(QColor(50, 50, 56), radius * 0.12));
    painter.setBrush(Qt::white);
    painter.drawEllipse(centre, radius, radius);
    painter.setPen(QPen(QColor(50, 50, 56), radius * 0.12, Qt::SolidLine, Qt::RoundCap));
    // y grows downwards, so the minus points this hand up; with the other one to the right, the
    // clock shows three.
    painter.drawLine(centre, centre + QPointF(0, -radius * 0.7));
    painter.drawLine(centre, centre + QPointF(radius * 0.5, 0));
}

void document(QPainter& painter) {
    painter.setPen(QPen(QColor(90, 90, 96), 3));
    painter.setBrush(Qt::white);
    QPainterPath page;
    page.moveTo(20, 8);
    page.lineTo(62, 8);
    // The slanted edge from (62, 8) to (80, 26) is the page's cut corner.
    page.lineTo(80, 26);
    page.lineTo(80, 92);
    page.lineTo(20, 92);
    page.closeSubpath();
    painter.drawPath(page);
    painter.setPen(QPen(QColor(170, 170, 176), 3));
    for (int line = 0; line < 4; ++line) {
        painter.drawLine(QPointF(30, 36 + line * 10), QPointF(70, 36 + line * 10));
    }
}

void stopSign(QPainter& painter) {
    painter.setPen(QPen(kAlertRed.darker(140), 4));
    painter.setBrush(kAlertRed);
    painter.drawEllipse(QPointF(50, 50), 40, 40);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(34, 34, 32, 32), 3, 3);
}

void playSign(QPainter& painter) {
    painter.setPen(QPen(kGood.darker(140), 4));
    painter.setBrush(kGood);
    painter.drawEllipse(QPointF(50, 50), 40, 40);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    // The triangle's corners average x = 50.7, so it looks centred in the disc although it spans
    // 40 to 72.
    painter.drawPolygon(QPolygonF({QPointF(40, 30), QPointF(72, 50), QPointF(40, 70)}));
}

// Frame n of 15 of a turning sweep over the shield: the scanning animation.
void scanningFrame(QPainter& painter, int frame, bool hover) {
    shield(painter, kShieldBlue, hover);
    // Frame 1 stands at 0 degrees and frame 15 at 336, so going back to frame 1 is one more step
    // of 24 and the loop shows no jump.
    const qreal angle = 360.0 * (frame - 1) / kFrames;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 150));
    // drawPie counts in sixteenths of a degree, anticlockwise, so the minus makes the sweep turn
    // clockwise: frame 2 starts at -384, which is -24 degrees. The wedge is 60 degrees wide.
    painter.drawPie(QRectF(26, 22, 48, 48), static_cast<int>(-angle * 16), 60 * 16);
    magnifier(painter, QPointF(46, 44), 14, Qt::white);
}

// Frame n of 15 of two arrows turning round: the updating animation.
void updatingFrame(QPainter& painter, int frame, bool hover) {
    shield(painter, kShieldBlue, hover);
    const qreal angle = 360.0 * (frame - 1) / kFrames;
    // Keeps the shift and the turn below from reaching anything painted after this frame.
    painter.save();
    // Shift before turn: the origin moves to (50, 48) first, so the ring turns about its own
    // centre.
    painter.translate(50, 48);
    painter.rotate(angle);
    painter.setPen(QPen(Qt::white, 7, Qt::SolidLine, Qt::FlatCap));
    painter.setBrush(Qt::NoBrush);
    const QRectF ring(-18, -18, 36, 36);
    painter.drawArc(ring, 20 * 16, 140 * 16);
    // The second arc is the first one turned by half a circle, 20 + 180 = 200 degrees; the second
    // arrowhead is likewise the first with both signs changed.
    painter.drawArc(ring, 200 * 16, 140 * 16);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawPolygon(QPolygonF({QPointF(-27, 4), QPointF(-9, 4), QPointF(-18, 15)}));
    painter.drawPolygon(QPolygonF({QPointF(27, -4), QPointF(9, -4), QPointF(18, -15)}));
    painter.restore();
}

QHash<QString, Drawing> buildCatalogue() {
    QHash<QString, Drawing> drawings;
    const Drawing application = [](QPainter& p) {
        shield(p, kShieldBlue, false);
        check(p, Qt::white, 10);
    };
    drawings.insert(QStringLiteral("Tavrel Anti-Virus"), application);
    drawings.insert(QStringLiteral("kvq"), application);
    drawings.insert(QStringLiteral("application"), application);
    drawings.insert(QStringLiteral("application_hover"), [](QPainter& p) {
        shield(p, kShieldBlue, true);
        check(p, Qt::white, 10);
    });
    drawings.insert(QStringLiteral("application_disabled"), [](QPainter& p) {
        shield(p, kShieldGrey, false);
        check(p, QColor(225, 225, 225), 10);
    });
    // Makes the three error looks from one recipe. The inner function captures colour and flag by
    // value, because it is kept in the catalogue and runs long after this call has returned.
    const auto errorLook = [](const QColor& shieldColour, bool hover) {
        return [shieldColour, hover](QPainter& p) {
            shield(p, shieldColour, hover);
            p.setPen(QPen(Qt::white, 3));
            p.setBrush(kErrorOrange);
            p.drawEllipse(QPointF(50, 48), 26, 26);
            exclamation(p, Qt::white);
        };
    };
    drawings.insert(QStringLiteral("error"), errorLook(kShieldBlue, false));
    drawings.insert(QStringLiteral("error_hover"), errorLook(kShieldBlue, true));
    drawings.insert(QStringLiteral("error_disabled"), errorLook(kShieldGrey, false));
    drawings.insert(QStringLiteral("alert"), [](QPainter& p) {
        shield(p, kAlertRed, false);
        exclamation(p, Qt::white);
    });
    drawings.insert(QStringLiteral("alert_hover"), [](QPainter& p) {
        shield(p, kAlertRed, true);
        exclamation(p, Qt::white);
    });
    const Drawing threat = [](QPainter& p) { virus(p, QPointF(50, 50), 28, kAlertRed); };
    drawings.insert(QStringLiteral("warning-virus"), threat);
    // The ending is just part of the name; no image file is read.
    drawings.insert(QStringLiteral("virus_warning.png"), threat);
    for (int frame = 1; frame <= kFrames; ++frame) {
        // Two digits with a leading zero, so frame 3 is "scanning03", the same as the text format
        // "scanning%02d" gives. A name without the zero would not be found.
        const QString number = QStringLiteral("%1").arg(frame, 2, 10, QLatin1Char('0'));
        // The frame number is captured by value, as the loop variable is gone by the time the
        // drawing runs.
        drawings.insert(QStringLiteral("scanning") + number,
                        [frame](QPainter& p) { scanningFrame(p, frame, false); });
        drawings.insert(QStringLiteral("scanning_hover") + number,
                        [frame](QPainter& p) { scanningFrame(p, frame, true); });
        drawings.insert(QStringLiteral("updating") + number,
                        [frame](QPainter& p) { updatingFrame(p, frame, false); });
        drawings.insert(QStringLiteral("updating_hover") + number,
                        [frame](QPainter& p) { updatingFrame(p, frame, true); });
    }
    drawings.insert(QStringLiteral("scan_zrc-initiated"), [](QPainter& p) {
        shield(p, kShieldBlue, false);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        // Three buildings: the scan an administrator set up for the whole computer.
        p.drawRect(QRectF(28, 44, 12, 28));
        p.drawRect(QRectF(44, 30, 12, 42));
        p.drawRect(QRectF(60, 50, 12, 22));
    });
    drawings.insert(QStringLiteral("mac"), computer);
    drawings.insert(QStringLiteral("scan_scheduled"), [](QPainter& p) {
        folder(p, QColor(120, 170, 220));
        // Painted after the folder so that it lies on top; the order of the calls is the order of
        // the layers.
        clock(p, QPointF(64, 62), 22);
    });
    drawings.insert(QStringLiteral("scan_custom"), [](QPainter& p) {
        folder(p, QColor(120, 170, 220));
        magnifier(p, QPointF(56, 56), 16, QColor(50, 50, 56));
    });
    drawings.insert(QStringLiteral("Stop Running Scan"), stopSign);
    drawings.insert(QStringLiteral("Activity_Stop"), stopSign);
    drawings.insert(QStringLiteral("Start Scan"), playSign);
    drawings.insert(QStringLiteral("Scan This Mac"), [](QPainter& p) {
        computer(p);
        magnifier(p, QPointF(58, 46), 14, QColor(40, 40, 44));
    });
    drawings.insert(QStringLiteral("ico_check"), [](QPainter& p) { check(p, kGood, 14); });
    // The on-access pane's state: scanning, and not scanning.
    drawings.insert(QStringLiteral("ico_status_ok"), [](QPainter& p) {
        shield(p, kGood, false);
        check(p, Qt::white, 10);
    });
    drawings.insert(QStringLiteral("ico_status_error"), [](QPainter& p) {
        shield(p, kAlertRed, false);
        exclamation(p, Qt::white);
    });
    drawings.insert(QStringLiteral("ico_placeholder"), [](QPainter& p) {
        p.setPen(QPen(QColor(190, 190, 196), 4, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(50, 50), 24, 24);
    });
    drawings.insert(QStringLiteral("finderitemscan"), [](QPainter& p) {
        document(p);
        magnifier(p, QPointF(56, 60), 16, kShieldBlue);
    });
    return drawings;
}

// Built at the first request and never changed after, so references and iterators into it stay
// valid.
const QHash<QString, Drawing>& catalogue() {
    static const QHash<QString, Drawing> drawings = buildCatalogue();
    return drawings;
}

QPixmap render(const Drawing& draw, int side) {
    QPixmap pixmap(side, side);
    // A new pixmap's content is undefined, so it is cleared first; what the drawing leaves
    // uncovered stays transparent.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(side / kCanvas, side / kCanvas);
    draw(painter);
    return pixmap;
}

} // namespace

QIcon artworkNamed(const QString& name) {
    // The one name taken from the desktop's icon theme instead of the catalogue, so artworkNames
    // does not list it. The icon is null when the theme has none.
    if (name == QLatin1String("NSComputer")) {
        return QIcon::fromTheme(QStringLiteral("computer"));
    }
    // Filled one name at a time as icons are asked for, so drawings that are never shown cost no
    // rendering.
    static QHash<QString, QIcon> drawn;
    if (const auto found = drawn.constFind(name); found != drawn.constEnd()) {
        return *found;
    }
    const auto drawing = catalogue().constFind(name);
    // An unknown name gives a null icon and is not remembered.
    if (drawing == catalogue().constEnd()) {
        return {};
    }
    QIcon icon;
    // Each size is painted afresh from the shapes, so QIcon can pick a near match instead of
    // scaling one bitmap far up or down.
    for (const int side : {16, 22, 32, 64, 128, 256}) {
        icon.addPixmap(render(*drawing, side));
    }
    drawn.insert(name, icon);
    return icon;
}

QStringList artworkNames() {
    QStringList names = catalogue().keys();
    // A hash gives its keys in no fixed order; sorting makes the list the same on every run.
    names.sort();
    return names;
}

} // namespace tavrel::app

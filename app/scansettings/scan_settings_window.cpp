/*
 * Draws the pop-over's frame and keeps its shape, position and closing in step. Each setter and
 * each resize ends in outlineChanged, which renews or clears the mask and asks for a repaint, and
 * mask and painting both take their shape from backgroundPath. An event filter on the parent's
 * top-level window carries the pop-over along when that window moves. Closing runs through
 * closeEvent, where the two callbacks decide and report.
 */
#include "app/scansettings/scan_settings_window.h"

#include "desktop/qt/object_thread.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMoveEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <cstdlib>
#include <memory>
#include <string>
#include <xcb/xcb.h>

namespace tavrel::app {
namespace {

// Space between the outline and the controls inside it.
constexpr int kBodyPadding = 14;

// Asks for the atom with only_if_exists set, so the test creates no atom on the server; no atom
// means that no client can own the selection. xcb replies are malloc'ed, hence std::free, and a
// failed request gives a null reply, which counts as "no owner".
bool xcbSelectionHasOwner(xcb_connection_t* connection, const std::string& name) {
    const xcb_intern_atom_cookie_t atomCookie =
        xcb_intern_atom(connection, 1, static_cast<uint16_t>(name.size()), name.c_str());
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(connection, atomCookie, nullptr), &std::free);
    if (!atom || atom->atom == XCB_ATOM_NONE) {
        return false;
    }
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom),
                                      nullptr),
        &std::free);
    return owner && owner->owner != XCB_WINDOW_NONE;
}

} // namespace

bool displayHasCompositor() {
    const QString platform = QGuiApplication::platformName();
    if (platform.startsWith(QStringLiteral("wayland"))) {
        return true;
    }
    if (platform != QStringLiteral("xcb")) {
        return false;
    }
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr) {
        return false;
    }
    // The default screen's number from DISPLAY (":0.1" is screen 1); none given is screen 0.
    int screen = 0;
    if (const char* display = std::getenv("DISPLAY")) {
        const std::string text(display);
        // The dot counts only after the last colon: for "host.lan:0" it lies in the host name and
        // the screen stays 0.
        if (const auto dot = text.rfind('.'); dot != std::string::npos && dot > text.rfind(':')) {
            screen = std::atoi(text.c_str() + dot + 1);
        }
    }
    return xcbSelectionHasOwner(x11->connection(), "_NET_WM_CM_S" + std::to_string(screen));
}

KVQScanSettingsWindow::KVQScanSettingsWindow(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    // Kept out of the window list, as a part of its parent.
    setAttribute(Qt::WA_X11NetWmWindowTypeUtility);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kArrowHeight + kBodyPadding, kBodyPadding,
                               kArrowHeight + kBodyPadding, kBodyPadding);
    content_ = new QWidget(this);
    layout->addWidget(content_);
    arrowOffset_ = height() / 2;
    if (parent != nullptr) {
        // Move events arrive at the top-level window, so that one is followed even when the parent
        // is a widget inside it.
        followed_ = parent->window();
        followedPosition_ = followed_->pos();
        followed_->installEventFilter(this);
    }
}

KVQScanSettingsWindow::~KVQScanSettingsWindow() {
    if (followed_) {
        followed_->removeEventFilter(this);
    }
}

void KVQScanSettingsWindow::setDirection(ArrowDirection direction) {
    checkObjectThread(*this);
    direction_ = direction;
    outlineChanged();
}

void KVQScanSettingsWindow::setDrawsArrow(bool draws) {
    checkObjectThread(*this);
    drawsArrow_ = draws;
    outlineChanged();
}

void KVQScanSettingsWindow::setArrowOffset(int offset) {
    checkObjectThread(*this);
    // Clamped against the height of this moment; resizeEvent clamps again, so resize first when
    // the offset needs the new height.
    arrowOffset_ = clampArrowOffset(offset, height());
    outlineChanged();
}

QPainterPath KVQScanSettingsWindow::backgroundPath() const {
    checkObjectThread(*this);
    return popoverOutline(rect(), direction_, drawsArrow_, arrowOffset_);
}

// Asks for the compositor anew each time, so a mask left from an earlier call goes once a
// compositor runs.
void KVQScanSettingsWindow::outlineChanged() {
    if (displayHasCompositor()) {
        clearMask();
    } else {
        setMask(QRegion(backgroundPath().toFillPolygon().toPolygon()));
    }
    update();
}

void KVQScanSettingsWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath outline = backgroundPath();
    // A shade lighter than the window behind, with a dark edge, so that the arrow stands out
    // where it lies over the scan's panel.
    painter.fillPath(outline, palette().color(QPalette::Window).lighter(104));
    // Twice as wide as shown: the outer half falls outside the mask where one cuts the window.
    QPen border(palette().color(QPalette::Dark), 2.0);
    border.setJoinStyle(Qt::RoundJoin);
    painter.strokePath(outline, border);
}

void KVQScanSettingsWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrowOffset_ = clampArrowOffset(arrowOffset_, height());
    outlineChanged();
}

void KVQScanSettingsWindow::closeWithoutAsking() {
    checkObjectThread(*this);
    // close() delivers closeEvent before it returns, so the flag covers just this close. It is
    // reset afterwards on the window itself, so willClose must not delete the window directly.
    closingWithoutAsking_ = true;
    close();
    closingWithoutAsking_ = false;
}

void KVQScanSettingsWindow::closeEvent(QCloseEvent* event) {
    if (!closingWithoutAsking_ && shouldClose && !shouldClose()) {
        event->ignore();
        return;
    }
    event->accept();
    if (willClose) {
        willClose();
    }
}

bool KVQScanSettingsWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == followed_ && event->type() == QEvent::Move) {
        const QPoint now = followed_->pos();
        // Moves by the parent's shift, not to a fixed place: a parent going from x 100 to 130
        // takes the pop-over 30 to the right and keeps the distance between them.
        move(pos() + (now - followedPosition_));
        followedPosition_ = now;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace tavrel::app

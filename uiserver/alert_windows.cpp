/*
 * Shows the on-access threat alert and the device-control alert on screen. A panel or controller
 * gets its texts from the functions of alert_texts.h and hands them to its own AlertWindow, which
 * fills its labels, fits its height to the body and appears without taking the focus. The close
 * button and the frame's close box both end in the window's onClose callback, which clears the
 * texts and hides the window. AlertWindows passes the shell's calls on, and until connectShell has
 * run the quarantine button and the icon reset have no action behind them.
 */
#include "uiserver/alert_windows.h"

#include "desktop/common/text_lookup.h"
#include "desktop/qt/artwork.h"
#include "desktop/qt/object_thread.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace tavrel::uiserver {
namespace {

constexpr int kImageSize = 64;
// The window's width never changes; the body wraps inside it.
constexpr int kBodyWidth = 360;
// The body as the window is first laid out holds two lines.
constexpr int kBodyLines = 2;

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

// The system font one size down, as alert bodies use.
QFont smallSystemFont() {
    QFont font = QApplication::font();
    // A 10-point system font becomes 8.5 points.
    font.setPointSizeF(font.pointSizeF() * 0.85);
    return font;
}

// A window closed by its frame's close box goes the same way as its close button.
class AlertFrame : public QObject {
  public:
    // Takes the address of the window's callback, not a copy, because the owner assigns onClose
    // only after the window is built. The window is also the QObject parent, so the filter is
    // deleted with it.
    AlertFrame(QWidget* window, std::function<void()>* onClose)
        : QObject(window), onClose_(onClose) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Close && *onClose_) {
            (*onClose_)();
        }
        // Returning false lets the close event travel on to the widget, so the callback adds to
        // Qt's own closing and does not replace it.
        return false;
    }

  private:
    std::function<void()>* onClose_;
};

} // namespace

QPixmap alertImage() {
    QPixmap image =
        app::artworkNamed(QStringLiteral("warning-virus")).pixmap(kImageSize, kImageSize);
    // A painter cannot draw on a null pixmap. With the artwork missing, a transparent square of
    // the same size takes its place and the application icon is still drawn.
    if (image.isNull()) {
        image = QPixmap(kImageSize, kImageSize);
        image.fill(Qt::transparent);
    }
    // Half of 64 is 32, so the icon covers 32 by 32 pixels starting at (32, 32), the lower-right
    // quarter.
    const int half = kImageSize / 2;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setOpacity(1.0);
    painter.drawPixmap(QRect(half, half, half, half),
                       app::artworkNamed(QStringLiteral("Tavrel Anti-Virus")).pixmap(half, half));
    // Painting has to end before the pixmap is returned, since a pixmap should not be copied while
    // a painter is active on it.
    painter.end();
    return image;
}

AlertWindow::AlertWindow(QuarantineButton button)
    : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                           Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    // The alert arrives while the user works elsewhere: it must not take the keyboard.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowTitle(qt(app::localizedString("Tavrel Anti-Virus")));
    setWindowIcon(app::artworkNamed(QStringLiteral("Tavrel Anti-Virus")));
    icon_ = new QLabel(this);
    icon_->setPixmap(alertImage());
    icon_->setFixedSize(kImageSize, kImageSize);
    messageTitle_ = new QLabel(this);
    QFont bold = messageTitle_->font();
    bold.setBold(true);
    messageTitle_->setFont(bold);
    messageTitle_->setTextFormat(Qt::PlainText);
    messageBody_ = new QLabel(this);
    messageBody_->setFont(smallSystemFont());
    messageBody_->setTextFormat(Qt::RichText);
    messageBody_->setWordWrap(true);
    messageBody_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    messageBody_->setOpenExternalLinks(true);
    messageBody_->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    messageBody_->setFixedWidth(kBodyWidth);
    // Measured with the label's own font, so it must follow setFont. This height and
    // windowOrigHeight_ form the pair that resizeWindow calculates from.
    textFieldOrigHeight_ = kBodyLines * QFontMetrics(messageBody_->font()).lineSpacing();
    messageBody_->setFixedHeight(textFieldOrigHeight_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    // With Without, quarantineButton_ stays null, so only the owner of a With window may use
    // quarantineButton() unchecked.
    if (button == QuarantineButton::With) {
        quarantineButton_ = new QPushButton(qt(app::localizedString("Quarantine Manager")), this);
        // The callback is looked up at each click, so it can be set or replaced after
        // construction.
        connect(quarantineButton_, &QPushButton::clicked, this, [this] {
            if (onQuarantine) {
                onQuarantine();
            }
        });
        buttons->addWidget(quarantineButton_);
    }
    closeButton_ = new QPushButton(qt(app::localizedString("Close")), this);
    closeButton_->setDefault(true);
    connect(closeButton_, &QPushButton::clicked, this, [this] {
        if (onClose) {
            onClose();
        }
    });
    buttons->addWidget(closeButton_);

    auto* text = new QVBoxLayout;
    text->addWidget(messageTitle_);
    text->addWidget(messageBody_);
    text->addStretch();
    text->addLayout(buttons);
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(icon_, 0, Qt::AlignTop);
    layout->addLayout(text);
    // The window's size is set by hand here and in resizeWindow, so the layout must not impose
    // limits of its own.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    // Taken while the body label is fixed at two lines, so this is the window height that belongs
    // to textFieldOrigHeight_. Changing the body's height before this point would shift every
    // later resize.
    windowOrigHeight_ = layout->sizeHint().height();
    setFixedSize(layout->sizeHint().width(), windowOrigHeight_);
    installEventFilter(new AlertFrame(this, &onClose));
}

// Replaces the stored texts and updates the labels but does not show the window; showWindow does
// that.
void AlertWindow::setTexts(const AlertTexts& texts,
                           const std::optional<std::string>& customMessage) {
    app::checkObjectThread(*this);
    texts_ = texts;
    customMessage_ = customMessage;
    refreshWindow();
}

// Empties only the stored texts. The labels keep their contents, and a later refreshWindow returns
// early until setTexts supplies a new title and body.
void AlertWindow::clearTexts() {
    app::checkObjectThread(*this);
    texts_ = {};
}

void AlertWindow::showWindow() {
    app::checkObjectThread(*this);
    refreshWindow();
    show();
    // Raises without activating, so the keyboard focus stays where the user is typing.
    raise();
}

void AlertWindow::refreshWindow() {
    // Both parts are needed: if either is empty, the labels and the size stay as they were.
    if (texts_.title.empty() || texts_.body.empty()) {
        return;
    }
    messageTitle_->setText(qt(texts_.title));
    // The body label renders rich text, so the plain body and the administrator's message go
    // through alertRichText first. The title label is plain text and takes its string directly.
    messageBody_->setText(qt(alertRichText(texts_.body, customMessage_)));
    resizeWindow();
}

// Computes from the original heights, not the current ones, so repeated calls do not add up. For
// example, with an original body of 30 pixels in a window of 120, a body needing 75 gives 120 +
// (75 - 30) = 165, and a following one needing 15 gives 105.
void AlertWindow::resizeWindow() {
    // The label measures no less than its current height: lift the bounds before measuring.
    messageBody_->setMinimumHeight(0);
    messageBody_->setMaximumHeight(QWIDGETSIZE_MAX);
    const int needed = messageBody_->heightForWidth(kBodyWidth);
    messageBody_->setFixedHeight(needed);
    // The top edge stays where it is: the window grows or shrinks downwards.
    setFixedSize(width(), windowOrigHeight_ + (needed - textFieldOrigHeight_));
    update();
}

OnAccessAlertPanel::OnAccessAlertPanel(RunLoop& loop, ThreatAlertState::HiddenFile hidden)
    : state_(std::move(hidden)) {
    // The timer and both window callbacks capture this, so the panel must stay at one address
    // while they can run.
    cleanupTimer_ = loop.addRepeatingTimer(kResetInterval, [this] { resetThreatsSeen(); });
    window_.onClose = [this] { closeAlert(); };
    window_.onQuarantine = [this] { openQM(); };
}

void OnAccessAlertPanel::setQuarantineInvocation(std::function<void()> invocation) {
    affinity_.check();
    quarantineInvocation_ = std::move(invocation);
}

void OnAccessAlertPanel::setResetIconInvocation(std::function<void()> invocation) {
    affinity_.check();
    resetIconInvocation_ = std::move(invocation);
}

void OnAccessAlertPanel::resetIcon() {
    if (resetIconInvocation_) {
        resetIconInvocation_();
    }
}

// A repeated threat only resets the icon, and one hidden from this user changes nothing on screen.
// Only Show reaches the window.
void OnAccessAlertPanel::displayAlertForThreat(const pl::Dictionary& threat,
                                               const std::optional<std::string>& alertMessage) {
    affinity_.check();
    const ThreatAlertState::Result result = state_.displayAlertForThreat(threat);
    switch (result.outcome) {
    case ThreatAlertState::Outcome::AlreadySeen:
        resetIcon();
        return;
    case ThreatAlertState::Outcome::NotForUser:
        return;
    case ThreatAlertState::Outcome::Show:
        break;
    }
    // No value leaves the button in its present state. The pointer is not null because this panel
    // builds its window with the button.
    if (result.quarantineEnabled) {
        window_.quarantineButton()->setEnabled(*result.quarantineEnabled);
    }
    window_.setWindowTitle(QString::fromStdString(app::localizedString("Tavrel Anti-Virus")));
    window_.setTexts(result.texts, alertMessage);
    window_.showWindow();
}

// Reached from the close button and, through the event filter, from the frame's close box.
void OnAccessAlertPanel::closeAlert() {
    affinity_.check();
    window_.clearTexts();
    resetIcon();
    window_.hide();
}

// Ends like closeAlert, but runs the quarantine action before the icon is reset and the window
// hidden.
void OnAccessAlertPanel::openQM() {
    affinity_.check();
    window_.clearTexts();
    if (quarantineInvocation_) {
        quarantineInvocation_();
    }
    resetIcon();
    window_.hide();
}

// Called by the repeating 300-second timer. It starts a new period, so a threat reported as
// AlreadySeen until now can be shown again.
void OnAccessAlertPanel::resetThreatsSeen() {
    affinity_.check();
    state_.resetThreatsSeen();
}

// onQuarantine is left unset because this window is built without that button.
KVQDeviceControlAlertController::KVQDeviceControlAlertController() {
    window_.onClose = [this] { closeAlert(); };
}

void KVQDeviceControlAlertController::displayAlertForEvents(
    const pl::Array& events, const std::optional<std::string>& customMessage) {
    affinity_.check();
    const std::optional<AlertTexts> texts = deviceAlertTexts(events);
    // With no events there are no texts, and a window already open keeps its earlier alert.
    if (!texts) {
        return;
    }
    window_.setTexts(*texts, customMessage);
    window_.showWindow();
}

// Unlike the threat alert's closing, this leaves the icon alone.
void KVQDeviceControlAlertController::closeAlert() {
    affinity_.check();
    window_.clearTexts();
    window_.hide();
}

void AlertWindows::displayAlertForThreat(const pl::Dictionary& threat,
                                         const std::optional<std::string>& alertMessage) {
    affinity_.check();
    threatAlert_.displayAlertForThreat(threat, alertMessage);
}

void AlertWindows::displayAlertForEvents(const pl::Array& events,
                                         const std::optional<std::string>& customMessage) {
    affinity_.check();
    deviceAlert_.displayAlertForEvents(events, customMessage);
}

// Both callbacks hold the server by reference, so it must live as long as they can be called.
void AlertWindows::connectShell(UIServer& server) {
    affinity_.check();
    threatAlert_.setQuarantineInvocation([&server] { server.displayQuarantineManager(); });
    threatAlert_.setResetIconInvocation([&server] { server.resetOnAccessNotification(); });
}

} // namespace tavrel::uiserver

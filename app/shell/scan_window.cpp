/*
 * Builds and runs the main scan window: one panel for the default scan, a list of the other scans
 * that can be folded away, and a bar of buttons. windowDidLoad must come first, since it builds
 * the views, restores the saved geometry and only then registers for the manager's notifications.
 * Those notifications add, remove and refresh panels, but wait in a queue while the settings
 * pop-over is open. Folding runs as a pair of chained animations, and the list's unfolded size is
 * remembered apart from its present one, so that it survives folding and restarts. A timer set for
 * the next local midnight, and changes of clock or time zone, refresh what the panels say about
 * scheduled scans.
 */
#include "app/shell/scan_window.h"

#include "app/quarantine/quarantine_window.h"
#include "app/shell/application_defaults.h"
#include "app/shell/scan_log.h"
#include "clients/scanserver/scan_server_constants.h"
#include "desktop/common/internal_consistency.h"
#include "desktop/qt/artwork.h"
#include "desktop/qt/dialog_service.h"
#include "desktop/qt/display_texts.h"
#include "outside/scankit/scan_keys.h"
#include "platform/log/client.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <ctime>

namespace tavrel::app {
namespace {

namespace kit = scankit;

// The window as it is first built (the list shown): the default scan on top, a gap, the list,
// and the bar of buttons at the bottom.
constexpr int kWindowWidth = 560;
constexpr int kGapHeight = 10;
constexpr int kListHeight = 2 * kKVQScanViewPanelHeight;
constexpr int kBarHeight = 40;
// Serves both as the window's largest size and as the limit for sizes read back from the settings.
constexpr int kMaximumExtent = 4000;
// A shown list at least one panel high.
constexpr int kWindowHeight = kKVQScanViewPanelHeight + kGapHeight + kListHeight + kBarHeight;
// The gap goes away together with the list, so folding takes the gap's height plus the list's
// height off the window.
constexpr int kConcealedHeight = kKVQScanViewPanelHeight + kBarHeight;
constexpr int kProgressMarks = 16;
constexpr double kAnimationSeconds = 0.5;
// Length of each half of the pair when the window is hidden; discloseListView blocks for that
// time, so it is short.
constexpr int kHiddenWindowMilliseconds = 50;

using display::format;
using display::text;

// Holds exactly one capture group, so a pattern that inserts it four times gets captures 1 to 4 in
// order. It takes "560" and "-12.5", but not ".5" or "1e3".
const QString kNumber = QStringLiteral("(-?\\d+(?:\\.\\d+)?)");

// Halves go away from zero: "10.4" gives 10 and "-12.5" gives -13.
int rounded(const QString& number) {
    return static_cast<int>(std::lround(number.toDouble()));
}

// For positions, which may be negative on a screen left of or above the primary one. Both limits
// are exclusive, so 99999 passes and 100000 does not.
bool sane(int value) {
    return value > -100000 && value < 100000;
}

// Holds an opacity effect on a widget, for the list's fades.
void setAlpha(QWidget* widget, double alpha) {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
    if (alpha >= 1.0) {
        // The widget owns its effect and deletes it when another one, or null, is set. At full
        // opacity the widget is therefore left with no effect, and the pointer read above must not
        // be used after this line.
        widget->setGraphicsEffect(nullptr);
        return;
    }
    if (effect == nullptr) {
        effect = new QGraphicsOpacityEffect(widget);
        widget->setGraphicsEffect(effect);
    }
    effect->setOpacity(alpha);
}

// Calls back when the watched widget receives a close event, before the widget handles it. The
// event is passed on, so the filter observes the close without preventing it.
class SettingsCloseFilter : public QObject {
  public:
    explicit SettingsCloseFilter(std::function<void()> closed) : closed_(std::move(closed)) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close) {
            // Calling a copy keeps the function and its captures alive to the end of the call,
            // whatever the call does to the member.
            auto closed = closed_;
            closed();
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    std::function<void()> closed_;
};

// The next local midnight after `now`, by the calendar of the process's time zone (days are not
// always 86,400 s long).
WallClock::TimePoint nextLocalMidnight(WallClock::TimePoint now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // mktime brings a day past the month's end into range: 31 January becomes day 32 and comes out
    // as 1 February. A time that is exactly midnight gives the midnight of the following day, so
    // the result lies after `now`.
    local.tm_mday += 1;
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // A negative value makes mktime work out whether summer time holds at the new midnight.
    // Keeping today's flag would put the result an hour off on a day when the clocks change.
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

} // namespace

// Writes a rectangle as text: x 100, y 50, width 560 and height 400 give "{{100, 50}, {560,
// 400}}". rectFromString reads this form back and insists on the same brackets, commas and single
// spaces.
QString stringFromRect(const QRect& rect) {
    return QStringLiteral("{{%1, %2}, {%3, %4}}")
        .arg(rect.x())
        .arg(rect.y())
        .arg(rect.width())
        .arg(rect.height());
}

QString stringFromSize(const QSize& size) {
    return QStringLiteral("{%1, %2}").arg(size.width()).arg(size.height());
}

std::optional<QRect> rectFromString(const QString& text) {
    // Built once and reused. arg() replaces each %1 with the number pattern, which gives the four
    // captures read below.
    static const QRegularExpression form(
        QStringLiteral("^\\{\\{%1, %1\\}, \\{%1, %1\\}\\}$").arg(kNumber));
    const auto match = form.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const QRect rect(rounded(match.captured(1)), rounded(match.captured(2)),
                     rounded(match.captured(3)), rounded(match.captured(4)));
    // One value out of range rejects the whole text, so a caller gets either a complete usable
    // rectangle or nothing. Width and height must lie between 1 and kMaximumExtent.
    if (!sane(rect.x()) || !sane(rect.y()) || rect.width() <= 0 || rect.height() <= 0 ||
        rect.width() > kMaximumExtent || rect.height() > kMaximumExtent) {
        return std::nullopt;
    }
    return rect;
}

std::optional<QSize> sizeFromString(const QString& text) {
    static const QRegularExpression form(QStringLiteral("^\\{%1, %1\\}$").arg(kNumber));
    const auto match = form.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const QSize size(rounded(match.captured(1)), rounded(match.captured(2)));
    // Zero is accepted here, unlike in rectFromString, because the text holds the list area's
    // size, and layoutContents can give that area a height of 0.
    if (size.width() < 0 || size.height() < 0 || size.width() > kMaximumExtent ||
        size.height() > kMaximumExtent) {
        return std::nullopt;
    }
    return size;
}

KVQScanWindow::KVQScanWindow(KVQScanWindowController& controller) : controller_(controller) {}

void KVQScanWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The layout comes before the notice, because windowDidResize records the scroll area's
    // geometry and would otherwise store the one from before the resize.
    controller_.layoutContents();
    controller_.windowDidResize();
}

void KVQScanWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    controller_.windowDidMove();
}

void KVQScanWindow::closeEvent(QCloseEvent* event) {
    // The window refuses to close while the settings pop-over is open, since the pop-over belongs
    // to a panel inside it.
    if (!controller_.windowShouldClose()) {
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

bool KVQScanWindow::event(QEvent* event) {
    // While the pop-over is open the activation is consumed here, so QWidget does not treat the
    // window as the active one. setSettingsWindowVisible switches the flag.
    if (event->type() == QEvent::WindowActivate && !canBecomeKeyWindow_) {
        return true;
    }
    return QWidget::event(event);
}

KVQScanWindowController::KVQScanWindowController(KVQScanManager& manager,
                                                 ScanWindowEnvironment environment)
    : manager_(manager), environment_(std::move(environment)), alert_(manager) {
    // An environment without a clock gets the machine's, so the timer code can use the clock
    // without testing it for null.
    if (!environment_.clock) {
        environment_.clock = machineWallClock();
    }
}

KVQScanWindowController::~KVQScanWindowController() {
    // The observers, the timer and the two watches call back into this object. They go first, so
    // that no callback can reach views that are already being torn down.
    registrations_.clear();
    midnightTimer_.reset();
    clockChanges_.reset();
    timeZoneWatch_.reset();
    delete animation1_;
    delete animation2_;
    // The pop-over may still exist at this point, so it must let go of the filter that is about to
    // be destroyed with this object.
    if (settingsWindow_ && settingsCloseFilter_) {
        settingsWindow_->removeEventFilter(settingsCloseFilter_.get());
    }
}

void KVQScanWindowController::buildWindow() {
    window_ = std::make_unique<KVQScanWindow>(*this);
    window_->setObjectName(QStringLiteral("KVQScanWindow"));
    window_->setWindowTitle(text("Tavrel Anti-Virus"));
    single_ = new KVQScanSingleView(manager_, alert_, window_.get());
    scroll_ = new QScrollArea(window_.get());
    scroll_->setWidgetResizable(false);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_ = new KVQScanListView(manager_, alert_, scroll_);
    disclosure_ = new QToolButton(window_.get());
    disclosure_->setCheckable(true);
    // Set before the toggled signal is connected further down, so building the window in its
    // unfolded state starts no animation.
    disclosure_->setChecked(true);
    disclosure_->setArrowType(Qt::DownArrow);
    disclosure_->setAutoRaise(true);
    disclosure_->setToolTip(text("Show or hide the list of scans"));
    add_ = new QPushButton(QStringLiteral("+"), window_.get());
    remove_ = new QPushButton(QStringLiteral("\u2212"), window_.get());
    actions_ = new QPushButton(window_.get());
    actions_->setIcon(artworkNamed(QStringLiteral("NSActionTemplate")));
    actions_->setText(QStringLiteral("\u2699"));
    actionsMenu_ = new QMenu(window_.get());
    // The object names double as the action names that validateMenuItem understands. They are
    // compared as text each time the menu is about to show, and a name it does not know leaves its
    // item disabled.
    actionsMenu_->addAction(text("Settings..."), [this] { showScanSettings(); })
        ->setObjectName(QStringLiteral("showScanSettings:"));
    actionsMenu_->addAction(text("Show Log"), [this] { showScanLog(); })
        ->setObjectName(QStringLiteral("showScanLog:"));
    actionsMenu_->addAction(text("Duplicate"), [this] { duplicateScan(); })
        ->setObjectName(QStringLiteral("duplicateScan:"));
    QObject::connect(actionsMenu_, &QMenu::aboutToShow, [this] {
        for (QAction* action : actionsMenu_->actions()) {
            action->setEnabled(validateMenuItem(action->objectName().toStdString()));
        }
    });
    // The menu opens on the press of the button, and an open popup takes the mouse release for
    // itself, so the button has to be raised by hand when the menu hides.
    QObject::connect(actionsMenu_, &QMenu::aboutToHide, [this] { actions_->setDown(false); });
    qmButton_ = new QPushButton(text("Quarantine Manager"), window_.get());
    qmButton_->setIconSize(QSize(16, 16));
    schedulerWaiting_ = new QLabel(text("Waiting for the scan scheduler..."), window_.get());
    schedulerWaiting_->setHidden(!manager_.schedulerAwaitsAnswer());

    QObject::connect(disclosure_, &QToolButton::toggled, [this](bool on) {
        disclosure_->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
        discloseListView();
    });
    QObject::connect(add_, &QPushButton::clicked, [this] { addItem(); });
    QObject::connect(remove_, &QPushButton::clicked, [this] { removeItems(); });
    QObject::connect(actions_, &QPushButton::pressed, [this] { itemActions(); });
    QObject::connect(qmButton_, &QPushButton::clicked, [this] { showQuarantineManagerWindow(); });

    // The application's menus stand at the window's top, as Linux desktops keep them.
    menuBar_ = new QMenuBar(window_.get());
    // The children are placed by hand, and layoutContents takes the menu bar's height as the top
    // of everything else, so that height is fixed before the first layout.
    menuBar_->setFixedHeight(menuBar_->fontMetrics().height() + 10);
    const int menuHeight = menuBar_->height();
    window_->setMinimumSize(kWindowWidth, kConcealedHeight + menuHeight);
    window_->setMaximumSize(kMaximumExtent, kMaximumExtent);
    window_->resize(kWindowWidth, kWindowHeight + menuHeight);
    // A hidden window gets its resize event only when it is shown. The layout is run directly,
    // because windowDidLoad measures the views right after this method returns.
    layoutContents();
}

void KVQScanWindowController::layoutContents() {
    affinity_.check();
    // Until buildWindow has made the window and its top panel there is nothing to place.
    if (!window_ || single_ == nullptr) {
        return;
    }
    const int width = window_->width();
    const int height = window_->height();
    const int top = menuBar_->height();
    menuBar_->setGeometry(0, 0, width, top);
    single_->setGeometry(0, top, width, kKVQScanViewPanelHeight);
    const int listTop = top + kKVQScanViewPanelHeight + kGapHeight;
    // The list gets what the menu bar, the panel, the gap and the bar leave over. In a folded
    // window the menu bar, panel and button bar fill the height exactly, so the sum comes to minus
    // the 10-pixel gap and is raised to 0.
    scroll_->setGeometry(0, listTop, width, std::max(0, height - listTop - kBarHeight));
    list_->adjustFrameSize();
    const int barTop = height - kBarHeight;
    disclosure_->setGeometry(8, barTop + 8, 24, 24);
    add_->setGeometry(40, barTop + 8, 28, 24);
    remove_->setGeometry(70, barTop + 8, 28, 24);
    actions_->setGeometry(100, barTop + 8, 40, 24);
    qmButton_->adjustSize();
    qmButton_->move(width - qmButton_->width() - 8, barTop + 8);
    // The label runs from x 148 to 8 pixels before the quarantine button. In a 560-pixel window
    // with a 150-pixel button the button stands at 402, so the label is 246 wide and ends at 394.
    schedulerWaiting_->setGeometry(148, barTop + 8, std::max(0, qmButton_->x() - 156), 24);
}

void KVQScanWindowController::windowDidLoad() {
    affinity_.check();
    buildWindow();
    // Step 2: the scans.
    showDefaultScan(manager_.defaultScan());
    list_->addPanelsForScans(manager_.scans());
    list_->setContextMenu(actionsMenu_);
    // Steps 3 and 4: the defaults and the sizes the window was built with.
    QSettings settings;
    const QVariant displayList = settings.value(QLatin1String(kQDMDisplayScanListKey));
    const QVariant frameText = settings.value(QLatin1String(kKVQScanWindowFrameKey));
    const QVariant sizeText = settings.value(QLatin1String(kKVQScanWindowScrollViewSizeKey));
    // Taken before the saved state is applied: these are the limits of the folded window, and
    // finishDisclosure sets them again after each folding.
    minSizeConcealed_ = window_->minimumSize();
    maxSize_ = window_->maximumSize();
    disclosedScrollFrame_ = scroll_->geometry();
    // Step 5.
    bool restored = false;
    restoreWindowState(displayList, frameText, sizeText, &restored);
    // Steps 6 and 7.
    offset_ = QSize(window_->width() - scroll_->width(),
                    scroll_->geometry().top() - single_->geometry().bottom() - 1);
    // The top view is one panel high, so the smallest unfolded window has room for the gap and one
    // panel of the list.
    minSizeDisclosed_ = QSize(minSizeConcealed_.width(),
                              minSizeConcealed_.height() + offset_.height() + single_->height());
    window_->setMinimumSize(minSizeDisclosed_);
    // Step 8.
    add_->setEnabled(true);
    actions_->setEnabled(true);
    remove_->setEnabled(false);
    updateQuarantineManagerButtonState();
    // Until now the save methods return at once, so building and restoring the window cannot
    // overwrite the stored values. It is set before the clicks below, so that the folding they
    // cause is saved.
    loaded_ = true;
    // Steps 9 and 10.
    if (!displayList.isValid()) {
        // Without a stored choice the list starts folded. A click runs the same path as the
        // user's, and since the window is still hidden, discloseListView returns only when the
        // folding is complete. Centring afterwards therefore measures the final height.
        disclosure_->click();
        centerWindow();
    } else if (!displayList.toBool()) {
        disclosure_->click();
    }
    if (!restored) {
        centerWindow();
    }
    // Step 11.
    observe();
    resetMidnightTimer();
}

void KVQScanWindowController::restoreWindowState(const QVariant& displayList,
                                                 const QVariant& frameText,
                                                 const QVariant& sizeText, bool* restored) {
    // The frame and the list size are used together or not at all. When either is missing or
    // unreadable, the window keeps its built size, and the caller centres it because `restored`
    // stays false.
    if (!frameText.isValid() || !sizeText.isValid()) {
        return;
    }
    std::optional<QRect> frame = rectFromString(frameText.toString());
    const std::optional<QSize> size = sizeFromString(sizeText.toString());
    if (!frame || !size) {
        return;
    }
    bool onScreen = false;
    for (QScreen* screen : QGuiApplication::screens()) {
        // Touching one screen's usable area is enough. A frame saved on a monitor that is no
        // longer connected touches none and is dropped.
        onScreen = onScreen || screen->availableGeometry().intersects(*frame);
    }
    if (!onScreen) {
        return;
    }
    // The saved frame is that of a folded window, but the window is still unfolded here. Its
    // unfolded size is rebuilt from the saved list size, and windowDidLoad folds it afterwards.
    // With window and list both 560 wide now and a saved list width of 700, the window becomes 560
    // + 700 - 560 = 700 wide; the height works the same way.
    if (displayList.isValid() && !displayList.toBool()) {
        frame->setWidth(window_->width() + size->width() - scroll_->width());
        frame->setHeight(window_->height() + size->height() - scroll_->height());
    }
    window_->setGeometry(*frame);
    // The window is still hidden and has had no resize event, so the list must be laid out by hand
    // before its new geometry is recorded.
    layoutContents();
    disclosedScrollFrame_ = scroll_->geometry();
    *restored = true;
}

void KVQScanWindowController::centerWindow() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return;
    }
    QRect frame = window_->geometry();
    frame.moveCenter(screen->availableGeometry().center());
    window_->move(frame.topLeft());
}

void KVQScanWindowController::showWindow() {
    affinity_.check();
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void KVQScanWindowController::startOrCancelFullScan() {
    affinity_.check();
    if (auto* controller = single_->scanViewController()) {
        controller->scanAction();
    }
}

void KVQScanWindowController::refreshScanViewPanels() {
    affinity_.check();
    if (auto* controller = single_->scanViewController()) {
        controller->refreshNextScheduledScan();
    }
    for (std::size_t index = 0; index < list_->panelCount(); ++index) {
        list_->panelAtIndex(index)->refreshNextScheduledScan();
    }
}

// Answers from the disclosure button, which changes when a folding starts. During an animation
// this is the state being reached, not the one on screen.
bool KVQScanWindowController::listShown() const {
    affinity_.check();
    return disclosure_->isChecked();
}

// ---- Disclosure ----------------------------------------------------------------------------

void KVQScanWindowController::finishRunningPair() {
    // A second toggle during an animation completes the running pair at once. Both halves jump to
    // their last frame in order, so the window has the first pair's final size before the next
    // pair measures its start.
    if (animation1_ == nullptr && animation2_ == nullptr) {
        return;
    }
    for (QVariantAnimation* animation : {animation1_, animation2_}) {
        if (animation != nullptr) {
            animation->stop();
            animation->setCurrentTime(animation->duration());
        }
    }
    delete animation1_;
    delete animation2_;
    animation1_ = nullptr;
    animation2_ = nullptr;
    // The direction comes from the remembered flag, because the button already shows the new
    // state.
    finishDisclosure(showingPair_);
}

void KVQScanWindowController::discloseListView() {
    affinity_.check();
    finishRunningPair();
    const bool showing = disclosure_->isChecked();
    showingPair_ = showing;
    const double list = disclosedScrollFrame_.height();
    const double gap = offset_.height();
    // The half second is shared in proportion to the heights, so both halves move at the same
    // speed. A gap of 10 and a list of 190 give 25 ms and 475 ms. The lower limit of 1 prevents a
    // division by zero when both heights are 0.
    const double total = std::max(1.0, gap + list);
    const int shiftMs = static_cast<int>(std::lround(1000.0 * kAnimationSeconds * gap / total));
    const int listMs = static_cast<int>(std::lround(1000.0 * kAnimationSeconds * list / total));
    // How much wider the unfolded window is than the folded one: a list 700 wide with no side
    // offset, against a folded width of 560, gives 140.
    const int width = disclosedScrollFrame_.width() + offset_.width() - minSizeConcealed_.width();
    const int l = disclosedScrollFrame_.height();
    const int g = offset_.height();
    // Both sequences from the frame at the start; each keeps the top edge (y) in place.
    const QRect start = window_->geometry();
    auto frame = [&](int dw, int dh) {
        return QRect(start.x(), start.y(), start.width() + dw, start.height() + dh);
    };
    auto makeAnimation = [&](QRect from, QRect to, int milliseconds) {
        auto* animation = new QVariantAnimation;
        animation->setStartValue(from);
        animation->setEndValue(to);
        animation->setDuration(milliseconds);
        animation->setEasingCurve(QEasingCurve::Linear);
        // Every frame of the pair keeps the top-left corner: only the size changes.
        QObject::connect(animation, &QVariantAnimation::valueChanged,
                         [this](const QVariant& value) { window_->resize(value.toRect().size()); });
        QObject::connect(animation, &QVariantAnimation::finished,
                         [this, animation] { animationDidEnd(animation); });
        return animation;
    };
    if (showing) {
        // Unfolding opens the gap first and then grows the list, with any extra width. Folding
        // below does the reverse, so that the list is gone before the gap closes.
        const QRect shifted = frame(0, g);
        animation1_ = makeAnimation(start, shifted, shiftMs);
        animation2_ = makeAnimation(shifted, frame(width, l + g), listMs);
        lastMark_ = 0.0;
        QObject::connect(animation2_, &QVariantAnimation::valueChanged, [this] {
            progressMark(animation2_ == nullptr || animation2_->duration() == 0
                             ? 1.0
                             : double(animation2_->currentTime()) / animation2_->duration());
        });
    } else {
        // The controls that act on the list are disabled at once, before it fades.
        // finishDisclosure hides the buttons when the folding ends, and enables the list again at
        // the end of the next unfolding.
        list_->setListEnabled(false);
        add_->setEnabled(false);
        remove_->setEnabled(false);
        actions_->setEnabled(false);
        const QRect hidden = frame(-width, -l);
        // The fade is tied to this half alone, in which the list shrinks: halfway through it the
        // opacity is 0.5.
        animation1_ = makeAnimation(start, hidden, listMs);
        animation2_ = makeAnimation(hidden, frame(-width, -(g + l)), shiftMs);
        QObject::connect(animation1_, &QVariantAnimation::valueChanged, [this] {
            if (animation1_ != nullptr && animation1_->duration() > 0) {
                setAlpha(scroll_,
                         1.0 - double(animation1_->currentTime()) / animation1_->duration());
            }
        });
    }
    // Sizes limit the animation's frames: open them for its length.
    window_->setMinimumSize(0, 0);
    window_->setMaximumSize(kMaximumExtent, kMaximumExtent);
    const bool visible = window_->isVisible();
    if (!visible) {
        animation1_->setDuration(kHiddenWindowMilliseconds);
        animation2_->setDuration(kHiddenWindowMilliseconds);
    } else if (shiftHeld ? shiftHeld()
                         : QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ShiftModifier)) {
        // With Shift held, each half takes ten times as long, so the usual half second becomes
        // about five.
        animation1_->setDuration(animation1_->duration() * 10);
        animation2_->setDuration(animation2_->duration() * 10);
    }
    animation1_->start();
    if (!visible) {
        // A hidden window's disclosure blocks until both animations ended.
        QEventLoop wait;
        // The pointers are cleared by animationDidEnd, so the loop must keep serving the timers
        // that drive the animations. User input is excluded, so that a click cannot start another
        // folding inside this one.
        while (animation1_ != nullptr || animation2_ != nullptr) {
            wait.processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::ExcludeUserInputEvents,
                               10);
        }
    }
}

void KVQScanWindowController::progressMark(double progress) {
    // The second animation of a showing pair reaches its marks at k/16.
    while (lastMark_ + 1.0 / kProgressMarks <= progress + 1e-9 && lastMark_ < 1.0) {
        lastMark_ += 1.0 / kProgressMarks;
        setAlpha(scroll_, lastMark_);
        // The list and its buttons appear at the first mark, not at the start of the pair, so they
        // stay out of sight while only the gap is opening.
        scroll_->setVisible(true);
        add_->setVisible(true);
        remove_->setVisible(true);
        actions_->setVisible(true);
    }
}

void KVQScanWindowController::animationDidEnd(QVariantAnimation* animation) {
    if (animation == animation1_) {
        // The pointer is cleared before the second half starts, since a non-null pointer means a
        // half still to be finished. The object is in the middle of sending its own signal, so it
        // is deleted later, not here.
        animation1_ = nullptr;
        animation->deleteLater();
        if (animation2_ != nullptr) {
            animation2_->start();
        }
        return;
    }
    if (animation == animation2_) {
        animation2_ = nullptr;
        animation->deleteLater();
        // With both pointers null, windowDidResize counts resizes again, and the waiting loop of a
        // hidden window can end.
        finishDisclosure(showingPair_);
    }
}

void KVQScanWindowController::finishDisclosure(bool shown) {
    if (shown) {
        setAlpha(scroll_, 1.0);
        scroll_->setVisible(true);
        window_->setMinimumSize(minSizeDisclosed_);
        window_->setMaximumSize(maxSize_);
        list_->setListEnabled(true);
        add_->setEnabled(true);
        actions_->setEnabled(true);
        add_->setVisible(true);
        remove_->setVisible(true);
        actions_->setVisible(true);
        updateRemoveButtonState();
    } else {
        scroll_->setVisible(false);
        window_->setMinimumSize(minSizeConcealed_);
        // Equal minimum and maximum sizes keep the user from resizing a folded window.
        window_->setMaximumSize(minSizeConcealed_);
        add_->setVisible(false);
        remove_->setVisible(false);
        actions_->setVisible(false);
    }
    // The list's shown or hidden state is written from here alone; the resize path saves without
    // it.
    saveWindowState(true);
}

void KVQScanWindowController::saveWindowState(bool all) {
    if (!loaded_) {
        return;
    }
    QSettings settings;
    if (all) {
        settings.setValue(QLatin1String(kQDMDisplayScanListKey), listShown());
    }
    settings.setValue(QLatin1String(kKVQScanWindowFrameKey), stringFromRect(window_->geometry()));
    // This is the remembered unfolded size, not the scroll area's present one. A folded window
    // therefore keeps the list height to return to, and restoreWindowState can rebuild the
    // unfolded window from it.
    settings.setValue(QLatin1String(kKVQScanWindowScrollViewSizeKey),
                      stringFromSize(disclosedScrollFrame_.size()));
    settings.sync();
}

void KVQScanWindowController::windowDidResize() {
    affinity_.check();
    // The frames of an animation are resizes too. Recording them would replace the remembered list
    // size with a half-folded one.
    if (!loaded_ || animation1_ != nullptr || animation2_ != nullptr) {
        return;
    }
    if (listShown()) {
        disclosedScrollFrame_ = scroll_->geometry();
    } else {
        // A folded list has a height of 0, so only the width is taken over; copying the height
        // would lose the size to unfold to.
        disclosedScrollFrame_.setWidth(scroll_->width());
    }
    saveWindowState(false);
}

void KVQScanWindowController::windowDidMove() {
    affinity_.check();
    if (!loaded_) {
        return;
    }
    QSettings settings;
    // A move changes neither the list's state nor its size, so only the frame is written.
    settings.setValue(QLatin1String(kKVQScanWindowFrameKey), stringFromRect(window_->geometry()));
    settings.sync();
}

bool KVQScanWindowController::windowShouldZoom() const {
    affinity_.check();
    return listShown() && !settingsWindowVisible_;
}

bool KVQScanWindowController::windowShouldClose() const {
    affinity_.check();
    return !settingsWindowVisible_;
}

// ---- Actions -------------------------------------------------------------------------------

void KVQScanWindowController::addItem() {
    affinity_.check();
    if (settingsWindowVisible_) {
        return;
    }
    // Tells scanAdded that the next scan to reach the list was asked for here, so that it selects
    // that scan and opens its settings. It is set before the call, in case the notification comes
    // during it.
    userAddedScan_ = true;
    manager_.addScanWithUniqueName();
}

QString KVQScanWindowController::scanNamesStringWithList(
    const std::vector<std::pair<QString, QString>>& list) {
    if (list.empty()) {
        raiseInternalInconsistency("expected at least one scan name");
        return QString();
    }
    // The caller's text supplies the outermost quotation marks, so the result starts and ends
    // without them. The names A, B and C give A", "B" and "C, which reads correctly once it stands
    // between the caller's quotes.
    QString joined = list.front().first;
    for (std::size_t index = 1; index < list.size(); ++index) {
        const QString separator =
            index + 1 == list.size() ? QStringLiteral("\" ") + text("and") : QStringLiteral("\",");
        joined += separator + QStringLiteral(" \"") + list[index].first;
    }
    return joined;
}

void KVQScanWindowController::removeItems() {
    affinity_.check();
    const std::vector<ScanPtr> selected = list_->selectedScans();
    if (selected.empty()) {
        return;
    }
    std::vector<std::pair<QString, QString>> system;
    std::vector<std::pair<QString, QString>> user;
    for (const ScanPtr& scan : selected) {
        // Scans are kept as pairs of name and identifier: the name goes into the question, and the
        // identifier is what the removal uses.
        auto entry = std::make_pair(QString::fromStdString(scan->name()),
                                    QString::fromStdString(scan->identifier()));
        (scan->group() == kit::QDMScanGroupSystem ? system : user).push_back(std::move(entry));
    }
    if (QSettings().value(QLatin1String(kRemoveScanAlertSuppressedKey)).toBool()) {
        removeScans(system, user);
        return;
    }
    std::vector<std::pair<QString, QString>> names = user;
    names.insert(names.end(), system.begin(), system.end());
    AlertSpec alert;
    alert.title = format("Are you sure you want to remove \"%@\"?",
                         scanNamesStringWithList(names).toStdString());
    const std::string_view informative =
        system.empty() ? "You can't undo this action."
        : user.empty() ? "This action requires authentication since these are system scans."
                       : "This action requires authentication since some of these are system "
                         "scans.";
    alert.informativeText = format("%@", localizedString(informative));
    alert.defaultButton = text("Remove Scan");
    alert.alternateButton = text("Cancel");
    alert.critical = true;
    alert.showsSuppressionButton = true;
    // The two lists are copied into the answer handler, so the answer applies to the scans the
    // question named, even if the selection has changed while the sheet was open.
    DialogService::shared().beginSheet(
        window_.get(), alert, [this, system, user](AlertAnswer answer) {
            if (answer.suppressed) {
                QSettings().setValue(QLatin1String(kRemoveScanAlertSuppressedKey), true);
            }
            if (answer.button == AlertReturn::Default) {
                removeScans(system, user);
            }
        });
}

void KVQScanWindowController::removeScans(const std::vector<std::pair<QString, QString>>& system,
                                          const std::vector<std::pair<QString, QString>>& user) {
    // Holds its own copies of both lists, because the answer about the right may come after this
    // method has returned.
    auto remove = [this, system, user] {
        for (const auto* entries : {&system, &user}) {
            for (const auto& entry : *entries) {
                manager_.removeScanWithIdentifier(entry.second.toStdString());
            }
        }
    };
    if (system.empty()) {
        remove();
        return;
    }
    // One system scan in the selection puts the whole removal behind the right. If it is refused,
    // the user's own scans stay as well.
    manager_.acquireRight(std::string(scanclient::kKVQAuthorizationDeleteSystemScan),
                          [remove](bool granted) {
                              if (granted) {
                                  remove();
                              }
                          });
}

void KVQScanWindowController::itemActions() {
    affinity_.check();
    // The menu opens 4 pixels below the button's lower-left corner.
    const QPoint below = actions_->mapToGlobal(QPoint(0, actions_->height() + 4));
    actionsMenu_->popup(below);
}

ScanPtr KVQScanWindowController::chosenScan() const {
    // Exactly one selected scan is taken. With none or several selected, the default scan in the
    // top panel stands in.
    const auto selected = list_->selectedScans();
    return selected.size() == 1 ? selected.front() : single_->scanObject();
}

void KVQScanWindowController::showScanSettings() {
    affinity_.check();
    const auto indexes = list_->selectedIndexes();
    if (indexes.size() == 1) {
        // The pop-over is placed by the panel's position on the screen, so the panel is scrolled
        // into view before that position is read.
        list_->scrollItemToVisible(*indexes.begin());
        showSettingsWindowForScanView(*list_->panelAtIndex(*indexes.begin()));
    } else if (auto* controller = single_->scanViewController()) {
        showSettingsWindowForScanView(*controller);
    }
}

void KVQScanWindowController::showScanLog() {
    affinity_.check();
    const ScanPtr scan = chosenScan();
    openScanLog(scan ? scan->lastLog() : std::nullopt, environment_.openUrl);
}

void KVQScanWindowController::duplicateScan() {
    affinity_.check();
    for (const ScanPtr& scan : list_->selectedScans()) {
        manager_.duplicateScanWithIdentifier(scan->identifier());
    }
}

void KVQScanWindowController::showQuarantineManagerWindow() {
    affinity_.check();
    if (environment_.showQuarantineManagerWindow) {
        environment_.showQuarantineManagerWindow();
    }
}

bool KVQScanWindowController::validateMenuItem(std::string_view action) const {
    affinity_.check();
    if (action == "showScanSettings:" || action == "addItem:") {
        return !settingsWindowVisible_;
    }
    if (action == "showScanLog:") {
        const ScanPtr scan = chosenScan();
        return scan && scan->lastLog().has_value();
    }
    if (action == "duplicateScan:") {
        const auto selected = list_->selectedScans();
        // all_of is true for an empty selection, so emptiness is tested separately. One system
        // scan among the selected ones disables duplication for all of them.
        return !selected.empty() && !settingsWindowVisible_ &&
               std::all_of(selected.begin(), selected.end(), [](const ScanPtr& scan) {
                   return scan->group() == kit::QDMScanGroupUser;
               });
    }
    if (action == "delete:") {
        // Follows the remove button, whose state updateRemoveButtonState keeps.
        return remove_->isEnabled();
    }
    return false;
}

void KVQScanWindowController::updateRemoveButtonState() {
    affinity_.check();
    const auto selected = list_->selectedScans();
    // Removal needs a selection, no open settings pop-over and no running scan among those
    // selected. none_of is true for an empty list, hence the separate test.
    remove_->setEnabled(!selected.empty() && !settingsWindowVisible_ &&
                        std::none_of(selected.begin(), selected.end(),
                                     [](const ScanPtr& scan) { return scan->isRunning(); }));
}

void KVQScanWindowController::updateQuarantineManagerButtonState() {
    affinity_.check();
    const auto* quarantine = environment_.quarantineManager;
    const bool threats =
        quarantine != nullptr && (quarantine->hasThreatsAndIssues() || quarantine->hasThreats());
    qmButton_->setIcon(threats ? artworkNamed(QStringLiteral("virus_warning.png")) : QIcon());
    // The icon changes the button's natural width, and the button is aligned to the right edge, so
    // it and the label beside it are placed again.
    layoutContents();
}

void KVQScanWindowController::setBadgeCount(std::size_t count) {
    affinity_.check();
    badgeCount_ = count;
    window_->setWindowTitle(count == 0 ? text("Tavrel Anti-Virus")
                                       : QStringLiteral("%1 (%2)")
                                             .arg(text("Tavrel Anti-Virus"))
                                             .arg(QLocale().toString(qulonglong(count))));
}

// ---- Settings pop-over ---------------------------------------------------------------------

void KVQScanWindowController::showSettingsWindowForScanView(KVQScanViewController& panel) {
    affinity_.check();
    // One pop-over at a time: a second request is dropped, not queued.
    if (!environment_.makeSettingsWindow || settingsWindowVisible_) {
        return;
    }
    KVQScanView* view = panel.scanView();
    const QRect onScreen(view->mapToGlobal(QPoint(0, 0)), view->size());
    std::vector<std::string> names = manager_.scanNames();
    std::sort(names.begin(), names.end());
    QWidget* popover = environment_.makeSettingsWindow(panel, names, window_.get(), onScreen);
    // Without a pop-over nothing has changed yet: the window stays usable and no notifications are
    // held back.
    if (popover == nullptr) {
        return;
    }
    settingsWindow_ = popover;
    // The close event is still being delivered when the filter runs. The zero timer puts the
    // handling off until that is over, when the filter can be removed safely, and naming the
    // window as context cancels it if the window is destroyed first.
    settingsCloseFilter_ = std::make_unique<SettingsCloseFilter>(
        [this] { QTimer::singleShot(0, window_.get(), [this] { handleSettingsWindowClosed(); }); });
    popover->installEventFilter(settingsCloseFilter_.get());
    setSettingsWindowVisible(true);
}

void KVQScanWindowController::setSettingsWindowVisible(bool visible) {
    affinity_.check();
    // Set first, because updateRemoveButtonState at the end of this method reads it.
    settingsWindowVisible_ = visible;
    single_->setSingleEnabled(!visible);
    list_->setListEnabled(!visible);
    window_->setCanBecomeKeyWindow(!visible);
    if (visible) {
        // The size is frozen at its present value, so the panel beside which the pop-over stands
        // does not shift. On closing, the limits for the unfolded or the folded window come back.
        window_->setMinimumSize(window_->size());
        window_->setMaximumSize(window_->size());
    } else if (listShown()) {
        window_->setMinimumSize(minSizeDisclosed_);
        window_->setMaximumSize(maxSize_);
    } else {
        window_->setMinimumSize(minSizeConcealed_);
        window_->setMaximumSize(minSizeConcealed_);
    }
    updateRemoveButtonState();
}

void KVQScanWindowController::handleSettingsWindowClosed() {
    affinity_.check();
    if (settingsWindow_ && settingsCloseFilter_) {
        settingsWindow_->removeEventFilter(settingsCloseFilter_.get());
    }
    settingsWindow_ = nullptr;
    // Must come before the queue is processed below: while the flag is set,
    // handleScanListNotification would put each notification straight back into the queue.
    setSettingsWindowVisible(false);
    list_->layoutView();
    // A scan the user has just added is brought into view again, since the layout above may have
    // moved its panel.
    if (!userAddedScanIdentifier_.empty()) {
        if (auto index = list_->indexOfPanelWithScanIdentifier(userAddedScanIdentifier_)) {
            list_->scrollItemToVisible(*index);
        }
    }
    userAddedScanIdentifier_.clear();
    updateRemoveButtonState();
    window_->raise();
    window_->activateWindow();
    processQueuedNotifications();
}

// ---- Scan-list notifications ---------------------------------------------------------------

bool KVQScanWindowController::belongsToWindow(const void* panel) const {
    // Only addresses are compared; the pointer is not followed, so the sender may be an object of
    // any kind.
    if (single_->scanViewController() == panel) {
        return true;
    }
    for (std::size_t index = 0; index < list_->panelCount(); ++index) {
        if (list_->panelAtIndex(index) == panel) {
            return true;
        }
    }
    return false;
}

void KVQScanWindowController::observe() {
    auto& center = notify::LocalNotificationCenter::defaultCenter();
    registrations_.push_back(center.addObserver(
        std::string(kKVQScanListViewSelectionChangedNotification), list_,
        [this](const notify::LocalNotification&) { updateRemoveButtonState(); }));
    registrations_.push_back(
        center.addObserver(std::string(kKVQScanExecutionStateChangedNotification), nullptr,
                           [this](const notify::LocalNotification& posted) {
                               // This registration names no sender, so the callback itself sorts
                               // out notifications from panels that are not in this window.
                               if (belongsToWindow(posted.object)) {
                                   updateRemoveButtonState();
                               }
                           }));
    // These five share one handler, so that a single test can hold them all back, in their order
    // of arrival, while settings are open.
    for (std::string_view name :
         {kKVQScanAddedNotification, kKVQScanRemovedNotification, kKVQScanUpdatedNotification,
          kit::kKVQSystemScansAddedNotification, scanclient::kKVQSystemScansRemovedNotification}) {
        registrations_.push_back(center.addObserver(
            std::string(name), &manager_, [this](const notify::LocalNotification& posted) {
                handleScanListNotification(posted);
            }));
    }
    registrations_.push_back(
        center.addObserver(std::string(kKVQSchedulerWaitingNotification), &manager_,
                           [this](const notify::LocalNotification&) {
                               schedulerWaiting_->setHidden(!manager_.schedulerAwaitsAnswer());
                           }));
    registrations_.push_back(center.addObserver(
        std::string(kCleanupErrorNotification), nullptr,
        [this](const notify::LocalNotification&) { updateQuarantineManagerButtonState(); }));
    if (RunLoop* loop = RunLoop::current()) {
        try {
            clockChanges_ = std::make_unique<ClockChangeSource>(
                *loop, environment_.clock, [this] { handleSystemTimeDidChange(); });
        } catch (const std::exception& error) {
            log::log(nullptr, log::Level::Error,
                     std::string("clock changes cannot be followed: ") + error.what());
        }
        if (environment_.watchTimeZone) {
            std::string error;
            timeZoneWatch_ = TimeZoneWatch::start(
                *loop, [this] { handleSystemTimeDidChange(); }, &error);
        }
    }
}

void KVQScanWindowController::handleScanListNotification(
    const notify::LocalNotification& notification) {
    if (settingsWindowVisible_) {
        queue_.push_back(notification);
        return;
    }
    const std::string& name = notification.name;
    if (name == kKVQScanAddedNotification) {
        scanAdded(notification);
    } else if (name == kKVQScanRemovedNotification) {
        scanRemoved(notification);
    } else if (name == kKVQScanUpdatedNotification) {
        scanUpdated(notification);
    } else if (name == kit::kKVQSystemScansAddedNotification) {
        systemScansAdded(notification);
    } else if (name == scanclient::kKVQSystemScansRemovedNotification) {
        systemScansRemoved(notification);
    } else {
        log::log(nullptr, log::Level::Error, "Unhandled notification named: " + name);
    }
}

void KVQScanWindowController::processQueuedNotifications() {
    std::vector<notify::LocalNotification> queued;
    // The queue is emptied before the loop, because handling an added scan can open a new settings
    // pop-over. The remaining notifications then go back into queue_, which must not be the vector
    // being walked.
    queued.swap(queue_);
    for (const auto& notification : queued) {
        handleScanListNotification(notification);
    }
}

namespace {

std::string textOf(const pl::Dictionary& dictionary, std::string_view key) {
    const auto found = dictionary.find(key);
    return found == dictionary.end() ? std::string() : found->second.stringOr("");
}

// The identifiers of a system-scans notification's "ScanInfo" entries.
std::vector<std::string> scanInfoIdentifiers(const pl::Dictionary& userInfo) {
    std::vector<std::string> identifiers;
    const auto info = userInfo.find("ScanInfo");
    // A missing or malformed list yields no identifiers, and entries that are not dictionaries are
    // passed over, so the callers then have nothing to loop over.
    if (info == userInfo.end() || !info->second.isArray()) {
        return identifiers;
    }
    for (const pl::Value& entry : *info->second.ifArray()) {
        if (const pl::Dictionary* fields = entry.ifDictionary()) {
            identifiers.push_back(textOf(*fields, kit::kKVQPreferenceScanIdentifier));
        }
    }
    return identifiers;
}

} // namespace

void KVQScanWindowController::showDefaultScan(const ScanPtr& scan) {
    single_->setScan(scan);
    if (auto* controller = single_->scanViewController()) {
        // Set again after each setScan, on whichever controller the view has now; with no scan
        // there may be none.
        controller->showSettings = [this](KVQScanViewController& panel) {
            showSettingsWindowForScanView(panel);
        };
    }
}

void KVQScanWindowController::scanAdded(const notify::LocalNotification& notification) {
    const ScanPtr scan = manager_.scanForIdentifier(textOf(notification.userInfo, kScanObjectKey));
    // The scan may have been removed again while its notification waited in the queue; there is
    // then nothing to add.
    if (!scan) {
        return;
    }
    // The default scan goes to the top panel and returns before userAddedScan_ is looked at, so
    // the flag stays set for the scan the user asked for.
    if (scan->name() == kit::QDMScan::defaultScanName()) {
        showDefaultScan(scan);
        return;
    }
    list_->addPanelForScan(scan);
    if (!userAddedScan_) {
        return;
    }
    // Cleared before the remaining steps can return, so one press of the add button opens settings
    // at most once.
    userAddedScan_ = false;
    const auto index = list_->indexOfPanelWithScanIdentifier(scan->identifier());
    if (!index) {
        return;
    }
    list_->deselectAllItems();
    list_->selectItemAtIndex(*index);
    list_->scrollItemToVisible(*index);
    // Kept until the pop-over closes, when handleSettingsWindowClosed uses it to find the panel
    // again by identifier, not by an index that may have changed.
    userAddedScanIdentifier_ = scan->identifier();
    showSettingsWindowForScanView(*list_->panelAtIndex(*index));
}

void KVQScanWindowController::scanRemoved(const notify::LocalNotification& notification) {
    const std::string identifier = textOf(notification.userInfo, kScanIdentifierKey);
    // The notification carries an identifier and the manager is not asked for the scan, so the
    // default scan is recognised by identifier here and not by name.
    if (identifier == kit::QDMScan::defaultScanIdentifier()) {
        showDefaultScan(nullptr);
        return;
    }
    list_->removePanelForScanWithIdentifier(identifier);
}

void KVQScanWindowController::scanUpdated(const notify::LocalNotification& notification) {
    const ScanPtr scan = manager_.scanForIdentifier(textOf(notification.userInfo, kScanObjectKey));
    // A scan that the manager no longer finds is treated like one of the list's, and the list is
    // refreshed.
    if (scan && scan->name() == kit::QDMScan::defaultScanName()) {
        single_->update();
    } else {
        list_->update();
    }
}

void KVQScanWindowController::systemScansAdded(const notify::LocalNotification& notification) {
    for (const std::string& identifier : scanInfoIdentifiers(notification.userInfo)) {
        const ScanPtr scan = manager_.scanForIdentifier(identifier);
        if (!scan) {
            raiseInternalInconsistency("KVQScanManager should contain the specified scan");
            continue;
        }
        // A scan may already have its panel, for instance when windowDidLoad read it from the
        // manager first, and must not get a second one.
        if (!list_->indexOfPanelWithScanIdentifier(identifier)) {
            list_->addPanelForScan(scan);
        }
    }
    list_->update();
}

void KVQScanWindowController::systemScansRemoved(const notify::LocalNotification& notification) {
    for (const std::string& identifier : scanInfoIdentifiers(notification.userInfo)) {
        list_->removePanelForScanWithIdentifier(identifier);
    }
    list_->update();
}

// ---- Midnight ------------------------------------------------------------------------------

void KVQScanWindowController::resetMidnightTimer() {
    RunLoop* loop = RunLoop::current();
    if (loop == nullptr) {
        return;
    }
    // The timer is made once and afterwards only given a new date. Its callback refreshes the
    // panels and calls this method again, which sets it for the following midnight.
    if (!midnightTimer_) {
        try {
            midnightTimer_ = std::make_unique<WallClockTimer>(*loop, environment_.clock, [this] {
                refreshScanViewPanels();
                resetMidnightTimer();
            });
        } catch (const std::exception& error) {
            log::log(nullptr, log::Level::Error,
                     std::string("the midnight timer cannot be made: ") + error.what());
            // Without a timer midnightFireDate has no value. A later call, such as one after a
            // clock change, tries to make it again.
            return;
        }
    }
    midnightTimer_->setFireDate(nextLocalMidnight(environment_.clock->now()));
}

std::optional<WallClock::TimePoint> KVQScanWindowController::midnightFireDate() const {
    affinity_.check();
    return midnightTimer_ ? midnightTimer_->fireDate() : std::nullopt;
}

// The C library keeps the time zone it has read, and localtime_r need not read it again. tzset
// therefore comes first, so that the next midnight is worked out in the new zone.
void KVQScanWindowController::handleSystemTimeDidChange() {
    ::tzset();
    resetMidnightTimer();
    refreshScanViewPanels();
}

} // namespace tavrel::app

/*
 * Drives the tray icon with its picture, tooltip and menu, and opens the update monitor window.
 * Update, on-access, threat and scan news each arrive through a method of their own, which stores
 * the news in a field; changeIcon and updateStatusMenu then work out the picture and the status
 * line from all the fields together. One timer steps the animation, which updates and scans share.
 * The other asks for a scan poll every second, and the answer comes back through scanAnswers. The
 * public entry points run on the object's own thread.
 */
#include "uiserver/menu_icon.h"

#include "desktop/common/log_file.h"
#include "desktop/common/observed_notifications.h"
#include "desktop/common/text_lookup.h"
#include "desktop/qt/dialog_service.h"
#include "desktop/qt/object_thread.h"
#include "uiserver/gw_texts.h"

#include <QAction>
#include <QMenu>
#include <cstring>

namespace tavrel::uiserver {
namespace {

using namespace autoupdate;
using namespace std::chrono_literals;

constexpr int kAnimationFrames = 15;

QString localized(std::string_view english) {
    return QString::fromStdString(app::localizedString(english));
}

// Cancelled and unknown take the error look too, although they are not failures of a server or an
// installation. Not configured does not.
bool showsErrorLook(std::int32_t state) {
    switch (state) {
    case kGWStateDownloadError:
    case kGWStateCopyError:
    case kGWStateUpdateError:
    case kGWStateCheckError:
    case kGWStateMountError:
    case kGWStateCancelled:
    case kGWStateUnknown:
        return true;
    default:
        return false;
    }
}

// kGWStateNotConfigured is named apart because it ends the animation without the error look. A
// state in neither this list nor startsUpdateAnimation's, such as kGWStateStopped, leaves a
// running animation as it is.
bool endsUpdateAnimation(std::int32_t state) {
    return state == kGWStateUpToDate || state == kGWStateUpdated || showsErrorLook(state) ||
           state == kGWStateNotConfigured;
}

bool startsUpdateAnimation(std::int32_t state) {
    return state == kGWStateDownloading || state == kGWStateCopying || state == kGWStateChecking ||
           state == kGWStateInstalling || state == kGWStateCancelling ||
           state == kGWStateWnpxDownloading;
}

} // namespace

HandleMenuIcon::HandleMenuIcon(MenuIconEnvironment environment)
    : environment_(std::move(environment)), autoUpdateController_(environment_.autoUpdate) {
    std::memset(&lastStatusMsg_, 0, sizeof lastStatusMsg_);
    // -1 means that no record has come yet. display() then sets no tooltip, and updateStatusMenu
    // words the status line as for an up-to-date state.
    lastStatusMsg_.state = -1;
    // With 15 frames one round of the animation takes 1.5 seconds.
    iconAnimation_.setInterval(100ms);
    connect(&iconAnimation_, &QTimer::timeout, this, [this] { animateIcon(); });
    queryTimer_.setInterval(1s);
    connect(&queryTimer_, &QTimer::timeout, this, [this] { checkForRunningScans(); });

    const std::optional<bool> displayMenuIcon =
        environment_.preferences->boolForKey(kDisplayMenuIconKey);
    // Only a stored false hides the icon; a missing preference compares unequal to false, so the
    // icon is shown.
    if (displayMenuIcon == false) {
        environment_.post(app::kMenuIconHiddenNotification);
    } else {
        display();
        environment_.post(app::kMenuIconShownNotification);
        if (environment_.preferences->boolForKey(kQuitForUpdateKey) == true) {
            // The flag is cleared before the window opens, so it counts for one start only.
            environment_.preferences->setValue(kQuitForUpdateKey, false);
            if (environment_.preferences->boolForKey(kDisplayGWMonitorKey) == true) {
                openGWMonitor(false);
            }
        }
    }
    // Polling also runs while the icon is hidden. Once showIcon has brought the icon back, the
    // next answer can start the scan animation.
    queryTimer_.start();
}

HandleMenuIcon::~HandleMenuIcon() {
    iconAnimation_.stop();
    queryTimer_.stop();
    if (isIconDisplayed_) {
        environment_.view->remove();
    }
}

void HandleMenuIcon::display() {
    environment_.view->create();
    if (lastStatusMsg_.state != -1) {
        environment_.view->setToolTip(QString::fromStdString(GWState2String(lastStatusMsg_)));
    }
    // The menu is built once and kept while the icon is hidden, so the item pointers stay valid
    // from then on.
    if (!menu_) {
        createMenu();
    }
    environment_.view->setMenu(menu_.get());
    threatDetected_ = false;
    // This must be set before the calls below, because changeIcon, updateStatusMenu and
    // startIconAnimation all return at once while it is false.
    isIconDisplayed_ = true;
    changeIcon();
    updateStatusMenu();
    // An update that began while the icon was hidden set the flag but could not start the
    // animation, so that is made up for here.
    if (isUpdateRunning_) {
        startIconAnimation();
    }
}

void HandleMenuIcon::changeIcon() {
    if (!isIconDisplayed_) {
        return;
    }
    QString image;
    // The order is the precedence: a detected threat hides the animation, and the animation hides
    // the resting pictures.
    if (threatDetected_) {
        image = QStringLiteral("alert");
    } else if (animationPhase_ >= 0) {
        // The phase counts up without being reset, and the remainder turns it into a picture
        // number from 01 to 15. Phase 0 gives "updating01", phase 14 "updating15" and phase 16
        // "updating02". When an update and a scan run together, the update's pictures are used.
        image = QStringLiteral("%1%2")
                    .arg(isUpdateRunning_ ? QStringLiteral("updating") : QStringLiteral("scanning"))
                    .arg(animationPhase_ % kAnimationFrames + 1, 2, 10, QLatin1Char('0'));
    } else if (currentStatus_ == kOnAccessOn) {
        // errorStatus_ is 0 for an error and 1 for none, the values that updateGWStatus passes on.
        image = errorStatus_ == 0 ? QStringLiteral("error") : QStringLiteral("application");
    } else {
        image = errorStatus_ == 0 ? QStringLiteral("error_disabled")
                                  : QStringLiteral("application_disabled");
    }
    environment_.view->setImage(image);
}

void HandleMenuIcon::updateStatusMenu() {
    if (!isIconDisplayed_ || statusMenuItem_ == nullptr) {
        return;
    }
    if (threatDetected_) {
        statusMenuItem_->setText(localized("Virus Detected"));
        return;
    }
    statusMenuItem_->setMenu(nullptr);
    // "Scanning" appears only when a scan alone is animated. During an update the line follows the
    // update's state instead.
    if (animationPhase_ >= 0 && !isUpdateRunning_ && m_shouldShowScanAnimation) {
        statusMenuItem_->setText(localized("Scanning"));
        return;
    }
    std::string_view title;
    switch (lastStatusMsg_.state) {
    case -1:
    case kGWStateUpToDate:
    case kGWStateUpdated:
        // With nothing wrong on the update side, the line tells about on-access scanning instead:
        // "Up To Date" needs both to be in order.
        title = currentStatus_ == kOnAccessOn ? "Up To Date" : "On-Access Scanning Is Disabled";
        break;
    case kGWStateDownloading:
    case kGWStateCopying:
    case kGWStateChecking:
    case kGWStateInstalling:
    case kGWStateWnpxDownloading:
        title = "Updating\u2026";
        break;
    case kGWStateDownloadError:
    case kGWStateCopyError:
    case kGWStateCheckError:
    case kGWStateMountError:
        title = "Failed To Download Update";
        break;
    case kGWStateUpdateError:
        title = "Could not update Tavrel Anti-Virus";
        break;
    case kGWStateCancelling:
        title = "Cancelling update\u2026";
        break;
    case kGWStateCancelled:
        title = "Update Has Been Cancelled";
        break;
    case kGWStateStopped:
    case kGWStateUnknown:
        title = "AutoUpdate Is Not Running";
        break;
    case kGWStateNotConfigured:
        title = "AutoUpdate Is Not Configured";
        break;
    default:
        break;
    }
    // A state without a title clears the line, and no empty key is looked up.
    statusMenuItem_->setText(title.empty() ? QString() : localized(title));
}

void HandleMenuIcon::updateVGStatus(int status) {
    app::checkObjectThread(*this);
    // A repeated status ends here, so the alert below comes once per change to kOnAccessNotRunning
    // and not with every report.
    if (status == currentStatus_) {
        return;
    }
    // Stored before the alert, so whatever runs while the alert is open already sees the new
    // status. The icon and the menu follow after it is answered.
    currentStatus_ = status;
    if (status == kOnAccessNotRunning) {
        // Modal: status hand-offs wait until it is answered, so a second one cannot stack.
        StatusHold hold(environment_.handOff);
        app::AlertSpec alert;
        alert.title = localized("Tavrel Anti-Virus Error");
        alert.informativeText = localized("Tavrel Anti-Virus is not running");
        alert.defaultButton = localized("OK");
        app::DialogService::shared().runModal(alert);
    }
    threatDetected_ = false;
    changeIcon();
    updateStatusMenu();
}

// Only a change between error and no error gets past the test; it also takes back the threat look.
void HandleMenuIcon::updateErrorStatus(int status) {
    if (status == errorStatus_) {
        return;
    }
    errorStatus_ = status;
    threatDetected_ = false;
    changeIcon();
    updateStatusMenu();
}

void HandleMenuIcon::updateGWStatus(const GWStatusRecord& record) {
    app::checkObjectThread(*this);
    // Read before the record is overwritten, for the comparison of old and new state further down.
    const std::int32_t previous = lastStatusMsg_.state;
    lastStatusMsg_ = record;
    updateErrorStatus(showsErrorLook(record.state) ? 0 : 1);
    if (isUpdateRunning_ && endsUpdateAnimation(record.state)) {
        // The flag must change before the call. stopIconAnimation refuses while it is set, and
        // startIconAnimation draws its first frame at once and needs it to advance the phase and
        // choose the update pictures.
        isUpdateRunning_ = false;
        stopIconAnimation();
    } else if (!isUpdateRunning_ && startsUpdateAnimation(record.state)) {
        isUpdateRunning_ = true;
        startIconAnimation();
    }
    if (isGWMonitorDisplayed()) {
        gwMonitor_->updateStatus(record);
    } else if (previous == kGWStateUnknown && record.state == kGWStateUnknown) {
        return;
    }
    if (isIconDisplayed_) {
        environment_.view->setToolTip(QString::fromStdString(GWState2String(record)));
        updateStatusMenu();
    }
}

// This is not the only place that changes the flag: display(), a changed on-access or error
// status, and the animation clear it as well.
void HandleMenuIcon::updateThreatStatus(bool detected) {
    app::checkObjectThread(*this);
    if (detected == threatDetected_) {
        return;
    }
    threatDetected_ = detected;
    changeIcon();
    updateStatusMenu();
}

void HandleMenuIcon::openQuarantineManager() {
    app::checkObjectThread(*this);
    environment_.shell->displayQuarantineManager();
}

bool HandleMenuIcon::isGWMonitorDisplayed() const {
    app::checkObjectThread(*this);
    // Both tests are needed, since closing the window does not destroy gwMonitor_; openGWMonitor
    // uses the same object again.
    return gwMonitor_ && gwMonitor_->isWindowDisplayed();
}

void HandleMenuIcon::queryIcon() {
    app::checkObjectThread(*this);
    environment_.post(isIconDisplayed_ ? app::kMenuIconShownNotification
                                       : app::kMenuIconHiddenNotification);
}

void HandleMenuIcon::showIcon() {
    app::checkObjectThread(*this);
    if (!isIconDisplayed_) {
        display();
    }
    // Posted and stored even when the icon was already there, so a repeated request still gets its
    // notification.
    environment_.post(app::kMenuIconShownNotification);
    environment_.preferences->setValue(kDisplayMenuIconKey, true);
}

void HandleMenuIcon::hideIcon() {
    app::checkObjectThread(*this);
    environment_.view->remove();
    environment_.post(app::kMenuIconHiddenNotification);
    environment_.preferences->setValue(kDisplayMenuIconKey, false);
    // The animation timer is not stopped here. Its next tick finds this flag false and calls
    // stopIconAnimation, which ends it unless an update or a scan is still running.
    isIconDisplayed_ = false;
}

void HandleMenuIcon::startIconAnimation() {
    // Callers need not check whether the animation already runs: scanAnswers calls this for every
    // answer during a scan, and a restart would disturb the timer.
    if (animationPhase_ >= 0 || !isIconDisplayed_ || iconAnimation_.isActive()) {
        return;
    }
    iconAnimation_.start();
    // Draws the first frame now rather than after the first 100 ms.
    animateIcon();
}

void HandleMenuIcon::animateIcon() {
    app::checkObjectThread(*this);
    if (!isIconDisplayed_) {
        stopIconAnimation();
        return;
    }
    if (isUpdateRunning_ || m_shouldShowScanAnimation) {
        // The resting value is -1, so the first step gives phase 0, picture 01.
        ++animationPhase_;
    }
    // The threat look outranks the frames in changeIcon and would keep them from showing.
    threatDetected_ = false;
    changeIcon();
    updateStatusMenu();
}

void HandleMenuIcon::stopIconAnimation() {
    // Updates and scans share one timer, so it stops only when neither needs it. A caller clears
    // its own flag first; if a scan goes on after an update, the frames continue with the scan
    // pictures.
    if (!iconAnimation_.isActive() || isUpdateRunning_ || m_shouldShowScanAnimation) {
        return;
    }
    iconAnimation_.stop();
    // Reset before changeIcon, which chooses a resting picture only for a negative phase.
    animationPhase_ = -1;
    threatDetected_ = false;
    changeIcon();
    updateStatusMenu();
}

void HandleMenuIcon::checkForRunningScans() {
    app::checkObjectThread(*this);
    // This only sends the request and does not wait for an answer. Without a hook there is no
    // polling.
    if (environment_.requestScanPoll) {
        environment_.requestScanPoll();
    }
}

void HandleMenuIcon::scanAnswers(const ScanAnswers& answers) {
    app::checkObjectThread(*this);
    m_shouldShowScanAnimation = answers.shouldShowScanAnimation;
    m_scanLocalDrivesRunning = answers.scanLocalDrivesRunning;
    // The item is null until the menu has been built, which an icon hidden since the start has not
    // yet caused. The flag is stored either way, and validateMenuItems applies it later.
    if (scanThisMacItem_ != nullptr) {
        scanThisMacItem_->setEnabled(!m_scanLocalDrivesRunning);
    }
    if (m_shouldShowScanAnimation) {
        startIconAnimation();
    } else {
        stopIconAnimation();
    }
}

void HandleMenuIcon::GWMonitorClosed() {
    app::checkObjectThread(*this);
    if (gwmMenuItem_ != nullptr) {
        gwmMenuItem_->setText(localized("Show AutoUpdate Window"));
    }
}

// `toggle` matters only when the window is already open: the menu item passes true and closes it,
// while the reopening at start passes false and leaves it open.
void HandleMenuIcon::openGWMonitor(bool toggle) {
    app::checkObjectThread(*this);
    if (isGWMonitorDisplayed()) {
        if (toggle) {
            gwMonitor_->close();
        }
        return;
    }
    if (gwmMenuItem_ != nullptr) {
        gwmMenuItem_->setText(localized("Hide AutoUpdate Window"));
    }
    if (!gwMonitor_) {
        gwMonitor_ = std::make_unique<GlintwayMonitorCtrl>(*this, *environment_.preferences);
    } else {
        gwMonitor_->updateStatus(lastStatusMsg_);
    }
    QRect frame = gwMonitor_->geometry();
    const std::optional<double> width = environment_.preferences->floatForKey(kGWMonitorWidthKey);
    const std::optional<double> x = environment_.preferences->floatForKey(kGWMonitorXKey);
    const std::optional<double> y = environment_.preferences->floatForKey(kGWMonitorYKey);
    if (width) {
        frame.setWidth(static_cast<int>(*width));
    }
    // The position is used only when both coordinates are stored; one alone would mix an old place
    // with a default one. Position and size are set before showWindow, so the window does not jump
    // after it appears.
    if (x && y) {
        gwMonitor_->move(static_cast<int>(*x), static_cast<int>(*y));
    }
    if (width) {
        // Only the width is remembered; the height stays the window's own. Fractions are cut off,
        // so a stored 420.7 becomes 420.
        gwMonitor_->resize(frame.width(), gwMonitor_->height());
    }
    gwMonitor_->showWindow();
}

QAction* HandleMenuIcon::addItem(std::string_view title, std::function<void()> action) {
    QAction* item = menu_->addAction(localized(title));
    // Naming `this` as context ends the connection when this object is destroyed, so the captured
    // pointers are not used afterwards. `action` must not be empty, since it is called without a
    // test.
    connect(item, &QAction::triggered, this, [action = std::move(action)] { action(); });
    return item;
}

void HandleMenuIcon::createMenu() {
    menu_ = std::make_unique<QMenu>(localized("Tavrel Anti-Virus"));
    statusMenuItem_ = menu_->addAction(QString());
    // The status line is for reading only. It starts without text and gets it from
    // updateStatusMenu, which display() calls after the menu is built.
    statusMenuItem_->setEnabled(false);
    menu_->addSeparator();
    gwUpdateMenuItem_ = addItem("Update Now", [this] { autoUpdateController_.startUpdate(); });
    gwCancelMenuItem_ = addItem("Cancel Update", [this] { autoUpdateController_.cancelUpdate(); });
    gwmMenuItem_ =
        addItem(isGWMonitorDisplayed() ? "Hide AutoUpdate Window" : "Show AutoUpdate Window",
                [this] { openGWMonitor(true); });
    showLogAction_ = addItem("Show Tavrel Anti-Virus Log\u2026", [this] {
        // The path is a setting, and the desktop's handler would run an executable.
        environment_.shell->readLogFilePath([this](const std::string& path) {
            if (environment_.openLogFile && app::isOpenableLogFile(path)) {
                environment_.openLogFile(QString::fromStdString(path));
            }
        });
    });
    // Stays hidden until validateMenuItems finds the option key held as the menu opens.
    showLogAction_->setVisible(false);
    menu_->addSeparator();
    scanThisMacItem_ =
        addItem("Scan This Computer", [this] { environment_.shell->scanLocalDrives(); });
    menu_->addSeparator();
    guiMenuItem_ = addItem("Open Scans\u2026", [this] { environment_.shell->displayScanWindow(); });
    addItem("Open Preferences\u2026",
            [this] { environment_.shell->displayApplicationPreferences(); });
    addItem("Open Quarantine Manager\u2026", [this] { openQuarantineManager(); });
    menu_->addSeparator();
    addItem("About Tavrel Anti-Virus", [this] { environment_.shell->displayAboutPanel(); });
    connect(menu_.get(), &QMenu::aboutToShow, this, [this] { validateMenuItems(); });
    // The update items follow the update daemon's answers, which come after the menu opened.
    autoUpdateController_.setStateObserver([this] { validateMenuItems(); });
}

void HandleMenuIcon::validateMenuItems() {
    app::checkObjectThread(*this);
    using Action = app::QDMAutoUpdateController::Action;
    // Runs when the menu is about to show and again whenever the update controller reports a
    // change, so it must be repeatable: every item is set from current state and none is toggled.
    for (QAction* item : menu_->actions()) {
        if (item->isSeparator() || item == statusMenuItem_) {
            continue;
        }
        if (item == gwUpdateMenuItem_) {
            item->setEnabled(autoUpdateController_.validateMenuItem(Action::StartUpdate));
        } else if (item == gwCancelMenuItem_) {
            item->setEnabled(autoUpdateController_.validateMenuItem(Action::CancelUpdate));
        } else if (item == scanThisMacItem_) {
            // The poll's last answer: the GUI thread never waits on the scan server.
            item->setEnabled(!m_scanLocalDrivesRunning);
        } else {
            // This branch also takes in showLogAction_ and makes it visible. The line after the
            // loop decides its real visibility and must therefore stay after it.
            item->setVisible(true);
            item->setEnabled(true);
        }
    }
    // A missing key hook counts as a key not held, which keeps the log item hidden.
    showLogAction_->setVisible(environment_.optionKeyHeld && environment_.optionKeyHeld());
    // A fresh answer for the next look at the menu.
    checkForRunningScans();
}

} // namespace tavrel::uiserver

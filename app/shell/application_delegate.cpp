/*
 * Runs the desktop application's GUI: the delegate owns the scan window, the contextual scans and
 * the quarantine manager, and joins them to menus, notifications and the settings daemon. Launch
 * subscribes to notifications, opens the scan window with its menus, then connects to the daemon
 * and watches that connection for its death. Quit requests from the menu or from other processes
 * meet in quitApplication, which goes ahead only if applicationShouldTerminate agrees. The smaller
 * classes at the end enable and disable groups of controls, swallow the click that activates a
 * window, and mirror the menu-bar icon's state through distributed notifications.
 */
#include "app/shell/application_delegate.h"

#include "app/preferences/preference_settings.h"
#include "app/quarantine/quarantine_window.h"
#include "app/shell/application_defaults.h"
#include "app/shell/scan_log.h"
#include "clients/scanserver/client_scan.h"
#include "desktop/common/internal_consistency.h"
#include "desktop/common/observed_notifications.h"
#include "desktop/qt/artwork.h"
#include "desktop/qt/dialog_service.h"
#include "desktop/qt/display_texts.h"
#include "desktop/qt/scan_names.h"
#include "desktop/qt/transformers.h"
#include "outside/scankit/event_keys.h"
#include "outside/scankit/scan_keys.h"
#include "platform/ipc/connection.h"
#include "platform/log/client.h"
#include "platform/runloop/serving_thread.h"
#include "platform/security/authorization.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QSettings>
#include <unistd.h>

namespace tavrel::app {
namespace {

namespace kit = scankit;
namespace sc = scanclient;

using display::format;
using display::text;

constexpr int kIconSize = 128;

// The application icon with the warning image over its lower-right quarter.
QIcon badgedIcon(const QIcon& application) {
    QPixmap pixmap = application.pixmap(kIconSize, kIconSize);
    // An icon without an image gives a null pixmap, which cannot be painted on; a transparent one
    // lets the warning image appear alone.
    if (pixmap.isNull()) {
        pixmap = QPixmap(kIconSize, kIconSize);
        pixmap.fill(Qt::transparent);
    }
    // For a 128 by 128 pixmap half is 64, so the warning image fills the 64 by 64 square that
    // starts at (64, 64).
    const int half = pixmap.width() / 2;
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawPixmap(QRect(half, pixmap.height() - half, half, half),
                       artworkNamed(QStringLiteral("warning-virus")).pixmap(half, half));
    painter.end();
    return QIcon(pixmap);
}

} // namespace

// The quarantine manager's factory keeps a reference to the loop, so the loop must still exist
// whenever that factory is called. While terminate is empty, quitApplication falls back on
// QApplication::quit.
ApplicationEnvironment standardApplicationEnvironment(RunLoop& loop) {
    ApplicationEnvironment environment;
    environment.scanManager = []() -> KVQScanManager& { return KVQScanManager::sharedManager(); };
    environment.makeQuarantineManager = [&loop] {
        return std::make_unique<QDMQuarantineManagerController>(
            loop, QDMQuarantineServerConnection::defaultServer(), security::authorizationBackend());
    };
    environment.makeSettingsClient = [](std::weak_ptr<KVQGlobalSettingsClientDelegate> delegate) {
        return KVQGlobalSettingsClient::commonSettingsClientWithDelegate(std::move(delegate));
    };
    environment.center = &notify::DistributedNotificationCenter::defaultCenter();
    environment.uid = ::getuid();
    return environment;
}

// Uses no member of the delegate. Until it has run, applicationDefault can answer these keys only
// with stored values.
void KVQApplicationDelegate::initializeClass() {
    registerApplicationDefaults();
    registerDefaultValueTransformers();
}

// The quarantine manager is made here, ahead of any window, because the scan window and every
// contextual scan are later handed a pointer or reference to it.
KVQApplicationDelegate::KVQApplicationDelegate(ApplicationEnvironment environment)
    : environment_(std::move(environment)) {
    quarantineManager_ = environment_.makeQuarantineManager();
    // Both observers hold a bare this, so the destructor replaces them with empty ones.
    quarantineManager_->setHasThreatsObserver([this](bool has) { hasThreatsChanged(has); });
    quarantineManager_->setThreatCountObserver(
        [this](std::size_t count) { threatCountChanged(count); });
    mainAppImage_ = artworkNamed(QStringLiteral("Tavrel Anti-Virus"));
    // Both icons are prepared once; a badge change then merely picks one of them.
    threatDockImage_ = badgedIcon(mainAppImage_);
}

// Order matters: callbacks that hold this go first, so nothing calls into a half-destroyed
// delegate. The contextual scans and the scan window follow while the quarantine manager they use
// still exists.
KVQApplicationDelegate::~KVQApplicationDelegate() {
    quitObservers_.clear();
    localObservers_.clear();
    connectionDeath_ = {};
    quarantineManager_->setHasThreatsObserver({});
    quarantineManager_->setThreatCountObserver({});
    contextualScans_.clear();
    scanWindow_.reset();
}

// Without a distributed notification center no controller is made, and the check box stays
// unconnected. The last argument is null because there is no dock menu item to keep in step here.
void KVQApplicationDelegate::statusIconViewDidLoad(QCheckBox* statusIconView) {
    affinity_.check();
    if (environment_.center == nullptr) {
        return;
    }
    menuBarIconController_ = std::make_unique<QDMMenuBarIconController>(
        *environment_.center, environment_.uid, statusIconView, nullptr);
    menuBarIconController_->awakeFromNib();
}

// Observers are registered before the window appears and before the daemon is contacted, so a
// notification posted during those steps already finds its handler.
void KVQApplicationDelegate::applicationDidFinishLaunching() {
    affinity_.check();
    registerForQuitNotifications();
    auto& center = notify::LocalNotificationCenter::defaultCenter();
    localObservers_.push_back(center.addObserver(
        std::string(kit::QDMScanDidStopNotification), nullptr,
        [this](const notify::LocalNotification& posted) { scanDidComplete(posted); }));
    localObservers_.push_back(center.addObserver(
        std::string(sc::kClientScanErrorNotification), nullptr,
        [this](const notify::LocalNotification& posted) { clientScanRaisedError(posted); }));
    localObservers_.push_back(center.addObserver(
        std::string(kit::QDMEventNotification), nullptr,
        [this](const notify::LocalNotification& posted) { handleEvent(posted); }));
    // Server errors are shown by whoever sent the failed message.
    localObservers_.push_back(
        center.addObserver(std::string(sc::kClientScanServerErrorNotification), nullptr,
                           [](const notify::LocalNotification&) {}));
    servicesProvider_ = std::make_unique<QDMServicesProvider>(
        [this](const std::vector<std::string>& paths) { applicationOpenFiles(paths); });
    showScanWindow();
    // weak_from_this gives an empty pointer unless a shared_ptr owns the delegate, so one must
    // hold it before launch gets here; otherwise the client could not report a restart of the
    // server.
    commonSettingsClient_ = environment_.makeSettingsClient(weak_from_this());
    observeConnection();
    validateMenus();
}

// Ends with either a connection and an observer of its death, or neither. It serves both the
// launch and a server restart, so it begins by dropping the connection it holds.
void KVQApplicationDelegate::observeConnection() {
    connection_.reset();
    try {
        // The client only watches the daemon, on the GUI thread: connecting may hold the thread
        // no longer than a settings pane's call.
        const BoundedWait bounded(BoundedWaitKind::GuiSettingsCall);
        if (commonSettingsClient_) {
            commonSettingsClient_->setTimeout(kGuiSettingsTimeoutSeconds);
        }
        // The connection is taken only after a root proxy was obtained, so a client that cannot
        // reach the daemon leaves connection_ empty.
        if (commonSettingsClient_ && commonSettingsClient_->rootProxy()) {
            connection_ = commonSettingsClient_->connection();
        }
    } catch (const ns::Exception& exception) {
        // The failure is logged and goes no further: launch carries on without the daemon.
        log::log(nullptr, log::Level::Error, exception.reason);
    }
    if (!connection_) {
        connectionDeath_ = {};
        return;
    }
    // Read by the GUI thread's loop between calls, so that the service's death is noticed while
    // the application is idle, not only at its next call.
    if (RunLoop* loop = RunLoop::current()) {
        try {
            connection_->scheduleOn(*loop);
        } catch (const std::logic_error&) {
            // Scheduled already, when the client kept its connection.
        }
    }
    // The assignment replaces the observer of an earlier connection, and the observer is tied to
    // this connection object.
    connectionDeath_ = notify::LocalNotificationCenter::defaultCenter().addObserver(
        ipc::NSConnectionDidDieNotification, connection_.get(),
        [this](const notify::LocalNotification& posted) { handleConnectionDidDie(posted.object); });
}

// A post about a connection other than the held one is ignored, for instance one that
// observeConnection has already replaced.
void KVQApplicationDelegate::handleConnectionDidDie(const void* connection) {
    affinity_.check();
    if (!connection_ || connection != connection_.get()) {
        return;
    }
    // Both are dropped before the alert below. If another post about the same connection is
    // handled while the alert is up, it ends at the check above.
    connectionDeath_ = {};
    connection_.reset();
    // The user is told only if the preferences are open and authorized; otherwise the loss passes
    // silently and the interface is just disabled.
    if (hooks_.preferencesVisibleAndAuthorized && hooks_.preferencesVisibleAndAuthorized()) {
        displayConfigurationDaemonError();
    }
    if (hooks_.enableUI) {
        hooks_.enableUI(false);
    }
    validateMenus();
}

// The old connection is of no use after a restart, so a new one is taken up. The interface is
// enabled again only if that worked; if not, it stays as it was.
void KVQApplicationDelegate::globalSettingsServerDidRestart(KVQGlobalSettingsClient& /*client*/) {
    affinity_.check();
    observeConnection();
    if (connection_ && hooks_.enableUI) {
        hooks_.enableUI(true);
    }
    validateMenus();
}

void KVQApplicationDelegate::displayConfigurationDaemonError() {
    affinity_.check();
    AlertSpec alert;
    alert.title = text("Tavrel Anti-Virus Preferences Error");
    alert.informativeText = text("Configuration daemon is not running.");
    DialogService::shared().runModal(alert);
}

// Clearing first makes repeated calls harmless: each request keeps a single observer.
// applicationShouldTerminate drops these observers while it decides and calls this again when the
// quit is refused.
void KVQApplicationDelegate::registerForQuitNotifications() {
    affinity_.check();
    quitObservers_.clear();
    if (environment_.center == nullptr) {
        return;
    }
    // Only root may ask (the installer and the removal): the table says so.
    quitObservers_.push_back(observeNotification(
        *environment_.center, kGuiQuitNotification,
        [this](const notify::DistributedNotification&) { quitApplication(); }, environment_.uid));
    quitObservers_.push_back(observeNotification(
        *environment_.center, kGuiForceQuitNotification,
        [this](const notify::DistributedNotification&) { forceQuitApplication(); },
        environment_.uid));
}

// ---- Windows and menus ---------------------------------------------------------------------

void KVQApplicationDelegate::showScanWindow() {
    affinity_.check();
    // The window, its menus and its icon are made on the first call; later calls just show the
    // window again.
    if (!scanWindow_) {
        ScanWindowEnvironment windowEnvironment = environment_.scanWindow;
        windowEnvironment.quarantineManager = quarantineManager_.get();
        windowEnvironment.showQuarantineManagerWindow = [this] { showQuarantineManagerWindow(); };
        // A URL opener given specially for the scan window wins over the delegate's general one.
        if (!windowEnvironment.openUrl) {
            windowEnvironment.openUrl = environment_.openUrl;
        }
        scanWindow_ = std::make_unique<KVQScanWindowController>(environment_.scanManager(),
                                                                std::move(windowEnvironment));
        scanWindow_->windowDidLoad();
        buildMenus();
        // The badge may have been set before this window existed, and setBadgeOnDockIcon changes
        // only a window that is there, so the icon is chosen from the remembered state.
        scanWindow_->window()->setWindowIcon(badgeShown_ ? threatDockImage_ : mainAppImage_);
    }
    scanWindow_->showWindow();
}

bool KVQApplicationDelegate::applicationShouldHandleReopen() {
    affinity_.check();
    showScanWindow();
    return false;
}

// With the daemon down the user gets the error instead of a window full of dead controls. The
// interface is enabled after showing because handleConnectionDidDie may have disabled it earlier.
void KVQApplicationDelegate::showPreferencesWindow() {
    affinity_.check();
    if (!configDIsAlive()) {
        displayConfigurationDaemonError();
        return;
    }
    if (hooks_.showPreferencesWindow) {
        hooks_.showPreferencesWindow();
        if (hooks_.enableUI) {
            hooks_.enableUI(true);
        }
    }
}

void KVQApplicationDelegate::showQuarantineManagerWindow() {
    affinity_.check();
    quarantineManager_->showWindow();
}

void KVQApplicationDelegate::startOrCancelFullScan() {
    affinity_.check();
    // Also guarantees that scanWindow_ is set, which the next step relies on.
    showScanWindow();
    scanWindow_->startOrCancelFullScan();
}

void KVQApplicationDelegate::showLog() {
    affinity_.check();
    const ScanPtr scan = environment_.scanManager().defaultScan();
    openScanLog(scan ? scan->lastLog() : std::nullopt, environment_.openUrl);
}

// The menu item, the quit notification and the forced quit all come through here.
// applicationShouldTerminate does more than answer: before it returns true it has cancelled scans,
// dropped observers and saved state, so a true answer must be followed by ending the program.
void KVQApplicationDelegate::quitApplication() {
    affinity_.check();
    if (!applicationShouldTerminate()) {
        return;
    }
    if (environment_.terminate) {
        environment_.terminate();
    } else {
        QApplication::quit();
    }
}

// The flag skips just the question about running scans, which are then cancelled unasked. An open
// settings window still refuses the quit.
void KVQApplicationDelegate::forceQuitApplication() {
    affinity_.check();
    forceQuit_ = true;
    quitApplication();
}

// Finds an item by the object name that buildMenus gave it, such as "showLog:". Gives null before
// the menus are built and for an unknown name.
QAction* KVQApplicationDelegate::menuAction(const QString& action) const {
    affinity_.check();
    return menuBar_ != nullptr ? menuBar_->findChild<QAction*>(action) : nullptr;
}

// The action string is each item's key: it becomes the object name that menuAction searches for
// and validateMenuItem decides on. A new item therefore needs its own branch in validateMenuItem,
// or it stays disabled.
void KVQApplicationDelegate::buildMenus() {
    menuBar_ = scanWindow_->menuBar();
    auto add = [](QMenu* menu, const QString& title, const char* action,
                  std::function<void()> perform, QKeySequence shortcut = {}) {
        QAction* item = menu->addAction(title);
        item->setObjectName(QLatin1String(action));
        item->setShortcut(shortcut);
        // No receiver object is given, so the connection lasts as long as the item itself.
        QObject::connect(item, &QAction::triggered, [perform = std::move(perform)] { perform(); });
        return item;
    };
    QMenu* application = menuBar_->addMenu(text("Tavrel Anti-Virus"));
    add(application, text("About Tavrel Anti-Virus"), "orderFrontStandardAboutPanel:", [this] {
        if (hooks_.showAboutPanel) {
            hooks_.showAboutPanel();
        }
    });
    add(
        application, text("Preferences..."),
        "showPreferencesWindow:", [this] { showPreferencesWindow(); }, QKeySequence::Preferences);
    add(application, text("Update Now"), "updateNow:", [this] {
        if (hooks_.updateNow) {
            hooks_.updateNow();
        }
    });
    add(application, text("Cancel Update"), "cancelUpdate:", [this] {
        if (hooks_.cancelUpdate) {
            hooks_.cancelUpdate();
        }
    });
    application->addSeparator();
    add(
        application, text("Quit Tavrel Anti-Virus"),
        "quitApplication:", [this] { quitApplication(); }, QKeySequence::Quit);
    QMenu* scan = menuBar_->addMenu(text("Scan"));
    add(scan, display::defaultScanName(),
        "startOrCancelFullScan:", [this] { startOrCancelFullScan(); });
    add(scan, text("Show Log"), "showLog:", [this] { showLog(); });
    QMenu* window = menuBar_->addMenu(text("Window"));
    add(window, text("Scan Window"), "showScanWindow:", [this] { showScanWindow(); });
    add(window, text("Quarantine Manager"),
        "showQuarantineManagerWindow:", [this] { showQuarantineManagerWindow(); });
    for (QMenu* menu : {application, scan, window}) {
        // Items are judged afresh each time a menu opens, so the scan's title and the log item
        // follow the current scan without an observer of their own.
        QObject::connect(menu, &QMenu::aboutToShow, [this] { validateMenus(); });
    }
    validateMenus();
}

// Does nothing until the first scan window has brought its menu bar. Separators have no object
// name and a menu's title entry carries a menu, so both are passed over.
void KVQApplicationDelegate::validateMenus() const {
    if (menuBar_ == nullptr) {
        return;
    }
    for (QAction* item : menuBar_->findChildren<QAction*>()) {
        if (!item->objectName().isEmpty() && item->menu() == nullptr) {
            item->setEnabled(validateMenuItem(item->objectName(), item));
        }
    }
}

// Answers whether the action may be chosen now, and false for an unknown name. The item may be
// null; it is used just to retitle the full scan.
bool KVQApplicationDelegate::validateMenuItem(const QString& action, QAction* item) const {
    affinity_.check();
    if (action == QLatin1String("showScanWindow:") ||
        action == QLatin1String("showQuarantineManagerWindow:") ||
        action == QLatin1String("quitApplication:")) {
        return true;
    }
    if (action == QLatin1String("showPreferencesWindow:")) {
        return static_cast<bool>(hooks_.showPreferencesWindow);
    }
    if (action == QLatin1String("orderFrontStandardAboutPanel:")) {
        return static_cast<bool>(hooks_.showAboutPanel);
    }
    if (action == QLatin1String("updateNow:") || action == QLatin1String("cancelUpdate:")) {
        const bool hooked = action == QLatin1String("updateNow:")
                                ? static_cast<bool>(hooks_.updateNow)
                                : static_cast<bool>(hooks_.cancelUpdate);
        // Without a validateUpdateItem hook, having the action's own hook is enough. With one,
        // both must agree: updateNow set but validation answering false leaves the item disabled.
        return hooked && (!hooks_.validateUpdateItem || hooks_.validateUpdateItem(action));
    }
    const ScanPtr scan = environment_.scanManager().defaultScan();
    if (action == QLatin1String("startOrCancelFullScan:")) {
        if (item != nullptr) {
            // The same item starts and stops the scan, so it stays enabled and its title tells
            // which will happen. No default scan counts as not running.
            item->setText(scan && scan->isRunning() ? text("Stop Scanning Local Drives")
                                                    : display::defaultScanName());
        }
        return true;
    }
    if (action == QLatin1String("showLog:")) {
        return scan && scan->lastLog().has_value();
    }
    return false;
}

// ---- Badge ---------------------------------------------------------------------------------

void KVQApplicationDelegate::hasThreatsChanged(bool hasThreats) {
    setBadgeOnDockIcon(hasThreats);
    if (scanWindow_) {
        scanWindow_->updateQuarantineManagerButtonState();
    }
    for (const auto& contextual : contextualScans_) {
        contextual.controller->updateQuarantineManagerButtonState();
    }
}

// The number goes to the scan window alone; contextual windows just refresh their quarantine
// button in hasThreatsChanged.
void KVQApplicationDelegate::threatCountChanged(std::size_t count) {
    if (scanWindow_) {
        scanWindow_->setBadgeCount(count);
    }
}

// The state is remembered for a scan window made later. Turning the badge off also sets the count
// to zero, while turning it on leaves the number to threatCountChanged.
void KVQApplicationDelegate::setBadgeOnDockIcon(bool badge) {
    affinity_.check();
    badgeShown_ = badge;
    const QIcon& icon = badge ? threatDockImage_ : mainAppImage_;
    QApplication::setWindowIcon(icon);
    if (scanWindow_) {
        scanWindow_->window()->setWindowIcon(icon);
        if (!badge) {
            scanWindow_->setBadgeCount(0);
        }
    }
}

// ---- Notifications -------------------------------------------------------------------------

void KVQApplicationDelegate::scanDidComplete(const notify::LocalNotification& notification) {
    affinity_.check();
    if (notification.name != kit::QDMScanDidStopNotification) {
        raiseInternalInconsistency("expected QDMScanDidStopNotification");
        return;
    }
    // Attention is asked for only when no window of the application is active, for 1000
    // milliseconds.
    if (scanWindow_ && !QApplication::activeWindow()) {
        QApplication::alert(scanWindow_->window(), 1000);
    }
}

void KVQApplicationDelegate::clientScanRaisedError(const notify::LocalNotification& notification) {
    affinity_.check();
    if (notification.name != sc::kClientScanErrorNotification) {
        raiseInternalInconsistency("expected ClientScanErrorNotification");
        return;
    }
    auto textOf = [&](std::string_view key) {
        const auto found = notification.userInfo.find(key);
        // A missing key gives an empty text, so an incomplete notification still produces an
        // alert.
        return found == notification.userInfo.end() ? std::string() : found->second.stringOr("");
    };
    AlertSpec alert;
    alert.title = QString::fromStdString(textOf(sc::kClientScanErrorTitleKey));
    // The message is passed as an argument and not as the format, so a percent sign in it, as in
    // "50% read", is not taken for a placeholder.
    alert.informativeText = format("%@", textOf(sc::kClientScanErrorMessageKey));
    DialogService::shared().runModal(alert);
}

void KVQApplicationDelegate::handleEvent(const notify::LocalNotification& notification) {
    affinity_.check();
    if (notification.name != kit::QDMEventNotification) {
        raiseInternalInconsistency("expected QDMEventNotification");
        return;
    }
    const auto severity = notification.userInfo.find(kit::QDMEventSeverity);
    // An event without a severity is treated like one not meant for the user and shows nothing.
    if (severity == notification.userInfo.end() ||
        severity->second.stringOr("") != kit::QDMEventSeverityErrorNotifyingUser) {
        return;
    }
    AlertSpec alert;
    alert.title = text("Tavrel Anti-Virus Error");
    // The mere presence of the key makes the error fatal; its value is not read.
    if (notification.userInfo.find(kit::QDMEventFatalError) != notification.userInfo.end()) {
        alert.informativeText =
            text("Unable to initialize threat detection engine: virus data missing or unusable.");
    } else {
        // The out-of-date warning appears once per delegate, while a fatal error is shown each
        // time: two old-data events and then a fatal one give two alerts. The flag is set before
        // the alert opens, so an event handled meanwhile does not repeat it.
        if (seenOldVirusData_) {
            return;
        }
        seenOldVirusData_ = true;
        alert.informativeText = text("Virus data is out of date. Please update Tavrel Anti-Virus.");
    }
    DialogService::shared().runModal(alert);
}

// ---- Finder items and quitting -------------------------------------------------------------

void KVQApplicationDelegate::applicationOpenFiles(const std::vector<std::string>& paths) {
    affinity_.check();
    if (paths.empty()) {
        return;
    }
    // All paths of one call go into a single new scan with its own window; a second call makes
    // another.
    ScanPtr scan = makeFinderItemScan(paths, environment_.scanManager().defaultScan());
    dockScanContext_ = true;
    ContextualScanDesktop desktop;
    desktop.openUrl = environment_.openUrl;
    auto controller =
        std::make_unique<QDMContextualScanController>(*quarantineManager_, std::move(desktop));
    controller->setScan(scan);
    controller->bindViewToModel();
    // The returned point is kept and handed to the next window, so that successive windows
    // cascade.
    retainedPoint_ = controller->cascadeContextualScanWindowToPoint(retainedPoint_);
    // The pointer is moved into the list next, but the controller stays where it is on the heap,
    // so this reference remains valid. The scan is listed before it starts, so a quit request can
    // find it as soon as it runs.
    QDMContextualScanController& started = *controller;
    contextualScans_.push_back({scan, std::move(controller)});
    started.startContextualScan();
}

// Dropping the quit observers first keeps a second quit request from coming in while the question
// is up. Every refusal below must register them again, or later requests would go unheard.
bool KVQApplicationDelegate::applicationShouldTerminate() {
    affinity_.check();
    quitObservers_.clear();
    // The copied pointers keep these scans alive, so the question and the cancelling concern the
    // same ones even if the list changes in between.
    std::vector<ScanPtr> running;
    for (const auto& contextual : contextualScans_) {
        if (contextual.scan->isRunning()) {
            running.push_back(contextual.scan);
        }
    }
    if (!running.empty()) {
        if (!forceQuit_) {
            // One running scan gives the singular texts, three give the plural ones.
            const bool one = running.size() == 1;
            AlertSpec alert;
            alert.title =
                one ? text("A scan is still running") : text("Several scans still running");
            alert.defaultButton = one ? text("Stop the running scan and quit")
                                      : text("Stop all running scans and quit");
            alert.alternateButton = text("Don't quit");
            alert.informativeText =
                one ? text("A scan has not yet completed. Do you wish to let it complete, or do "
                           "you want to stop the running scan and quit the application?")
                    : text("Several scans have not yet completed. Do you wish to let the scans "
                           "complete, or do you want to stop all running scans and quit the "
                           "application?");
            // Any answer but the default button counts as not quitting.
            if (DialogService::shared().runModal(alert).button != AlertReturn::Default) {
                registerForQuitNotifications();
                return false;
            }
        }
        for (const ScanPtr& scan : running) {
            scan->cancel();
        }
    }
    if (scanWindow_ && scanWindow_->settingsWindowVisible()) {
        registerForQuitNotifications();
        return false;
    }
    // From here on the quit is certain. Observers go before the saving, so that no late
    // notification opens an alert or handles a dying connection during shutdown.
    quitObservers_.clear();
    localObservers_.clear();
    connectionDeath_ = {};
    environment_.scanManager().saveAllUserScans();
    QSettings settings;
    const QString selection =
        hooks_.preferencesToolbarSelection ? hooks_.preferencesToolbarSelection() : QString();
    // An empty string would be a valid stored value and hide any registered default, so the key is
    // removed instead.
    if (selection.isEmpty()) {
        settings.remove(QLatin1String(kKVQToolbarSelectionKey));
    } else {
        settings.setValue(QLatin1String(kKVQToolbarSelectionKey), selection);
    }
    setBadgeOnDockIcon(false);
    return true;
}

// ---- Dangerous actions ---------------------------------------------------------------------

namespace {
// Not an owner: awakeFromNib sets it, the latest caller wins, and it is null until then.
QDMDangerousActionController* sharedDangerousController = nullptr;
}

QDMDangerousActionController::QDMDangerousActionController() {
    setDangerousActionEnabled(true);
}

// The application object outlives the controller, so the connection holding this must be cut. The
// shared pointer is cleared only if it is this controller's, which leaves a newer one in place.
QDMDangerousActionController::~QDMDangerousActionController() {
    QObject::disconnect(stateConnection_);
    if (sharedDangerousController == this) {
        sharedDangerousController = nullptr;
    }
}

// Needs an existing QApplication. Every state but active, so inactive, hidden and suspended alike,
// counts as resigning.
void QDMDangerousActionController::awakeFromNib() {
    affinity_.check();
    stateConnection_ = QObject::connect(qApp, &QGuiApplication::applicationStateChanged,
                                        [this](Qt::ApplicationState state) {
                                            if (state == Qt::ApplicationActive) {
                                                applicationDidBecomeActive();
                                            } else {
                                                applicationDidResignActive();
                                            }
                                        });
    sharedDangerousController = this;
}

QDMDangerousActionController* QDMDangerousActionController::sharedDangerousActionController() {
    return sharedDangerousController;
}

// The value is stored as well as applied, so that bind can give it to controls added later.
void QDMDangerousActionController::setDangerousActionEnabled(bool enabled) {
    affinity_.check();
    enabled_ = enabled;
    for (const auto& control : bound_) {
        if (control) {
            control->setEnabled(enabled);
        }
    }
}

// The control must not be null. It takes on the current state at once instead of waiting for the
// next change.
void QDMDangerousActionController::bind(QWidget* control) {
    affinity_.check();
    bound_.emplace_back(control);
    control->setEnabled(enabled_);
}

void QDMDangerousActionButton::mousePressEvent(QMouseEvent* event) {
    // The click that brings the window forward is not a press of the button.
    swallowing_ = window() != nullptr && !window()->isActiveWindow();
    // A swallowed press never reaches QPushButton, so the button does not go down or emit clicked.
    // In a background window the first click activates it and the second presses.
    if (swallowing_) {
        window()->activateWindow();
        event->accept();
        return;
    }
    QPushButton::mousePressEvent(event);
}

// The release belonging to a swallowed press is swallowed too, so the base class does not see a
// release without its press; then the flag is reset for the next click.
void QDMDangerousActionButton::mouseReleaseEvent(QMouseEvent* event) {
    if (swallowing_) {
        swallowing_ = false;
        event->accept();
        return;
    }
    QPushButton::mouseReleaseEvent(event);
}

// ---- Menu-bar icon -------------------------------------------------------------------------

QDMMenuBarIconController::QDMMenuBarIconController(notify::DistributedNotificationCenter& center,
                                                   uid_t ownUid, QCheckBox* statusIconView,
                                                   QAction* dockIconMenuItem)
    : center_(center), ownUid_(ownUid), statusIconView_(statusIconView),
      dockIconMenuItem_(dockIconMenuItem) {
    if (statusIconView != nullptr) {
        // clicked, unlike toggled, is not emitted by setChecked, so updating the box from a
        // notification does not post a new request.
        statusIconAction_ =
            QObject::connect(statusIconView, &QCheckBox::clicked, statusIconView,
                             [this] { toggleIconVisibleFromButton(statusIconView_); });
    }
}

// The check box may outlive the controller, and its handler holds this.
QDMMenuBarIconController::~QDMMenuBarIconController() {
    QObject::disconnect(statusIconAction_);
}

void QDMMenuBarIconController::awakeFromNib() {
    affinity_.check();
    observers_.push_back(observeNotification(
        center_, kMenuIconShownNotification,
        [this](const notify::DistributedNotification&) { statusIconWasShown(); }, ownUid_));
    observers_.push_back(observeNotification(
        center_, kMenuIconHiddenNotification,
        [this](const notify::DistributedNotification&) { statusIconWasHidden(); }, ownUid_));
    // Asked only after both observers are in place, so the answer cannot arrive before there is
    // someone to hear it.
    queryStatusIcon();
}

void QDMMenuBarIconController::toggleIconVisibleFromButton(QCheckBox* sender) {
    affinity_.check();
    // A check box has already flipped when it emits clicked, so checked means the user wants the
    // icon shown.
    if (sender->isChecked()) {
        showStatusIcon();
    } else {
        hideStatusIcon();
    }
}

void QDMMenuBarIconController::toggleIconVisibleFromMenuItem(QAction* sender) {
    affinity_.check();
    // The opposite reading to the check box: the mark is taken as the present state, so an
    // unchecked item asks for the icon to be shown.
    if (!sender->isChecked()) {
        showStatusIcon();
    } else {
        hideStatusIcon();
    }
}

// Merely posts a request. The controls are set when the answering notification arrives in
// statusIconWasShown, so they show what happened and not what was asked.
void QDMMenuBarIconController::showStatusIcon() {
    affinity_.check();
    center_.post(kMenuIconShowNotification);
}

void QDMMenuBarIconController::hideStatusIcon() {
    affinity_.check();
    center_.post(kMenuIconHideNotification);
}

void QDMMenuBarIconController::queryStatusIcon() {
    affinity_.check();
    center_.post(kMenuIconQueryNotification);
}

// Takes the center as an argument and uses no member, as the request needs no controller or check
// box.
void QDMMenuBarIconController::restoreDefaultMenuBarIconState(
    notify::DistributedNotificationCenter& center) {
    center.post(kMenuIconShowNotification);
}

// Either control may be missing, so each is tested by itself.
void QDMMenuBarIconController::statusIconWasShown() {
    affinity_.check();
    if (statusIconView_) {
        statusIconView_->setChecked(true);
    }
    if (dockIconMenuItem_) {
        dockIconMenuItem_->setChecked(true);
    }
}

void QDMMenuBarIconController::statusIconWasHidden() {
    affinity_.check();
    if (statusIconView_) {
        statusIconView_->setChecked(false);
    }
    if (dockIconMenuItem_) {
        dockIconMenuItem_->setChecked(false);
    }
}

} // namespace tavrel::app

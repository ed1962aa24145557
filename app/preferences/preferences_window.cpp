/*
 * Runs the preferences window: a toolbar that chooses a pane, a lock that decides whether the
 * panes can be edited, and a button that restores the shown pane's defaults. The constructor
 * builds the widgets, then windowDidLoad puts the panes' views into one holder and opens the saved
 * pane or the on-access one. A toolbar click goes through showPane to showSettings, which asks the
 * current pane before leaving it and resizes the window. Lock changes and service starts go
 * through enableUI, while a recovered settings service makes the panes read again. The owner
 * builds the window on first use and keeps it.
 */
#include "app/preferences/preferences_window.h"

#include "app/preferences/auto_update_settings.h"
#include "app/preferences/control_settings.h"
#include "app/preferences/logging_settings.h"
#include "app/preferences/messaging_settings.h"
#include "app/preferences/nimbrel_settings.h"
#include "app/preferences/onaccess_settings.h"
#include "app/preferences/web_protection_settings.h"
#include "desktop/common/observed_notifications.h"
#include "desktop/common/text_lookup.h"
#include "desktop/qt/dialog_service.h"
#include "platform/ipc/connection.h"
#include "platform/runloop/serving_thread.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QSettings>
#include <QVBoxLayout>
#include <stdexcept>

namespace tavrel::app {
namespace {

// These identifiers have names because windowDidLoad needs them again: the first is the pane
// opened when no selection was saved, the other two lose their toolbar items.
constexpr const char* kOnAccess = "com.tavrel.OnAccess";
constexpr const char* kAppControl = "com.tavrel.AppControl";
constexpr const char* kDeviceControl = "com.tavrel.DeviceControl";
constexpr int kWindowPaneWidth = 560;

// Calls `closing` when its window is about to close.
class CloseWatch final : public QObject {
  public:
    explicit CloseWatch(std::function<void()> closing) : closing_(std::move(closing)) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Close) {
            closing_();
        }
        // False lets the event go on to the window. True would swallow it, and not just closes,
        // since every event of the window passes through this filter.
        return false;
    }

  private:
    std::function<void()> closing_;
};

} // namespace

// The order here is the order in the toolbar, because windowDidLoad adds the items while walking
// this list. The identifiers are also what is saved as the selection, so after a rename showPane
// would not find a selection saved earlier.
std::vector<KVQPreferencesWindow::Pane> KVQPreferencesWindow::productPanes(RunLoop& loop) {
    std::vector<Pane> panes;
    panes.push_back({kOnAccess, "On-access Scanning", std::make_unique<KVQOnAccessSettings>(loop)});
    panes.push_back(
        {"com.tavrel.AutoUpdate", "AutoUpdate", std::make_unique<KVQAutoUpdateSettings>()});
    panes.push_back({"com.tavrel.Logging", "Logging", std::make_unique<KVQLoggingSettings>()});
    panes.push_back({kMessagingPane, "Messaging", std::make_unique<KVQMessagingSettings>()});
    panes.push_back({"com.tavrel.Nimbrel", "Nimbrel", std::make_unique<KVQNimbrelSettings>()});
    panes.push_back(
        {kAppControl, "Application Control", std::make_unique<KVQAppControlSettings>()});
    panes.push_back(
        {kDeviceControl, "Device Control", std::make_unique<KVQDeviceControlSettings>()});
    panes.push_back({"com.tavrel.WebProtection", "Web Protection",
                     std::make_unique<ZTKWebProtectionSettings>()});
    return panes;
}

KVQPreferencesWindow::KVQPreferencesWindow(RunLoop& loop,
                                           std::shared_ptr<security::AuthorizationBackend> backend,
                                           PreferencesWindowDelegate delegate,
                                           std::vector<Pane> panes)
    : loop_(loop), delegate_(std::move(delegate)),
      panes_(panes.empty() ? productPanes(loop) : std::move(panes)),
      window_(std::make_unique<QMainWindow>()) {
    // Without an application delegate the window follows the configuration service itself.
    const bool followsConfigurationStarts = !delegate_.configDIsAlive;
    // The flag above is taken before this default goes in; afterwards the function is always set
    // and the test would tell nothing. With this and the next default in place, enableUI calls
    // both functions without testing them.
    if (!delegate_.configDIsAlive) {
        delegate_.configDIsAlive = [] { return configurationServiceAnswers(); };
    }
    if (!delegate_.displayConfigurationDaemonError) {
        delegate_.displayConfigurationDaemonError = [] {
            AlertSpec alert;
            alert.title = localizedText("Tavrel Anti-Virus Preferences Error");
            alert.informativeText = localizedText("Configuration daemon is not running.");
            DialogService::shared().runModal(alert);
        };
    }
    window_->setObjectName(QStringLiteral("KVQPreferencesWindow"));
    window_->setWindowTitle(localizedText("Preferences"));
    toolbar_ = window_->addToolBar(localizedText("Preferences"));
    toolbar_->setMovable(false);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    group_ = new QActionGroup(toolbar_);
    group_->setExclusive(true);

    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 8);
    settingsView_ = new QWidget(central);
    // The height of 1 is only a start value: showSettings gives the holder its real height with
    // the first pane.
    settingsView_->setFixedSize(kWindowPaneWidth, 1);
    layout->addWidget(settingsView_);
    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(12, 0, 12, 0);
    authorizationView_ =
        new AuthorizationView(loop_, std::move(backend), kPreferencesRight,
                              {[this] { enableUI(true); },
                               [this] {
                                   window_->setFocus(); // ends any edit in progress
                                   enableUI(false);
                               }},
                              central);
    restoreDefaultsButton_ = new QPushButton(localizedText("Restore Defaults"), central);
    waitingLabel_ = new QLabel(localizedText("Waiting for the settings service..."), central);
    bottom->addWidget(authorizationView_);
    bottom->addWidget(waitingLabel_);
    bottom->addStretch();
    bottom->addWidget(restoreDefaultsButton_);
    layout->addLayout(bottom);
    window_->setCentralWidget(central);
    QObject::connect(restoreDefaultsButton_, &QPushButton::clicked, central,
                     [this] { restoreDefaults(); });
    // Comes after the widgets above, because it fills the toolbar and the holder, asks the lock
    // and sets the restore button.
    windowDidLoad();
    // The listener added next hears only later changes, so an outage that began earlier, for
    // instance while the panes were built, is read from the present state.
    waitingLabel_->setVisible(SettingsReach::shared().anyGone());
    reach_ = SettingsReach::shared().addListener([this](bool reachable) {
        waitingLabel_->setVisible(!reachable);
        // While the service is gone the panes keep what they show. Once it is back they all read
        // again, since values may have changed in the meantime.
        if (reachable) {
            setInitialValues();
        }
    });
    closeWatch_ = std::make_unique<CloseWatch>([this] { windowWillClose(); });
    window_->installEventFilter(closeWatch_.get());

    if (followsConfigurationStarts) {
        try {
            configurationStarts_ = observeNotification(
                notify::DistributedNotificationCenter::defaultCenter(),
                kKVQCommonPreferencesDidStartNotification,
                [this](const notify::DistributedNotification&) { enableUI(true); }, ::getuid());
        } catch (const std::logic_error&) {
            // No main run loop: the application delegate reports starts.
        }
    }
    // Called last, so that the delegate gets a window whose panes are placed and whose listeners
    // are in place.
    if (delegate_.windowDidLoad) {
        delegate_.windowDidLoad(*this);
    }
}

// The flag goes false first: a restore question may be answered after the window is gone, and its
// callback looks at this flag before it touches the window.
KVQPreferencesWindow::~KVQPreferencesWindow() {
    *alive_ = false;
    // The reach listener and the start subscription both call into this window, so they end before
    // its widgets are destroyed.
    reach_.reset();
    configurationStarts_.reset();
    window_->removeEventFilter(closeWatch_.get());
    // The panes' views go with the window's widgets first; the panes then find them gone.
    window_.reset();
}

void KVQPreferencesWindow::windowDidLoad() {
    // The lock's state is brought up to date before it is asked, so the panes and the restore
    // button all start from the same fresh answer.
    authorizationView_->updateStatus();
    const bool authorized = isAuthorized();
    for (Pane& pane : panes_) {
        pane.settings->setAuthorization(authorized);
        QWidget* view = pane.settings->view();
        view->setParent(settingsView_);
        view->move(0, 0); // top edges together
        view->hide();
        // Called while the view is hidden, so a view that fits its layout takes its new height
        // without resizing a window that has not been sized yet.
        pane.settings->viewWasPlaced();
        pane.item = toolbar_->addAction(localizedText(pane.title));
        pane.item->setData(QString::fromLatin1(pane.identifier));
        pane.item->setCheckable(true);
        group_->addAction(pane.item);
        QObject::connect(
            pane.item, &QAction::triggered, window_.get(),
            [this, identifier = std::string(pane.identifier)] { showPane(identifier); });
    }
    restoreDefaultsButton_->setEnabled(authorized);
    // Takes these two panes out of the toolbar but leaves them in panes_, so with productPanes
    // eight items become six while pane and showPane still find all eight. The null item is what
    // showPane and selectToolbarItem later go by, so it must not be left pointing at the deleted
    // action.
    for (const char* identifier : {kDeviceControl, kAppControl}) {
        if (indexOfToolbarItem(identifier, *toolbar_) >= 0) {
            for (Pane& pane : panes_) {
                if (pane.identifier == std::string_view(identifier) && pane.item != nullptr) {
                    toolbar_->removeAction(pane.item);
                    group_->removeAction(pane.item);
                    delete pane.item;
                    pane.item = nullptr;
                }
            }
        }
    }
    const QVariant saved = QSettings().value(QString::fromLatin1(kToolbarSelectionKey));
    const std::string identifier = saved.isValid() ? saved.toString().toStdString() : kOnAccess;
    // showPane leaves the toolbar alone for a pane that has an item, as a click has already
    // checked it. No click happened here, so the item is checked first.
    selectToolbarItem(identifier);
    showPane(identifier);
}

// Compares with the identifier that windowDidLoad stored as each action's data. The first match
// wins, and -1 means that no item carries it.
int KVQPreferencesWindow::indexOfToolbarItem(std::string_view identifier, const QToolBar& toolbar) {
    const QList<QAction*> items = toolbar.actions();
    for (int index = 0; index < items.size(); ++index) {
        if (items[index]->data().toString().toStdString() == identifier) {
            return index;
        }
    }
    return -1;
}

// Also finds panes without a toolbar item. The window keeps ownership, so the pointer must not
// outlive it; an unknown identifier gives null.
KVQPreferenceSettings* KVQPreferencesWindow::pane(std::string_view identifier) const {
    affinity_.check();
    for (const Pane& pane : panes_) {
        if (pane.identifier == identifier) {
            return pane.settings.get();
        }
    }
    return nullptr;
}

// Unchecks every item but the matching one, so an unknown identifier leaves nothing selected.
// setChecked does not emit triggered, so marking an item here does not call showPane.
void KVQPreferencesWindow::selectToolbarItem(std::string_view identifier) {
    for (Pane& pane : panes_) {
        if (pane.item != nullptr) {
            pane.item->setChecked(pane.identifier == identifier);
        }
    }
    if (identifier.empty() || pane(identifier) == nullptr) {
        return;
    }
    // A pane without an item: nothing in the toolbar is selected.
    for (Pane& pane : panes_) {
        if (pane.identifier == identifier && pane.item == nullptr && group_->checkedAction()) {
            group_->checkedAction()->setChecked(false);
        }
    }
}

// Empty when no item is checked, as while a pane without a toolbar item is shown.
std::string KVQPreferencesWindow::selectedToolbarItem() const {
    affinity_.check();
    QAction* checked = group_->checkedAction();
    return checked != nullptr ? checked->data().toString().toStdString() : std::string();
}

bool KVQPreferencesWindow::showPane(std::string_view identifier) {
    affinity_.check();
    for (const Pane& pane : panes_) {
        if (pane.identifier != identifier) {
            continue;
        }
        // No click has moved the mark for a pane without an item, so the old item's mark is
        // cleared here. If the current pane then refuses to be left, showSettings puts it back.
        if (pane.item == nullptr) {
            selectToolbarItem(identifier);
        }
        if (!showSettings(pane.settings.get())) {
            return false;
        }
        // Set only after the change has succeeded: until then it must name the pane still shown,
        // whose item showSettings checks again on a refusal.
        currentToolbarItem_ = std::string(identifier);
        window_->setWindowTitle(localizedText(pane.title));
        return true;
    }
    return false;
}

bool KVQPreferencesWindow::showSettings(KVQPreferenceSettings* next) {
    affinity_.check();
    // The first pane stands in as its own predecessor, so the check and the hiding below need no
    // null test; it is also the one asked to validate.
    if (current_ == nullptr) {
        current_ = next;
    }
    // A refusal leaves the view, the size and current_ as they were. Only the toolbar mark has to
    // go back, because the click had already moved it.
    if (!current_->validateData()) {
        selectToolbarItem(currentToolbarItem_);
        return false;
    }
    current_->view()->hide();
    // Taken before the holder is resized. Going from a pane 300 high to one 140 high gives -160,
    // so a window 420 high becomes 260.
    const int delta = next->view()->height() - settingsView_->height();
    if (!sized_) {
        // The first pane gives the window its height.
        settingsView_->setFixedHeight(next->view()->height());
        // The size hint covers the toolbar and the bottom row as well as the holder, so the holder
        // must have its height before this is asked.
        window_->setFixedSize(window_->sizeHint());
        sized_ = true;
    } else if (delta != 0) {
        // Taller or shorter by delta, the top edge (the title bar) where it was.
        const QRect frame = window_->geometry();
        settingsView_->setFixedHeight(next->view()->height());
        window_->setFixedSize(frame.width(), frame.height() + delta);
        window_->move(window_->pos());
    }
    next->view()->show();
    next->view()->update();
    current_ = next;
    return true;
}

void KVQPreferencesWindow::restoreDefaults() {
    affinity_.check();
    if (current_ == nullptr) {
        return;
    }
    AlertSpec alert;
    alert.title = QString::fromStdString(
        localizedFormat("Are you sure that you want to set the %@ preferences to defaults?",
                        current_->name().toStdString()));
    alert.defaultButton = localizedText("No");
    alert.alternateButton = localizedText("Yes");
    KVQPreferenceSettings* asked = current_;
    // The answer comes later, so the callback tests again: the window must still exist, Yes must
    // have been chosen, and the pane asked about must still be the one shown. The alive flag is
    // tested first because current_ belongs to the window.
    DialogService::shared().beginSheet(
        window_.get(), alert, [this, asked, alive = alive_](AlertAnswer answer) {
            if (*alive && answer.button == AlertReturn::Alternate && asked == current_) {
                asked->restoreDefaults();
            }
        });
}

bool KVQPreferencesWindow::isAuthorized() const {
    affinity_.check();
    return authorizationView_->isAuthorized();
}

void KVQPreferencesWindow::enableUI(bool enabled) {
    affinity_.check();
    // Editing needs both the caller's wish and an open lock. The service is asked only when both
    // hold, so locking never raises the error alert or waits for a connect. If the service is
    // down, the panes are disabled although isAuthorized may still say true.
    bool authorized = enabled && isAuthorized();
    if (authorized && !delegate_.configDIsAlive()) {
        delegate_.displayConfigurationDaemonError();
        authorized = false;
    }
    for (Pane& pane : panes_) {
        pane.settings->setAuthorization(authorized);
    }
    restoreDefaultsButton_->setEnabled(authorized);
}

void KVQPreferencesWindow::setInitialValues() {
    affinity_.check();
    for (Pane& pane : panes_) {
        pane.settings->setInitialValues();
    }
}

void KVQPreferencesWindow::windowWillClose() {
    affinity_.check();
    // Taking the focus ends an edit in progress, as when the lock closes. The selection is then
    // saved for windowDidLoad to open next time.
    window_->setFocus();
    QSettings().setValue(QString::fromLatin1(kToolbarSelectionKey),
                         QString::fromStdString(selectedToolbarItem()));
}

bool KVQPreferencesWindow::configurationServiceAnswers() {
    try {
        const BoundedWait bounded(BoundedWaitKind::GuiSettingsCall);
        ipc::ConnectOptions options;
        // 0.25 seconds times 1000 gives 250 milliseconds, the bound the settings clients use. It
        // is set here again because this connect goes through no such client. A null connection
        // and a thrown failure both come back as false.
        options.connectTimeout =
            std::chrono::milliseconds(static_cast<int>(kGuiSettingsTimeoutSeconds * 1000));
        // A connect proves a listener, not an answer (a stopped daemon's socket still accepts):
        // the settings reach lifts its gone mark only on an answer or a start.
        return ipc::Connection::connectWithRegisteredName(kKVQCommonPreferencesServiceName,
                                                          options) != nullptr;
    } catch (const ns::Exception&) {
        return false;
    }
}

// The window is built once and kept, so closing it loses nothing. One that already exists has its
// panes read again before it is shown, since settings may have changed while it was closed.
void KVQPreferencesWindowOwner::showPreferencesWindow() {
    affinity_.check();
    if (!window_) {
        window_ = std::make_unique<KVQPreferencesWindow>(loop_, backend_, delegate_);
    } else {
        window_->setInitialValues();
    }
    window_->window()->show();
    window_->window()->raise();
    window_->window()->activateWindow();
}

// Before the first showing there is nothing to enable, and the call is not remembered: a window
// built later asks its own lock in windowDidLoad.
void KVQPreferencesWindowOwner::enableUI(bool enabled) {
    affinity_.check();
    if (window_) {
        window_->enableUI(enabled);
    }
}

// A closed window is kept and may still be authorized, so visibility is tested as well. The null
// test comes first because the other two need the window.
bool KVQPreferencesWindowOwner::preferencesVisibleAndAuthorized() const {
    affinity_.check();
    return window_ && window_->window()->isVisible() && window_->isAuthorized();
}

// An empty result can mean that no window was built yet or that no toolbar item is checked.
QString KVQPreferencesWindowOwner::preferencesToolbarSelection() const {
    affinity_.check();
    return window_ ? QString::fromStdString(window_->selectedToolbarItem()) : QString();
}

} // namespace tavrel::app

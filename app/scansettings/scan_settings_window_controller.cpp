/*
 * Builds the pop-over's widgets and three tab controllers around one edited scan and carries the
 * edits through to saving. Typing in the name field writes to the scan and announces the change
 * through edited_, whose listener then refreshes the name check or the status line. Tab changes
 * pass through tabChanged, which asks the controller of the tab being left. Done goes through
 * closeWindow, other closes through windowShouldClose, and both end in windowWillClose, which
 * saves the scan and then calls closed. buildWindow has to run before windowDidLoad, which relies
 * on the widgets, controllers and tab identifiers made there.
 */
#include "app/scansettings/scan_settings_window_controller.h"

#include "desktop/common/internal_consistency.h"
#include "desktop/common/text_lookup.h"
#include "desktop/qt/artwork.h"
#include "desktop/qt/scan_names.h"
#include "foundation/systeminfo/user_info.h"
#include "outside/scankit/scan.h"
#include "outside/scankit/scan_keys.h"
#include "outside/scankit/time_constants.h"

#include <QCollator>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLocale>
#include <QScreen>
#include <QStyle>
#include <QTabBar>
#include <QTimer>
#include <QVBoxLayout>

namespace tavrel::app {
namespace kit = scankit;

namespace {

constexpr QSize kPopoverSize(560, 470);
constexpr int kIconSize = 16;

QString text(std::string_view english) {
    return QString::fromStdString(localizedString(english));
}

QString trimmed(const std::string& name) {
    return QString::fromStdString(name).trimmed();
}

QIcon warningIcon(const QWidget* widget) {
    return widget->style()->standardIcon(QStyle::SP_MessageBoxWarning);
}

// The days and times of an enabled schedule, as the non-administrator's view tells them.
QString scheduleSummary(const kit::QDMScanSchedule& schedule) {
    const QLocale locale;
    QStringList days;
    const auto& names = kit::GJXSortedDayNames();
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (schedule.isDayEnabled(names[index])) {
            // QLocale numbers the days from 1 for Monday to 7 for Sunday, while this list is read
            // as starting with Sunday: index 0 becomes 7, and index 1 stays 1, Monday.
            days.push_back(locale.dayName(index == 0 ? 7 : static_cast<int>(index)));
        }
    }
    QStringList times;
    for (const kit::GJXTime& time : schedule.timesAsArray()) {
        times.push_back(
            locale.toString(QTime(static_cast<int>(time.hour()), static_cast<int>(time.minute())),
                            QLocale::ShortFormat));
    }
    return QString::fromStdString(localizedFormat("Days: %@\nTimes: %@",
                                                  days.join(QStringLiteral(", ")).toStdString(),
                                                  times.join(QStringLiteral(", ")).toStdString()));
}

} // namespace

std::unique_ptr<KVQScanSettingsWindowController>
KVQScanSettingsWindowController::settingsWindowForScan(ScanPtr scan,
                                                       const std::vector<std::string>& scanNames,
                                                       QWidget* parentWindow,
                                                       const QRect& scanViewFrame,
                                                       KVQScanManager& manager, Options options) {
    auto controller = std::make_unique<KVQScanSettingsWindowController>(
        std::move(scan), scanNames, parentWindow, manager, std::move(options));
    // Placed before it is shown, so that it does not appear elsewhere first and then jump.
    controller->positionWindowRelativeToViewFrame(scanViewFrame);
    controller->window()->show();
    controller->window()->raise();
    controller->window()->activateWindow();
    return controller;
}

// The scan is moved into edited_, so its name is read back from there; this relies on edited_
// being declared before openingName_, as members are initialised in the order of declaration.
KVQScanSettingsWindowController::KVQScanSettingsWindowController(
    ScanPtr scan, const std::vector<std::string>& scanNames, QWidget* parentWindow,
    KVQScanManager& manager, Options options)
    : manager_(manager), options_(std::move(options)), edited_(std::move(scan)),
      openingName_(edited_.scan()->name()),
      window_(std::make_unique<KVQScanSettingsWindow>(parentWindow)) {
    // The other scans' names: every entry equal to this scan's own name goes, so that keeping
    // the name is never "in use".
    for (const std::string& name : scanNames) {
        if (name != openingName_) {
            scanNames_.push_back(name);
        }
    }
    // From here on isAdminUser holds a value, which buildWindow and windowDidLoad rely on when
    // they dereference it without a test.
    if (!options_.isAdminUser) {
        options_.isAdminUser = GJXUserInfo::isMemberOfAdmin();
    }
    buildWindow();
    windowDidLoad();
}

KVQScanSettingsWindowController::~KVQScanSettingsWindowController() {
    // Both callbacks capture this. They are cleared before the members go, so that a close during
    // destruction cannot call into a half-destroyed controller.
    window_->shouldClose = nullptr;
    window_->willClose = nullptr;
}

// Returns a view without a parent; the stack it is added to takes ownership. The stretches above
// and below keep the message centred vertically, and a null icon leaves the picture out
// altogether.
QWidget* KVQScanSettingsWindowController::makeMessageView(const QString& message,
                                                          const QIcon& icon) {
    auto* view = new QWidget;
    auto* layout = new QVBoxLayout(view);
    layout->addStretch(1);
    if (!icon.isNull()) {
        auto* image = new QLabel(view);
        image->setObjectName(QStringLiteral("image"));
        image->setPixmap(icon.pixmap(64, 64));
        image->setAlignment(Qt::AlignCenter);
        layout->addWidget(image);
    }
    auto* label = new QLabel(message, view);
    label->setObjectName(QStringLiteral("text"));
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    // The raised background of the message fields.
    label->setFrameStyle(QFrame::StyledPanel | QFrame::Raised);
    label->setMargin(8);
    layout->addWidget(label);
    layout->addStretch(1);
    return view;
}

// Creates the widgets first, then the controllers that receive the pages, and connects the signals
// last. Adding the first tab makes it current and emits currentChanged; as that signal is not
// connected yet, tabChanged does not run before the controllers exist.
void KVQScanSettingsWindowController::buildWindow() {
    window_->resize(kPopoverSize);
    QWidget* content = window_->contentView();
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* nameRow = new QHBoxLayout;
    nameRow->addWidget(new QLabel(text("Name:"), content));
    name_ = new QLineEdit(content);
    name_->setText(QString::fromStdString(openingName_));
    // A system scan's name can be read and copied but not typed over, so textEdited does not fire
    // for it.
    name_->setReadOnly(edited_.isSystemScan());
    nameRow->addWidget(name_, 1);
    invalidNameIcon_ = new QLabel(content);
    invalidNameIcon_->setPixmap(warningIcon(content).pixmap(kIconSize, kIconSize));
    nameRow->addWidget(invalidNameIcon_);
    layout->addLayout(nameRow);

    tabs_ = new QTabWidget(content);
    const std::pair<const char*, const char*> tabs[] = {
        {kScanItemsTabIdentifier, "Scan Items"},
        {kExcludedItemsTabIdentifier, "Threats & Exclusions"},
        {kScheduleTabIdentifier, "Schedule"}};
    for (const auto& [identifier, title] : tabs) {
        auto* stack = new QStackedWidget;
        // A tab title's "&" would mark a shortcut letter.
        const int index =
            tabs_->addTab(stack, text(title).replace(QLatin1Char('&'), QStringLiteral("&&")));
        // The identifier travels with the tab as its data, because the title is localized and has
        // its "&" doubled: "Threats & Exclusions" is stored as "Threats && Exclusions". Lookups
        // therefore go by identifier and not by title.
        tabs_->tabBar()->setTabData(index, QString::fromLatin1(identifier));
        tabStacks_[QString::fromLatin1(identifier)] = stack;
    }
    layout->addWidget(tabs_, 1);

    auto* statusRow = new QHBoxLayout;
    invalidSettingIcon_ = new QLabel(content);
    invalidSettingIcon_->setPixmap(warningIcon(content).pixmap(kIconSize, kIconSize));
    invalidSettingText_ = new QLabel(content);
    invalidSettingText_->setWordWrap(true);
    done_ = new QPushButton(text("Done"), content);
    done_->setDefault(true);
    statusRow->addWidget(invalidSettingIcon_);
    statusRow->addWidget(invalidSettingText_, 1);
    statusRow->addWidget(done_);
    layout->addLayout(statusRow);

    editableScope_ = new QWidget;
    configurationView_ = new QWidget;
    scheduleEditor_ = new QWidget;
    QIcon computer = artworkNamed(QStringLiteral("NSComputer"));
    // Falls back to a second picture; if that is missing too, makeMessageView shows the text
    // alone.
    if (computer.isNull()) {
        computer = artworkNamed(QStringLiteral("mac"));
    }
    allLocalVolumes_ =
        makeMessageView(text("This scan covers all local volumes of this computer."), computer);
    inactiveSchedule_ = makeMessageView(
        text("This scan is not scheduled. Only an administrator can schedule scans."), {});
    // The summary is composed once, from the schedule as it is when the pop-over opens. It is made
    // for disabled schedules too, but windowDidLoad puts this page in front only for an enabled
    // one.
    activeSchedule_ = makeMessageView(
        text("This scan runs on a schedule that only an administrator can change.") +
            QStringLiteral("\n\n") + scheduleSummary(edited_.scan()->schedule()),
        {});
    // A QStackedWidget shows the first page added to it until told otherwise, so the editors go in
    // first and windowDidLoad switches only where a message has to take their place.
    tabStacks_[kScanItemsTabIdentifier]->addWidget(editableScope_);
    tabStacks_[kScanItemsTabIdentifier]->addWidget(allLocalVolumes_);
    tabStacks_[kExcludedItemsTabIdentifier]->addWidget(configurationView_);
    tabStacks_[kScheduleTabIdentifier]->addWidget(scheduleEditor_);
    tabStacks_[kScheduleTabIdentifier]->addWidget(inactiveSchedule_);
    tabStacks_[kScheduleTabIdentifier]->addWidget(activeSchedule_);

    scope_ =
        std::make_unique<KVQScopeController>(edited_, editableScope_, options_.chooseScanItems);
    configuration_ = std::make_unique<KVQConfigurationController>(edited_, configurationView_,
                                                                  options_.configurationPanels);
    schedule_ =
        std::make_unique<QDMScheduleController>(edited_, scheduleEditor_, *options_.isAdminUser);

    // The window is the context object of these connections, so they end with it and the captured
    // this is not used through them afterwards.
    QObject::connect(done_, &QPushButton::clicked, window_.get(), [this] { closeWindow(); });
    // textEdited reports the user's typing only. The setText in closeWindow does not come back
    // here and so announces no second change. The typed text is stored untrimmed, so that blanks
    // can be typed between words.
    QObject::connect(name_, &QLineEdit::textEdited, window_.get(), [this](const QString& typed) {
        edited_.scan()->setName(typed.toStdString());
        edited_.changed(ScanAspect::Name);
    });
    QObject::connect(tabs_, &QTabWidget::currentChanged, window_.get(),
                     [this](int index) { tabChanged(index); });
    window_->shouldClose = [this] { return windowShouldClose(); };
    window_->willClose = [this] { windowWillClose(); };
}

// Registers the tab controllers, picks the starting tab and pages, and begins to listen last. The
// name is not checked here: its warning icon stays hidden until the first name change is
// announced.
void KVQScanSettingsWindowController::windowDidLoad() {
    invalidNameIcon_->hide();
    if (tabIndexOf(QString::fromLatin1(kScanItemsTabIdentifier)) < 0) {
        raiseInternalInconsistency(
            "Missing 'ScanItems' identifier for 'Scan Items' tab of Scan settings window.");
        return;
    }
    setTabViewDelegate(scope_.get(), QString::fromLatin1(kScanItemsTabIdentifier));
    setTabViewDelegate(configuration_.get(), QString::fromLatin1(kExcludedItemsTabIdentifier));
    setTabViewDelegate(schedule_.get(), QString::fromLatin1(kScheduleTabIdentifier));
    // The flag makes tabChanged ignore this first selection, so no controller is asked or told
    // about it; selectedTab_ is then set by hand to match.
    revertingTab_ = true;
    tabs_->setCurrentIndex(tabIndexOf(QString::fromLatin1(kScanItemsTabIdentifier)));
    revertingTab_ = false;
    selectedTab_ = tabs_->currentIndex();
    const kit::QDMScan& scan = *edited_.scan();
    tabStacks_[kScanItemsTabIdentifier]->setCurrentWidget(
        scan.scope().isAllLocalVolumes() ? allLocalVolumes_ : editableScope_);
    // An administrator keeps the schedule editor, the first page of its stack. Others get one of
    // the two messages, chosen once on opening.
    if (!*options_.isAdminUser) {
        tabStacks_[kScheduleTabIdentifier]->setCurrentWidget(
            scan.schedule().isEnabled() ? activeSchedule_ : inactiveSchedule_);
    }
    updateSettingsStatus();
    // A listener hears only later changes, which is why the status line was filled by a direct
    // call just before.
    edited_.listen([this](ScanAspect aspect) {
        if (aspect == ScanAspect::Name) {
            nameChanged();
        } else if (aspect == ScanAspect::Scope || aspect == ScanAspect::Schedule) {
            updateSettingsStatus();
        }
    });
}

// Answers -1 for an unknown identifier; callers test for a negative index.
int KVQScanSettingsWindowController::tabIndexOf(const QString& identifier) const {
    for (int index = 0; index < tabs_->count(); ++index) {
        if (tabs_->tabBar()->tabData(index).toString() == identifier) {
            return index;
        }
    }
    return -1;
}

QWidget* KVQScanSettingsWindowController::viewOfTab(const QString& identifier) const {
    affinity_.check();
    const auto found = tabStacks_.find(identifier);
    return found != tabStacks_.end() ? found->second->currentWidget() : nullptr;
}

QString KVQScanSettingsWindowController::selectedTabIdentifier() const {
    affinity_.check();
    return tabs_->tabBar()->tabData(tabs_->currentIndex()).toString();
}

// An unknown identifier is ignored. Otherwise setCurrentIndex emits currentChanged, so tabChanged
// treats the request like a click and may switch back; read selectedTabIdentifier afterwards to
// learn the outcome.
void KVQScanSettingsWindowController::selectTabWithIdentifier(const QString& identifier) {
    affinity_.check();
    const int index = tabIndexOf(identifier);
    if (index >= 0) {
        tabs_->setCurrentIndex(index);
    }
}

// Keeps a plain pointer without owning it, so the controller must live as long as tab changes can
// happen. A second call for the same identifier replaces the first.
void KVQScanSettingsWindowController::setTabViewDelegate(SettingsTab* controller,
                                                         const QString& identifier) {
    affinity_.check();
    if (tabIndexOf(identifier) < 0) {
        raiseInternalInconsistency("Missing tab with identifier: " + identifier.toStdString());
        return;
    }
    tabDelegates_[identifier] = controller;
}

// selectedTab_ is the last tab agreed on, while Qt's current index may already be ahead of it.
// With selectedTab_ 1 and a click on tab 2, index is 2 and the controller of tab 1 is asked: if it
// refuses, the widget goes back to 1 and selectedTab_ stays 1; if it agrees, selectedTab_ becomes
// 2 and the controller of tab 2 is told. Tabs without a controller can be left freely.
void KVQScanSettingsWindowController::tabChanged(int index) {
    if (revertingTab_ || index == selectedTab_) {
        return;
    }
    const QString leaving = tabs_->tabBar()->tabData(selectedTab_).toString();
    if (const auto found = tabDelegates_.find(leaving);
        found != tabDelegates_.end() && !found->second->tabViewShouldSelectTabViewItem()) {
        // Qt has switched already: switch back without asking anyone again.
        revertingTab_ = true;
        // setCurrentIndex emits currentChanged again before it returns, which re-enters
        // tabChanged; revertingTab_ ends that inner call at once.
        tabs_->setCurrentIndex(selectedTab_);
        revertingTab_ = false;
        return;
    }
    selectedTab_ = index;
    const QString entered = tabs_->tabBar()->tabData(index).toString();
    if (const auto found = tabDelegates_.find(entered); found != tabDelegates_.end()) {
        found->second->tabViewDidSelectTabViewItem();
    }
}

// Compares with case ignored, so "daily" clashes with "Daily". The name is taken as given: callers
// trim it first, or "Daily " would count as a different name. The scan's own opening name is not
// in scanNames_, but the default scan's names are refused regardless of that list.
bool KVQScanSettingsWindowController::isScanNameInUse(const std::string& name) const {
    affinity_.check();
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    const QString candidate = QString::fromStdString(name);
    // The default scan's two names: the one the list shows it by, and the one scripts and the
    // scheduler address it by, which would leave a scan of that name out of their reach.
    for (const QString& defaultName :
         {display::defaultScanName(), QString::fromStdString(kit::QDMScan::defaultScanName())}) {
        if (collator.compare(candidate, defaultName) == 0) {
            return true;
        }
    }
    return std::any_of(scanNames_.begin(), scanNames_.end(), [&](const std::string& other) {
        return collator.compare(candidate, QString::fromStdString(other)) == 0;
    });
}

// Judges the trimmed name, so a name of blanks alone counts as empty. The result drives both the
// Done button, through nameChanged, and the choice in windowWillClose of whether the opening name
// comes back.
std::optional<QString> KVQScanSettingsWindowController::nameProblem() const {
    affinity_.check();
    const QString name = trimmed(edited_.scan()->name());
    if (isScanNameInUse(name.toStdString())) {
        return text("This name is already in use.  Please use another name.");
    }
    if (name.isEmpty()) {
        return text("The scan must have a name.");
    }
    return std::nullopt;
}

void KVQScanSettingsWindowController::nameChanged() {
    if (edited_.isSystemScan()) {
        // A system scan's name is the server's; it is shown, not checked.
        return;
    }
    const QString name = trimmed(edited_.scan()->name());
    // Works on a copy of the field's palette, which takes effect only when it is set again at the
    // end.
    QPalette palette = name_->palette();
    const std::optional<QString> problem = nameProblem();
    if (problem) {
        // Two problems share the icon and its tooltip, but only a taken name turns red; an empty
        // field has no text to colour and keeps the window's normal text colour, ready for the
        // next typing.
        const bool inUse = isScanNameInUse(name.toStdString());
        palette.setColor(QPalette::Text,
                         inUse ? QColor(Qt::red) : window_->palette().color(QPalette::Text));
        done_->setEnabled(false);
        invalidNameIcon_->show();
        invalidNameIcon_->setToolTip(*problem);
    } else {
        palette.setColor(QPalette::Text, window_->palette().color(QPalette::Text));
        done_->setEnabled(true);
        invalidNameIcon_->hide();
        invalidNameIcon_->setToolTip(QString());
    }
    name_->setPalette(palette);
}

// Shows one message at a time, the missing scan items before the incomplete schedule. This is
// advice only: Done stays enabled and the scan can be saved in this state.
void KVQScanSettingsWindowController::updateSettingsStatus() {
    affinity_.check();
    const kit::QDMScan& scan = *edited_.scan();
    QString message;
    // A scan of all local volumes needs no items of its own, so a count of 0 is a problem only
    // without that setting.
    if (scan.scope().countOfScanItems() == 0 && !scan.scope().isAllLocalVolumes()) {
        message = text("At least one scan item is required to run this scan.");
    } else if (scan.schedule().isEnabled() && !scan.schedule().hasSchedule()) {
        message = text("Scheduled scans require at least one day and one time.");
    }
    invalidSettingIcon_->setVisible(!message.isEmpty());
    invalidSettingText_->setText(message);
}

bool KVQScanSettingsWindowController::areAllEditsValid() const {
    affinity_.check();
    return configuration_->isEditingValid();
}

// True means that the pop-over has to stay open. A valid edit gives false without a question; for
// an invalid one the configuration controller decides, and when it does not want to go on, the
// edit is discarded here so that the close can proceed.
bool KVQScanSettingsWindowController::shouldContinueEditing() {
    affinity_.check();
    if (configuration_->isEditingValid()) {
        return false;
    }
    if (configuration_->shouldContinueEditing()) {
        return true;
    }
    configuration_->discardChanges();
    return false;
}

// Ends the edit in progress only when it is valid. An invalid one is left as it is, for
// shouldContinueEditing or discardInvalidChanges to deal with.
void KVQScanSettingsWindowController::stopValidEdits() {
    affinity_.check();
    if (configuration_->isEditingValid()) {
        configuration_->stopEdits();
    }
}

void KVQScanSettingsWindowController::discardInvalidChanges() {
    affinity_.check();
    if (!configuration_->isEditingValid()) {
        configuration_->discardChanges();
    }
}

// Needs the window's final size, because the placement is computed from it and setArrowOffset
// clamps against its height; buildWindow has set it by then. If the centre of the frame lies on no
// screen, the parent's screen is used, and without either placePopover gets an empty rectangle.
void KVQScanSettingsWindowController::positionWindowRelativeToViewFrame(const QRect& frame) {
    affinity_.check();
    QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (screen == nullptr && window_->parentWidget() != nullptr) {
        screen = window_->parentWidget()->screen();
    }
    const QRect available = screen != nullptr ? screen->availableGeometry() : QRect();
    const PopoverPlacement placement = placePopover(frame, window_->size(), available);
    window_->move(placement.topLeft);
    window_->setDirection(placement.direction);
    window_->setArrowOffset(placement.arrowOffset);
    window_->setDrawsArrow(true);
}

void KVQScanSettingsWindowController::closeWindow() {
    affinity_.check();
    // Ending the edit in progress may bring up the invalid-item alert and keep the pop-over.
    if (!configuration_->shouldEndEditing()) {
        return;
    }
    // The order matters: edits end first, then the focus leaves whatever field had it, and only
    // then is the name tidied and the window closed, so that the save in windowWillClose sees the
    // finished scan.
    configuration_->stopEdits();
    window_->setFocus();
    if (!edited_.isSystemScan()) {
        // Outer blanks are dropped from both scan and field: " Daily " is saved as "Daily". The
        // name is written only when trimming changed it.
        const QString name = trimmed(edited_.scan()->name());
        if (name.toStdString() != edited_.scan()->name()) {
            edited_.scan()->setName(name.toStdString());
            name_->setText(name);
        }
    }
    // The question about unfinished edits has been settled above; a plain close would bring
    // windowShouldClose into play and could ask again.
    window_->closeWithoutAsking();
}

// Answers for closes that do not come from Done. Valid edits are ended first; if an invalid one
// remains, shouldContinueEditing decides, and its "keep editing" is turned round into "do not
// close".
bool KVQScanSettingsWindowController::windowShouldClose() {
    affinity_.check();
    stopValidEdits();
    if (areAllEditsValid()) {
        return true;
    }
    return !shouldContinueEditing();
}

void KVQScanSettingsWindowController::windowWillClose() {
    affinity_.check();
    // A window can get more than one close event; the flag makes the save and the closed callback
    // happen once.
    if (closed_) {
        return;
    }
    closed_ = true;
    if (!edited_.isSystemScan()) {
        if (nameProblem()) {
            // Done refuses such a name; another way out must not save it either.
            edited_.scan()->setName(openingName_);
        }
        // Saved before closed is called, as the receiver may arrange the controller's deletion. A
        // system scan skips both the name check and the save.
        manager_.updateScan(edited_.scan());
    }
    if (closed) {
        // Runs inside the window's closeEvent, so the receiver must put off deleting the
        // controller, which owns that window.
        closed();
    }
}

// Gives up the unique_ptr, so from here the closed callback is the controller's only way to be
// deleted. The controller owns the returned window, which is why the caller must not delete it and
// must not use the pointer after the pop-over has closed.
QWidget* openScanSettingsPopover(ScanPtr scan, const std::vector<std::string>& scanNames,
                                 QWidget* parentWindow, const QRect& scanViewFrame,
                                 KVQScanManager& manager) {
    KVQScanSettingsWindowController* controller =
        KVQScanSettingsWindowController::settingsWindowForScan(std::move(scan), scanNames,
                                                               parentWindow, scanViewFrame, manager)
            .release();
    controller->closed = [controller] {
        // Not inside the close that reports it: the window is still on the stack.
        QTimer::singleShot(0, [controller] { delete controller; });
    };
    return controller->window();
}

} // namespace tavrel::app

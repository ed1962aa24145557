/*
 * Turns the user's work on a list of detected threats into requests to the adaptor and shows the
 * results. A change of the lock sets the flag, posts a notification and reads the list again; list
 * changes then pass through the adaptor's observers into the table model. Actions start from the
 * selection, which is resolved from threat identifiers to rows, and go through confirmation
 * sheets. A clean-up runs from cleanupThreat() over cleanupRows() to reallyCleanupRows(), and ends
 * in cleanupFinished() or handleCleanupError(), which share cleaning_ and rowsBeingCleaned_. The
 * window must be built before the adaptor's hooks are set, and the first status is asked for last,
 * since its answer starts the first read.
 */
#include "app/quarantine/quarantine_window.h"

#include "clients/scanserver/scan_server_constants.h"
#include "desktop/common/text_lookup.h"
#include "desktop/qt/dialog_service.h"
#include "desktop/qt/ingress_url.h"
#include "desktop/qt/object_thread.h"
#include "outside/scankit/authorization.h"
#include "outside/scankit/threat_keys.h"

#include <QApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSettings>
#include <QVBoxLayout>

namespace tavrel::app {

namespace kit = scankit;

namespace {

constexpr const char* kShowCleanupWarningKey = "ShowCleanupWarning";
constexpr const char* kDiscloseThreatDetailsKey = "DiscloseThreatDetails";
constexpr const char* kWindowFrameKey = "QuarantineManagerWindowFrame";
constexpr int kRowHeight = 22;

QString localized(std::string_view english) {
    return QString::fromStdString(localizedString(english));
}

// Painting and measuring both take their font from here, so the measured width of a name matches
// the text that is drawn.
QFont linkFont(QFont font) {
    font.setUnderline(true);
    return font;
}

// One table for the whole process, shared by the delegates that paint and by linkRectOfRow(),
// which asks for sizes without having a cell object.
QHash<QString, QSize>& linkSizes() {
    // Names only grow in number; the table asks for each visible row at every cursor update.
    static QHash<QString, QSize> sizes;
    return sizes;
}

// Forwards the table's viewport events to the controller.
class TableEvents final : public QObject {
  public:
    explicit TableEvents(std::function<bool(QEvent*)> handler) : handler_(std::move(handler)) {}
    // The handler's result decides the event's fate: true would swallow it, false lets the watched
    // widget handle it as usual. The watched object is not passed on, so one filter serves one
    // widget.
    bool eventFilter(QObject*, QEvent* event) override { return handler_(event); }

  private:
    std::function<bool(QEvent*)> handler_;
};

// The first component path the server let this user see.
std::optional<QString> firstComponentPath(const QDMQuarantineItem& row) {
    // Walks the components in order and stops at the first usable path. A missing list, an entry
    // that is not a dictionary, and a path that is absent, not a string or empty are passed over;
    // with nothing left the result is none.
    const auto components = row.valuesDictionary().find(kit::QDMThreatComponents);
    const pl::Array* list =
        components == row.valuesDictionary().end() ? nullptr : components->second.ifArray();
    // Without a list the loop runs over an empty temporary, which the range-for keeps alive until
    // it ends, so no separate null check is needed.
    for (const pl::Value& value : list ? *list : pl::Array{}) {
        const pl::Value* path =
            value.ifDictionary() ? value.find(kit::QDMThreatComponentFilePath) : nullptr;
        const std::string* text = path ? path->ifString() : nullptr;
        if (text != nullptr && !text->empty()) {
            return QString::fromStdString(*text);
        }
    }
    return std::nullopt;
}

} // namespace

// The lock.

QDMQuarantineAuthorization::QDMQuarantineAuthorization(
    RunLoop& loop, std::shared_ptr<security::AuthorizationBackend> backend,
    QDMQuarantineManagerAdaptor& adaptor, notify::LocalNotificationCenter& center)
    : adaptor_(adaptor), center_(center) {
    // The flag is set before the list is asked for, so that a request that calls
    // externalFormData() already gets the answer for the new state. Losing the authorization reads
    // the list again as well, because fewer threats may then be visible.
    const auto changed = [this](bool authorized) {
        setAuthorized(authorized);
        adaptor_.retrieveThreatsList();
    };
    authView_ = new AuthorizationView(
        loop, std::move(backend), std::string(scanclient::kCleanupAuthorizationRight),
        {[changed] { changed(true); }, [changed] { changed(false); }});
}

QDMQuarantineAuthorization::~QDMQuarantineAuthorization() {
    // A view that was placed in the window is deleted with it, and the QPointer is then null. Only
    // a view that never got a parent is still owned here; deleting a parented one would interfere
    // with the window's ownership.
    if (authView_ && authView_->parent() == nullptr) {
        delete authView_.data();
    }
}

void QDMQuarantineAuthorization::updateStatus() {
    affinity_.check();
    authView_->updateStatus();
}

std::optional<pl::Data> QDMQuarantineAuthorization::externalFormData() const {
    affinity_.check();
    // A closed lock yields none without touching the authorization reference, so callers have to
    // handle the empty case.
    if (!authorized_) {
        return std::nullopt;
    }
    return kit::QDMAuthorizationRef(std::string(scanclient::kCleanupAuthorizationRight))
        .externalForm();
}

void QDMQuarantineAuthorization::setAuthorized(bool authorized) {
    // Stored before the notification goes out, because its observers read isAuthorized() to set
    // the buttons and to end a pending warning.
    authorized_ = authorized;
    center_.post(std::string(kAuthorizationStatusChangedNotification), this);
}

// The link cell.

void QDMThreatLinkCell::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    checkObjectThread(*this);
    // The style draws the cell first with its text removed, which keeps the usual background and
    // selection look. The name is then drawn on top in the link font; leaving the text in would
    // draw it twice.
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    const QString name = background.text;
    background.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);
    painter->save();
    painter->setFont(linkFont(option.font));
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    // On the selection the link turns white, to stay readable.
    const ThreatLink link = selected ? QDMThreatHyperlinkTransformer::linkFrom(name, Qt::white)
                                     : QDMThreatHyperlinkTransformer::transformedValue(name);
    painter->setPen(link.colour);
    // The inset of 4 pixels on the left is the one linkRectOfRow() uses, so the two must change
    // together. A cell 200 pixels wide leaves 200 - 4 - 2 = 194 for the name, which is elided in
    // the middle when it is longer.
    const QRect text = option.rect.adjusted(4, 0, -2, 0);
    painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      painter->fontMetrics().elidedText(name, Qt::ElideMiddle, text.width()));
    painter->restore();
}

QSize QDMThreatLinkCell::sizeOfString(const QString& name, const QFont& font) {
    // Trimming lets a name with and without surrounding spaces share one entry. The space added
    // for measuring makes the clickable width slightly larger than the bare text.
    const QString key = name.trimmed();
    const auto found = linkSizes().constFind(key);
    if (found != linkSizes().constEnd()) {
        return *found;
    }
    const QFontMetrics metrics(linkFont(font));
    const QSize size(metrics.horizontalAdvance(key + QLatin1Char(' ')), metrics.height());
    linkSizes().insert(key, size);
    return size;
}

int QDMThreatLinkCell::cachedSizeCount() {
    return static_cast<int>(linkSizes().size());
}

// The window.

QDMQuarantineManagerController::QDMQuarantineManagerController(
    RunLoop& loop, QDMQuarantineServerConnection& server,
    std::shared_ptr<security::AuthorizationBackend> backend, QuarantineDesktop desktop,
    notify::LocalNotificationCenter& center)
    : loop_(loop), desktop_(std::move(desktop)), center_(center), adaptor_(loop, server, center),
      authorization_(loop, std::move(backend), adaptor_, center), scriptController_(adaptor_),
      model_(adaptor_),
      detailsController_(authorization_, [this](const QUrl& url) { openUrl(url); }) {
    QDMThreatHyperlinkTransformer::registerTransformer();
    // The defaults are written only when their key is missing, so a choice the user made earlier
    // survives the start.
    QSettings settings;
    if (!settings.contains(QLatin1String(kShowCleanupWarningKey))) {
        restoreDefaultCleanupWarningSetting();
    }
    if (!settings.contains(QLatin1String(kDiscloseThreatDetailsKey))) {
        settings.setValue(QLatin1String(kDiscloseThreatDetailsKey), false);
    }
    // The sorted model needs its source before buildWindow(), which attaches it to the table, sets
    // its sort order and reads the selection.
    arranged_.setSourceModel(&model_);
    buildWindow();
    // Must be in place before updateStatus() below: the answer to that call makes the adaptor
    // retrieve the list, and the adaptor gets its authorization from this object.
    adaptor_.setAuthorization(&authorization_);
    // selection() goes through table_, which is null until buildWindow() has run, so this line
    // cannot move above it.
    adaptor_.setSelectionAccess(selectionAccessFor(selection(), arranged_));
    // The pair brackets a change of the list. In the second half threatListChanged() runs before
    // the model is told, so that the clean-up marks it takes away are already gone when the model
    // reports the new rows.
    adaptor_.setListObserver({[this] { model_.threatsWillChange(); },
                              [this] {
                                  threatListChanged();
                                  model_.threatsDidChange();
                              }});
    adaptor_.setHasThreatsHandler([this](bool has) {
        hasThreats_ = has;
        if (hasThreatsObserver_) {
            hasThreatsObserver_(has);
        }
    });
    registrations_.push_back(center_.addObserver(
        std::string(kCleanupErrorNotification), nullptr,
        [this](const notify::LocalNotification& posted) { handleCleanupError(posted); }));
    // This observer names the adaptor as sender, so a reboot notification posted by another object
    // does not open this window's prompt. The other two registrations pass no sender.
    registrations_.push_back(center_.addObserver(std::string(kCleanupRebootNotification), &adaptor_,
                                                 [this](const auto&) { rebootRequired(); }));
    registrations_.push_back(
        center_.addObserver(std::string(kAuthorizationStatusChangedNotification), nullptr,
                            [this](const auto&) { authorizationStatusChanged(); }));
    // Comes last because its result posts the authorization notification and reads the list; the
    // observers and handlers above have to be ready for both.
    authorization_.updateStatus();
}

QDMQuarantineManagerController::~QDMQuarantineManagerController() {
    // Notifications and the adaptor's hooks are cut off first. Members are destroyed in reverse
    // order of declaration, so the window, the table and the models go before adaptor_, and a late
    // callback from it would otherwise reach destroyed objects.
    registrations_.clear();
    adaptor_.setSelectionAccess({});
    adaptor_.setListObserver({});
    table_->viewport()->removeEventFilter(tableFilter_.get());
    window_->removeEventFilter(windowFilter_.get());
}

void QDMQuarantineManagerController::restoreDefaultCleanupWarningSetting() {
    QSettings().setValue(QLatin1String(kShowCleanupWarningKey), true);
}

void QDMQuarantineManagerController::buildWindow() {
    window_ = std::make_unique<QWidget>();
    window_->setWindowTitle(localized("Quarantine Manager"));
    auto* layout = new QVBoxLayout(window_.get());

    table_ = new QTableView(window_.get());
    table_->setModel(&arranged_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setSortingEnabled(true);
    // The header's arrow and the descriptors of arranged_ are set separately and have to name the
    // same column and direction, or the arrow would not match the order of the rows at the start.
    table_->horizontalHeader()->setSortIndicator(QDMThreatsTableModel::DateColumn,
                                                 Qt::DescendingOrder);
    arranged_.setSortDescriptors(
        {{QDMThreatsTableModel::keyOfColumn(QDMThreatsTableModel::DateColumn), false}});
    // Uniform rows and no widgets in cells: a long list scrolls without laying rows out.
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(kRowHeight);
    table_->verticalHeader()->hide();
    table_->setWordWrap(false);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setColumnWidth(QDMThreatsTableModel::ThreatColumn, 200);
    table_->setColumnWidth(QDMThreatsTableModel::FileColumn, 160);
    table_->setColumnWidth(QDMThreatsTableModel::DateColumn, 170);
    // A view does not take ownership of its delegates; the table as parent is what deletes this
    // one and the next.
    table_->setItemDelegateForColumn(QDMThreatsTableModel::ThreatColumn,
                                     new QDMThreatLinkCell(table_));
    table_->setItemDelegateForColumn(QDMThreatsTableModel::ActionColumn,
                                     new ContinuousProgressDelegate(table_));
    // Without tracking, move events arrive only while a button is held, and the pointer would not
    // turn into a hand over a link. The filter sits on the viewport because that is the widget
    // that receives the table's mouse events.
    table_->setMouseTracking(true);
    tableFilter_ =
        std::make_unique<TableEvents>([this](QEvent* e) { return eventFilterOfTable(e); });
    table_->viewport()->installEventFilter(tableFilter_.get());
    layout->addWidget(table_, 1);

    auto* buttons = new QHBoxLayout;
    AuthorizationView* lock = authorization_.authView();
    // The parent takes over ownership of the lock button here; the destructor of
    // QDMQuarantineAuthorization relies on this to know that it has nothing to delete.
    lock->setParent(window_.get());
    buttons->addWidget(lock);
    buttons->addStretch(1);
    clearButton_ = new QPushButton(localized("Clear"), window_.get());
    revealButton_ = new QPushButton(localized("Reveal"), window_.get());
    cleanupButton_ = new QPushButton(localized("Clean Up"), window_.get());
    buttons->addWidget(clearButton_);
    buttons->addWidget(revealButton_);
    buttons->addWidget(cleanupButton_);
    layout->addLayout(buttons);
    QObject::connect(cleanupButton_, &QPushButton::clicked, [this] { cleanupThreat(); });
    QObject::connect(clearButton_, &QPushButton::clicked, [this] { removeThreatFromList(); });
    QObject::connect(revealButton_, &QPushButton::clicked, [this] { revealThreat(); });

    disclosureButton_ = new QToolButton(window_.get());
    disclosureButton_->setCheckable(true);
    disclosureButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disclosureButton_->setText(localized("Threat Details"));
    disclosureButton_->setAutoRaise(true);
    layout->addWidget(disclosureButton_);

    details_ = new DisclosableView(window_.get());
    auto* detailsLayout = new QVBoxLayout(details_);
    detailsLayout->setContentsMargins(0, 0, 0, 0);
    detailsLayout->addWidget(detailsController_.makeView(details_));
    // Clean Up and Reveal are handed to the details controller, so the buttons have to exist by
    // now. This class itself sets the enabled state of the Clear button alone.
    detailsController_.setButtons(cleanupButton_, revealButton_);
    details_->setMinimumHeight(170);
    layout->addWidget(details_);
    QObject::connect(disclosureButton_, &QToolButton::toggled,
                     [this](bool on) { discloseThreatDetails(on); });

    // Connected after setModel(), because setting a model gives the table a new selection model
    // and a connection to the earlier one would hear nothing.
    QObject::connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged,
                     [this] { selectionChanged(); });
    // A model reset empties the selection without emitting selectionChanged, so the details and
    // buttons would keep showing rows that are no longer selected.
    QObject::connect(&arranged_, &QAbstractItemModel::modelReset, [this] { selectionChanged(); });

    windowFilter_ = std::make_unique<TableEvents>([this](QEvent* event) {
        if (event->type() == QEvent::Close) {
            saveWindowFrame();
        } else if (event->type() == QEvent::Resize) {
            detailsController_.showComposite(); // paths are truncated to the new width
        }
        return false;
    });
    window_->installEventFilter(windowFilter_.get());
    window_->resize(760, 560);
    QSettings settings;
    // A stored frame replaces the size set just above; on the first start there is none, and 760
    // by 560 stays.
    const QByteArray frame = settings.value(QLatin1String(kWindowFrameKey)).toByteArray();
    if (!frame.isEmpty()) {
        window_->restoreGeometry(frame);
    }
    const bool disclosed = settings.value(QLatin1String(kDiscloseThreatDetailsKey)).toBool();
    // toggled fires only when the state changes. For a stored true, setChecked() already calls
    // discloseThreatDetails(); for false the button is unchecked from the start and emits nothing,
    // so the explicit call below is what hides the details.
    disclosureButton_->setChecked(disclosed);
    discloseThreatDetails(disclosed);
    selectionChanged();
}

void QDMQuarantineManagerController::saveWindowFrame() {
    QSettings settings;
    settings.setValue(QLatin1String(kWindowFrameKey), window_->saveGeometry());
    // Written out at once, so the frame does not depend on a later flush of the settings.
    settings.sync();
}

void QDMQuarantineManagerController::showWindow() {
    affinity_.check();
    selection().clearSelection();
    window_->show();
    window_->raise();
    window_->activateWindow();
    adaptor_.requestRescan();
}

void QDMQuarantineManagerController::discloseThreatDetails(bool shown) {
    affinity_.check();
    disclosureButton_->setArrowType(shown ? Qt::DownArrow : Qt::RightArrow);
    details_->setVisible(shown);
    // Stored at each call, also during construction, where it writes back the value just read.
    QSettings().setValue(QLatin1String(kDiscloseThreatDetailsKey), shown);
}

// The selection is kept as threat identifiers and looked up in the adaptor's current list. An
// identifier whose threat has left the list is dropped, so the result can be shorter than the
// selection, and empty.
std::vector<QDMQuarantineManagerController::Row>
QDMQuarantineManagerController::selectedRows() const {
    std::vector<Row> rows;
    for (const std::uint64_t id : selectedThreatIDs(selection())) {
        if (const auto index =
                const_cast<QDMQuarantineManagerAdaptor&>(adaptor_).findIndexOfThreatWithID(id)) {
            rows.push_back(adaptor_.threatAtIndex(*index));
        }
    }
    return rows;
}

bool QDMQuarantineManagerController::cleanupableThreatInSelection() const {
    affinity_.check();
    const auto rows = selectedRows();
    // One row that can be started is enough, since cleanupThreat() sorts out the rest itself. An
    // empty selection gives false.
    return std::any_of(rows.begin(), rows.end(), [](const Row& row) {
        return row->isCleanupable() && !row->cleanupRunning();
    });
}

bool QDMQuarantineManagerController::revealThreatInSelection() const {
    affinity_.check();
    // Tests the number of rows only; a single row without a usable path still passes, and
    // revealThreat() then returns without doing anything.
    return selectedRows().size() == 1;
}

bool QDMQuarantineManagerController::hasThreatsAndIssues() const {
    affinity_.check();
    // hasThreats_ follows the adaptor's handler and decides first; the rows are looked at only
    // after it has reported threats.
    if (!hasThreats_) {
        return false;
    }
    const auto& rows = adaptor_.threats();
    return std::any_of(rows.begin(), rows.end(), [](const Row& row) {
        return row->flag(kit::QDMThreatIsManualCleanupRequired) ||
               row->flag(kit::QDMThreatIsRebootRequired) ||
               row->flag(kit::QDMThreatIsFullScanRequired) || !row->isCleanupable();
    });
}

void QDMQuarantineManagerController::cleanupThreat() {
    affinity_.check();
    // The server answers a locked window's clean-up with silence.
    if (!authorization_.isAuthorized()) {
        return;
    }
    // Splits the selection in three. With five rows, of which one is already running, three can be
    // cleaned and one cannot, the running row is skipped, cleanable holds 3 and others is 1, so
    // the user is asked first. With others at 0 the rows go straight on, and with nothing
    // cleanable the action ends here.
    std::vector<Row> cleanable;
    std::size_t others = 0;
    for (const Row& row : selectedRows()) {
        if (row->cleanupRunning()) {
            continue;
        }
        if (row->isCleanupable()) {
            cleanable.push_back(row);
        } else {
            ++others;
        }
    }
    if (cleanable.empty()) {
        return;
    }
    if (others == 0) {
        cleanupRows(cleanable);
        return;
    }
    AlertSpec onlySome;
    onlySome.title = localized(
        "Only some of the selected threats can be cleaned up. Do you want to clean these up?");
    onlySome.defaultButton = localized("Clean Up");
    onlySome.alternateButton = localized("Cancel");
    // The rows are captured by value, so the answer concerns the threats that were asked about
    // even if the selection has changed since. The weak pointer is tested before this is used,
    // because the controller may be gone by then.
    DialogService::shared().beginSheet(
        window_.get(), onlySome,
        [this, alive = std::weak_ptr<bool>(alive_), cleanable](AlertAnswer answer) {
            if (!alive.expired() && answer.button == AlertReturn::Default) {
                cleanupRows(cleanable);
            }
        });
}

void QDMQuarantineManagerController::cleanupRows(const std::vector<Row>& rows) {
    QSettings settings;
    // A missing key reads as true, so the warning is skipped only after an explicit choice.
    if (!settings.value(QLatin1String(kShowCleanupWarningKey), true).toBool()) {
        reallyCleanupRows(rows);
        return;
    }
    AlertSpec warning;
    warning.title = localized("Cleanup may delete files that are identified as threat components "
                              "and listed under Threat Details.");
    warning.defaultButton = localized("Clean Up");
    warning.alternateButton = localized("Cancel");
    warning.showsSuppressionButton = true;
    warning.critical = true;
    // The answer counts once: from the sheet, or as "Cancel" when the lock closes first.
    auto ended = std::make_shared<std::function<void(AlertAnswer)>>();
    *ended = [this, rows](AlertAnswer answer) {
        // Dropping the member makes this answer the last one, as a later one finds the weak
        // pointer expired. Whoever calls the function must hold a share of its own, because this
        // line may otherwise destroy the function while it is running.
        cleanupThreatWarning_.reset();
        // The lock is tested again, since it may have closed between the question and the answer.
        if (answer.button == AlertReturn::Default && authorization_.isAuthorized()) {
            reallyCleanupRows(rows);
        }
        // Applies to both buttons: a user who ticks the box and then cancels is not warned next
        // time either.
        if (answer.suppressed) {
            QSettings().setValue(QLatin1String(kShowCleanupWarningKey), false);
        }
    };
    cleanupThreatWarning_ = ended;
    // The sheet gets a weak pointer and the controller keeps the only lasting share. When the
    // controller is destroyed or the lock ends the warning, the sheet's answer finds nothing to
    // call, so no separate test of alive_ is needed.
    std::weak_ptr<std::function<void(AlertAnswer)>> pending = ended;
    DialogService::shared().beginSheet(window_.get(), warning, [pending](AlertAnswer answer) {
        if (const auto handler = pending.lock()) {
            (*handler)(answer);
        }
    });
}

void QDMQuarantineManagerController::reallyCleanupRows(const std::vector<Row>& rows) {
    // Set before the request is sent, because handleCleanupError() ignores errors that arrive
    // while it is false.
    cleaning_ = true;
    std::vector<std::uint64_t> identifiers;
    for (const Row& row : rows) {
        row->setCleanupRunning(true);
        identifiers.push_back(row->threatID());
    }
    // Appended rather than assigned: a second clean-up, from scripting for instance, can start
    // while another is under way, and the earlier rows have to stay known in case of an error.
    rowsBeingCleaned_.insert(rowsBeingCleaned_.end(), rows.begin(), rows.end());
    model_.actionsChanged();
    // The marks are set and shown before the selection goes; clearing it also brings the details
    // and buttons back to their state for no selection.
    selection().clearSelection();
    adaptor_.cleanUpThreats(identifiers, [this] { cleanupFinished(); });
}

// Ends the bookkeeping of the window. The marks on the rows themselves are not touched here;
// handleCleanupError() and threatListChanged() take them away after a failure.
void QDMQuarantineManagerController::cleanupFinished() {
    cleaning_ = false;
    rowsBeingCleaned_.clear();
    resetButtonProperties();
}

bool QDMQuarantineManagerController::cleanupSpecificThreat(const Row& row) {
    affinity_.check();
    if (!authorization_.isAuthorized()) {
        return false;
    }
    reallyCleanupRows({row});
    return true;
}

bool QDMQuarantineManagerController::removeSpecificThreat(const Row& row) {
    affinity_.check();
    if (!authorization_.isAuthorized()) {
        return false;
    }
    adaptor_.removeThreats({row});
    return true;
}

void QDMQuarantineManagerController::removeThreatFromList() {
    affinity_.check();
    const std::vector<Row> rows = selectedRows();
    if (rows.empty() || !authorization_.isAuthorized()) {
        return;
    }
    AlertSpec confirm;
    if (rows.size() == 1) {
        confirm.title = localized("Are you sure that you want to clear this threat from the list?");
        confirm.informativeText =
            localized("Clearing a threat from the list does not remove it from this computer.");
    } else {
        confirm.title =
            localized("Are you sure that you want to clear these threats from the list?");
        confirm.informativeText =
            localized("Clearing these threats from the list does not remove them from this "
                      "computer.");
    }
    confirm.defaultButton = localized("Clear");
    confirm.alternateButton = localized("Cancel");
    // As with the clean-up question, the rows are fixed when the sheet opens, and the answer is
    // dropped once the controller is gone.
    DialogService::shared().beginSheet(
        window_.get(), confirm,
        [this, alive = std::weak_ptr<bool>(alive_), rows](AlertAnswer answer) {
            if (!alive.expired() && answer.button == AlertReturn::Default) {
                adaptor_.removeThreats(rows);
            }
        });
}

void QDMQuarantineManagerController::revealThreat() {
    affinity_.check();
    const std::vector<Row> rows = selectedRows();
    if (rows.size() != 1) {
        return;
    }
    const auto path = firstComponentPath(*rows.front());
    if (!path || *path == QStringLiteral("...")) {
        return;
    }
    // For a controlled application the bundle is shown instead of a file deep inside it. In
    // "/opt/Tool.app/bin/tool" the match starts at 9, and left(9 + 4) gives "/opt/Tool.app"
    // without the slash. Another class of threat with the same path gives its folder,
    // "/opt/Tool.app/bin". The first match counts, so of nested bundles the outermost is taken.
    const qsizetype bundle = path->indexOf(QStringLiteral(".app/"));
    if (rows.front()->threatClass() == kit::QDMThreatClassControlledApplication && bundle >= 0) {
        revealItem(path->left(bundle + 4));
    } else {
        revealItem(QFileInfo(*path).path());
    }
}

void QDMQuarantineManagerController::revealItem(const QString& path) const {
    const QString fileManager = QStringLiteral("org.freedesktop.FileManager1");
    QDBusConnection bus = desktop_.sessionBus;
    // A disconnected bus has no interface to ask, so it is treated like a missing file manager. A
    // service that is not running but can be started on demand counts as present, since the call
    // below starts it.
    QDBusConnectionInterface* names = bus.isConnected() ? bus.interface() : nullptr;
    const bool present =
        names != nullptr && (names->isServiceRegistered(fileManager).value() ||
                             names->activatableServiceNames().value().contains(fileManager));
    if (!present) {
        // The folder that holds the item, in whatever opens folders.
        openUrl(QUrl::fromLocalFile(QFileInfo(path).path()));
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(fileManager, QStringLiteral("/org/freedesktop/FileManager1"),
                                       fileManager, QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    // Sent without waiting, so a slow file manager cannot freeze the window. No reply is read, and
    // a failed call goes unnoticed here.
    bus.call(call, QDBus::NoBlock);
}

void QDMQuarantineManagerController::openUrl(const QUrl& url) const {
    if (desktop_.openUrl) {
        desktop_.openUrl(url);
    } else {
        QDesktopServices::openUrl(url);
    }
}

void QDMQuarantineManagerController::handleCleanupError(
    const notify::LocalNotification& notification) {
    // The observer is registered without a sender, so errors can arrive when this window has no
    // clean-up running; those show no alert.
    if (!cleaning_) {
        return;
    }
    // A clean-up that failed as a whole cleans nothing: its rows can be tried again.
    for (const Row& row : rowsBeingCleaned_) {
        row->setCleanupRunning(false);
    }
    rowsBeingCleaned_.clear();
    model_.actionsChanged();
    // A key that is absent gives an empty text, so an incomplete notification still produces an
    // alert.
    const auto text = [&](std::string_view key) {
        const auto found = notification.userInfo.find(key);
        return found == notification.userInfo.end()
                   ? QString()
                   : QString::fromStdString(found->second.stringOr(""));
    };
    AlertSpec alert;
    alert.title = text(kCleanupErrorTitleKey);
    alert.informativeText = text(kCleanupErrorMessageKey);
    alert.defaultButton = localized("OK");
    // Shown last, because runModal() returns only with the answer; the rows and the table are
    // already back to normal while the alert is up.
    DialogService::shared().runModal(alert);
}

void QDMQuarantineManagerController::rebootRequired() {
    AlertSpec prompt;
    prompt.title = localized("You must restart your computer to complete clean up");
    prompt.defaultButton = localized("Later");
    prompt.alternateButton = localized("Restart Now");
    // Restarting is bound to the alternate button. The default button, and an answer that is
    // neither of the two, leaves the computer running.
    if (DialogService::shared().runModal(prompt).button != AlertReturn::Alternate) {
        return;
    }
    // logind asks the user itself when others are logged in or a policy wants it.
    QDBusMessage reboot = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Reboot"));
    reboot << true;
    QDBusConnection bus = desktop_.systemBus;
    bus.call(reboot, QDBus::NoBlock);
}

void QDMQuarantineManagerController::authorizationStatusChanged() {
    if (cleanupThreatWarning_ && !authorization_.isAuthorized()) {
        // Moving the pointer out empties the member and keeps the function alive during the call.
        // The answer stands for Cancel with the box unticked, so nothing is cleaned and the
        // warning setting stays as it was.
        const auto handler = std::move(cleanupThreatWarning_);
        (*handler)(AlertAnswer{AlertReturn::Alternate, false});
    }
    resetButtonProperties();
}

void QDMQuarantineManagerController::threatListChanged() {
    // Rows whose automatic clean-up failed are no longer being cleaned up.
    for (const Row& row : adaptor_.threats()) {
        // A row object outlives updates of its threat, so a mark left after a failure would keep
        // cleanupThreat() skipping that row.
        if (row->didCleanupFail()) {
            row->setCleanupRunning(false);
        }
    }
    if (threatCountObserver_) {
        threatCountObserver_(adaptor_.threats().size());
    }
}

// Used when the set of selected rows may have changed, so the details are given the new rows as
// well. Clear needs both an open lock and at least one row.
void QDMQuarantineManagerController::selectionChanged() {
    const std::vector<Row> selected = selectedRows();
    detailsController_.selectionDidChange(selected);
    clearButton_->setEnabled(authorization_.isAuthorized() && !selected.empty());
}

// For changes that leave the selection alone, such as the lock or the end of a clean-up: the
// buttons are set again without handing the details a new selection.
void QDMQuarantineManagerController::resetButtonProperties() {
    const std::vector<Row> selected = selectedRows();
    detailsController_.resetButtonProperties(selected);
    clearButton_->setEnabled(authorization_.isAuthorized() && !selected.empty());
}

QRect QDMQuarantineManagerController::linkRectOfRow(int arrangedRow) const {
    affinity_.check();
    const QModelIndex index = arranged_.index(arrangedRow, QDMThreatsTableModel::ThreatColumn);
    const QRect cell = table_->visualRect(index);
    const QSize size = QDMThreatLinkCell::sizeOfString(index.data().toString(), table_->font());
    // Covers the drawn name rather than the whole cell, limited to what is visible. In a cell 200
    // pixels wide a name measuring 120 gives a width of 120, and one measuring 300 gives 196. The
    // full height of the cell counts as link.
    return QRect(cell.x() + 4, cell.y(), std::min(size.width(), cell.width() - 4), cell.height());
}

bool QDMQuarantineManagerController::eventFilterOfTable(QEvent* event) {
    if (event->type() != QEvent::MouseMove && event->type() != QEvent::MouseButtonPress) {
        // No move event follows once the pointer has left the viewport, so the hand cursor has to
        // be taken back here.
        if (event->type() == QEvent::Leave) {
            table_->viewport()->unsetCursor();
        }
        return false;
    }
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const QPoint at = mouse->position().toPoint();
    const QModelIndex index = table_->indexAt(at);
    // visualRect() and the mouse position are both in viewport coordinates, so they can be
    // compared without mapping, also when the table is scrolled.
    const bool overLink = index.isValid() && index.column() == QDMThreatsTableModel::ThreatColumn &&
                          linkRectOfRow(index.row()).contains(at);
    if (event->type() == QEvent::MouseMove) {
        if (overLink) {
            table_->viewport()->setCursor(Qt::PointingHandCursor);
        } else {
            table_->viewport()->unsetCursor();
        }
        return false;
    }
    // The press opens the page for the threat's name. Returning false afterwards lets the table
    // handle the same press, so the row is selected as well.
    if (overLink && mouse->button() == Qt::LeftButton) {
        openUrl(QDMIngressURL::tavrelThreatDescription(index.data().toString()));
    }
    return false;
}

} // namespace tavrel::app

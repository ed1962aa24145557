/*
 * Builds the on-access pane and moves data between its controls, the common settings domain and
 * the daemon's status. Clicks write a setting, and stored values come back through
 * showStoredValues and globalSettingModified; the On/Off display is driven by the poller's answers
 * instead. An exclusion edit runs from the table's delegate through endEditing into the list
 * model, whose saver writes the whole list. Leaving the tab or the pane with an editor open goes
 * through mayLeaveExclusions, which applies the same check and the same alert. The widgets must be
 * built before values are shown or the poller is started.
 */
#include "app/preferences/onaccess_settings.h"

#include "app/preferences/file_panels.h"
#include "clients/onaccess/vg_request.h"
#include "desktop/common/text_lookup.h"
#include "desktop/qt/artwork.h"
#include "desktop/qt/dialog_service.h"
#include "foundation/settingsclient/common_settings.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

namespace tavrel::app {
namespace {

const std::string kAutoLaunch{commonsettings::kAutoLaunchKey};
const std::string kInArchives{commonsettings::kInArchivesKey};
const std::string kNetworkVolumes{commonsettings::kNetworkVolumesKey};
const std::string kExcludedItem{commonsettings::kExcludedItemKey};
// Must match the order of the addTab calls in buildView: General is 0, Exclusions is 1.
constexpr int kExclusionsTab = 1;

// The table's editor: an edit the pane refuses is not written to the model, and the editor
// opens again on the same row with the text that was typed.
class ExclusionEditDelegate final : public QStyledItemDelegate {
  public:
    ExclusionEditDelegate(KVQOnAccessSettings& pane, QAbstractItemView& view)
        : QStyledItemDelegate(&view), pane_(pane), view_(&view) {}

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override {
        // A reopened editor continues the same edit, so the text remembered when that edit first
        // started is kept.
        if (!reopenedText_) {
            pane_.editingStarts(index.row());
        }
        return QStyledItemDelegate::createEditor(parent, option, index);
    }
    void setEditorData(QWidget* editor, const QModelIndex& index) const override {
        auto* line = qobject_cast<QLineEdit*>(editor);
        if (line != nullptr && reopenedText_) {
            // The exchange empties reopenedText_, so the typed text is used for one reopening only
            // and the next ordinary edit loads its text from the model again.
            line->setText(*std::exchange(reopenedText_, std::nullopt));
            return;
        }
        QStyledItemDelegate::setEditorData(editor, index);
    }
    // The model argument is unused because endEditing itself puts an accepted text into the list.
    // Both Accepted and Discarded are finished at that point; only ContinueEditing needs the
    // editor back.
    void setModelData(QWidget* editor, QAbstractItemModel*,
                      const QModelIndex& index) const override {
        auto* line = qobject_cast<QLineEdit*>(editor);
        if (line == nullptr) {
            return;
        }
        const QString typed = line->text();
        if (pane_.endEditing(index.row(), typed) != KVQOnAccessSettings::EditEnd::ContinueEditing) {
            return;
        }
        // The view is still ending the current editor during this call, so the new one is opened
        // from the event loop. By then rows may have moved or gone: the persistent index follows
        // its row, and the reopening is dropped if the index has become invalid.
        QPersistentModelIndex reopen(index);
        QTimer::singleShot(0, view_, [this, reopen, typed] {
            if (view_ && reopen.isValid()) {
                // Set before edit(), which calls createEditor and setEditorData before it returns;
                // both look at this text.
                reopenedText_ = typed;
                view_->setCurrentIndex(reopen);
                view_->edit(reopen);
            }
        });
    }

  private:
    KVQOnAccessSettings& pane_;
    QPointer<QAbstractItemView> view_;
    mutable std::optional<QString> reopenedText_;
};

} // namespace

KVQOnAccessSettings::KVQOnAccessSettings(RunLoop& loop, std::string statusSocket)
    : cleanup_(std::make_unique<KVQCleanupSettings>()),
      poller_(
          loop, [this](std::optional<std::uint32_t> state) { processVigimonStatus(state); },
          std::move(statusSocket)) {
    buildView();
    exclusions_.setSaver([this] { saveExclusionList(); });
    showStoredValues();
    // Started only after the widgets exist, since an answer changes the status labels. poller_ is
    // the last member declared and so the first destroyed, while the members its callback uses are
    // still there.
    poller_.start();
    // Going to the exclusions and back runs the currentChanged handler once for leaving them, so
    // the pane opens on General with no row selected.
    tabs_->setCurrentIndex(1);
    tabs_->setCurrentIndex(0);
    // isActive_ starts as false, so a first "off" answer would return early from setActive and
    // draw nothing. The initial display is therefore drawn here.
    updateStatusDisplay();
}

// The callback of the file sheet holds its own share of this flag, and can still read it after the
// pane is gone.
KVQOnAccessSettings::~KVQOnAccessSettings() {
    *alive_ = false;
}

void KVQOnAccessSettings::buildView() {
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("OnAccessSettings"));
    auto* layout = new QVBoxLayout(view);

    auto* status = new QHBoxLayout;
    statusImage_ = new QLabel(view);
    statusImage_->setFixedSize(32, 32);
    statusLabel_ = new QLabel(view);
    QFont bold = statusLabel_->font();
    bold.setBold(true);
    statusLabel_->setFont(bold);
    statusButton_ = new QPushButton(view);
    status->addWidget(statusImage_);
    status->addWidget(statusLabel_);
    status->addStretch();
    status->addWidget(statusButton_);
    layout->addLayout(status);
    warningLabel_ = new QLabel(localizedText("On-access scanning is off: files are not checked for "
                                             "threats as they are opened."),
                               view);
    warningLabel_->setWordWrap(true);
    layout->addWidget(warningLabel_);
    scanLabel_ =
        new QLabel(localizedText("On-access scanning checks each file as it is opened."), view);
    layout->addWidget(scanLabel_);

    tabs_ = new QTabWidget(view);
    auto* general = new QWidget;
    auto* generalLayout = new QVBoxLayout(general);
    archivesCheckbox_ = new QCheckBox(localizedText("Scan inside archives"), general);
    networkCheckbox_ = new QCheckBox(localizedText("Scan files on network volumes"), general);
    networkLabel_ =
        new QLabel(localizedText("Scanning network volumes may slow down opening files on "
                                 "them."),
                   general);
    networkLabel_->setWordWrap(true);
    generalLayout->addWidget(archivesCheckbox_);
    generalLayout->addWidget(networkCheckbox_);
    generalLayout->addWidget(networkLabel_);
    generalLayout->addWidget(cleanup_->view());
    generalLayout->addStretch();
    tabs_->addTab(general, localizedText("General"));

    auto* excluded = new QWidget;
    auto* excludedLayout = new QVBoxLayout(excluded);
    table_ = new QDMPoofableTableView(excluded);
    // The model is a member of the pane; the table only refers to it and does not own it.
    table_->setModel(&exclusions_);
    table_->setItemDelegate(new ExclusionEditDelegate(*this, *table_));
    table_->horizontalHeader()->hide();
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->verticalHeader()->hide();
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    table_->setDragEnabled(true);
    table_->setAcceptDrops(true);
    table_->setDropIndicatorShown(true);
    table_->setDragDropMode(QAbstractItemView::DragDrop);
    table_->setDefaultDropAction(Qt::CopyAction);
    table_->setRemoveObjectsDraggedFromTableView(
        [this] { exclusions_.removeObjectsDraggedFromTableView(); });
    excludedLayout->addWidget(table_);
    auto* buttons = new QHBoxLayout;
    createButton_ = new QPushButton(QStringLiteral("+"), excluded);
    removeButton_ = new QPushButton(QStringLiteral("−"), excluded);
    chooseButton_ = new QPushButton(localizedText("Choose…"), excluded);
    for (QPushButton* button : {createButton_, removeButton_}) {
        button->setFixedWidth(32);
    }
    buttons->addWidget(createButton_);
    buttons->addWidget(removeButton_);
    buttons->addStretch();
    buttons->addWidget(chooseButton_);
    excludedLayout->addLayout(buttons);
    tabs_->addTab(excluded, localizedText("Exclusions"));
    layout->addWidget(tabs_);
    view->setFixedSize(560, 400);
    setView(view);

    QObject::connect(statusButton_, &QPushButton::clicked, view, [this] { scanAction(); });
    // clicked is not emitted by setCheckState, so showing stored values in these boxes does not
    // write them again.
    QObject::connect(archivesCheckbox_, &QCheckBox::clicked, view, [this] { scanArchives(); });
    QObject::connect(networkCheckbox_, &QCheckBox::clicked, view, [this] { scanNetworkVolumes(); });
    QObject::connect(createButton_, &QPushButton::clicked, view, [this] { createExclusion(); });
    QObject::connect(chooseButton_, &QPushButton::clicked, view, [this] { chooseExclusion(); });
    QObject::connect(removeButton_, &QPushButton::clicked, view, [this] { removeExclusion(); });
    // setModel gives the table a new selection model, so this connection has to come after it.
    QObject::connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, view,
                     [this] { tableSelectionChanged(); });
    // Leaving the exclusions with an open edit asks as ending the edit does; a refusal selects
    // them again.
    QObject::connect(tabs_, &QTabWidget::currentChanged, view, [this](int index) {
        // Also ends the nested call made when a refusal below sets the index back to this tab;
        // without it the question would be asked again.
        if (index == kExclusionsTab) {
            return;
        }
        if (!mayLeaveExclusions()) {
            tabs_->setCurrentIndex(kExclusionsTab);
            return;
        }
        if (this->view() != nullptr) {
            this->view()->window()->setFocus();
        }
    });
}

QString KVQOnAccessSettings::name() const {
    checkThread();
    return localizedText("On-access Scanning");
}

void KVQOnAccessSettings::setInitialValues() {
    checkThread();
    showStoredValues();
    cleanup_->setInitialValues();
}

// Each value that cannot be read leaves its control as it is, so a missing key does not clear a
// box or empty the list.
void KVQOnAccessSettings::showStoredValues() {
    if (const auto archives = readBool(SettingsDomain::Common, kInArchives)) {
        archivesCheckbox_->setCheckState(cellStateValueForBool(*archives));
    }
    if (const auto network = readBool(SettingsDomain::Common, kNetworkVolumes)) {
        networkCheckbox_->setCheckState(cellStateValueForBool(*network));
    }
    if (const auto excluded = readSetting(SettingsDomain::Common, kExcludedItem)) {
        exclusions_.setEntries(stringsOf(*excluded), ExclusionListModel::Order::Sorted);
    }
}

void KVQOnAccessSettings::setAuthorization(bool authorized) {
    checkThread();
    authorized_ = authorized;
    for (QWidget* widget :
         {static_cast<QWidget*>(statusImage_), static_cast<QWidget*>(statusButton_),
          static_cast<QWidget*>(archivesCheckbox_), static_cast<QWidget*>(networkCheckbox_),
          static_cast<QWidget*>(table_), static_cast<QWidget*>(createButton_),
          static_cast<QWidget*>(chooseButton_)}) {
        widget->setEnabled(authorized);
    }
    // The remove button is not in the list above because it also depends on the selection. This
    // call reads authorized_ and the table's enabled state, so both must be set first.
    tableSelectionChanged();
    for (QWidget* widget : {statusLabel_, warningLabel_, scanLabel_, networkLabel_}) {
        setControlTextEnabled(widget, authorized);
    }
    cleanup_->setAuthorization(authorized);
}

void KVQOnAccessSettings::restoreDefaults() {
    checkThread();
    // AutoLaunch is restored with the others, but the status shown does not change here; it waits
    // for the daemon's next answer.
    restoreSettings(SettingsDomain::Common,
                    {kAutoLaunch, kInArchives, kNetworkVolumes, kExcludedItem}, name());
    cleanup_->restoreDefaults();
}

void KVQOnAccessSettings::globalSettingModified(const std::string& key) {
    checkThread();
    if (key == kInArchives || key == kNetworkVolumes) {
        QCheckBox* box = key == kInArchives ? archivesCheckbox_ : networkCheckbox_;
        if (const auto on = readBool(SettingsDomain::Common, key)) {
            box->setCheckState(cellStateValueForBool(*on));
        }
    } else if (key == kExcludedItem) {
        if (const auto excluded = readSetting(SettingsDomain::Common, kExcludedItem)) {
            // Rows keep the stored order, which is the row order saveExclusionList writes. Sorting
            // here, as showStoredValues does, could move rows while the user is working in the
            // list.
            exclusions_.setEntries(stringsOf(*excluded), ExclusionListModel::Order::Stored);
        }
    }
    // AutoLaunch: the status follows the daemon's answers only.
}

// ---- Status ---------------------------------------------------------------------------------

void KVQOnAccessSettings::setActive(bool active) {
    checkThread();
    if (active == isActive_) {
        return;
    }
    isActive_ = active;
    updateStatusDisplay();
}

void KVQOnAccessSettings::updateStatusDisplay() {
    checkThread();
    statusImage_->setPixmap(artworkNamed(isActive_ ? QStringLiteral("ico_status_ok")
                                                   : QStringLiteral("ico_status_error"))
                                .pixmap(32, 32));
    statusLabel_->setText(isActive_ ? localizedText("On") : localizedText("Off"));
    statusButton_->setText(isActive_ ? localizedText("Stop Scanning")
                                     : localizedText("Start Scanning"));
    // One sentence at a time: the warning says what "Off" means, the scan label what "On" does.
    warningLabel_->setVisible(!isActive_);
    scanLabel_->setVisible(isActive_);
}

void KVQOnAccessSettings::processVigimonStatus(std::optional<std::uint32_t> state) {
    checkThread();
    // No answer counts as off. A number that is neither Enabled nor Disabled matches no branch, so
    // the display stays as it was.
    if (!state) {
        setActive(false);
    } else if (*state == static_cast<std::uint32_t>(onaccess::VigimonState::Enabled)) {
        setActive(true);
    } else if (*state == static_cast<std::uint32_t>(onaccess::VigimonState::Disabled)) {
        setActive(false);
    }
}

// ---- Writes ---------------------------------------------------------------------------------

void KVQOnAccessSettings::scanAction() {
    checkThread();
    // If AutoLaunch cannot be read there is nothing to invert, and the click writes nothing. After
    // a write the button keeps its text until the poller reports a new state.
    if (const auto stored = readBool(SettingsDomain::Common, kAutoLaunch)) {
        writeSetting(SettingsDomain::Common, pl::Value(!*stored), kAutoLaunch);
    }
}

void KVQOnAccessSettings::scanArchives() {
    checkThread();
    writeSetting(SettingsDomain::Common,
                 pl::Value(boolValueForCellState(archivesCheckbox_->checkState())), kInArchives);
}

void KVQOnAccessSettings::scanNetworkVolumes() {
    checkThread();
    writeSetting(SettingsDomain::Common,
                 pl::Value(boolValueForCellState(networkCheckbox_->checkState())), kNetworkVolumes);
}

void KVQOnAccessSettings::saveExclusionList() {
    checkThread();
    // The whole list is written each time, in row order, not just the changed entry. Removing the
    // last exclusion stores an empty array rather than deleting the key.
    pl::Array stored;
    for (const QString& entry : exclusions_.entries()) {
        stored.emplace_back(entry.toStdString());
    }
    writeSetting(SettingsDomain::Common, pl::Value(std::move(stored)), kExcludedItem);
}

// ---- Exclusions -----------------------------------------------------------------------------

void KVQOnAccessSettings::createExclusion() {
    checkThread();
    table_->setFocus();
    const QString placeholder = exclusions_.nextPlaceholder(addedTemplates_);
    const int row = exclusions_.appendEntry(placeholder);
    const QModelIndex index = exclusions_.index(row);
    table_->selectRow(row);
    table_->setCurrentIndex(index);
    // Opening the editor reaches editingStarts through the delegate, so the placeholder becomes
    // the text to put back. Discarding the first edit of a new row thus leaves the row with its
    // placeholder.
    table_->edit(index);
}

void KVQOnAccessSettings::chooseExclusion() {
    checkThread();
    table_->setFocus();
    OpenPanelOptions panel;
    panel.choosesFiles = true;
    panel.choosesDirectories = true;
    panel.allowsMultipleSelection = true;
    panel.directory = QStringLiteral("/");
    panel.prompt = localizedText("Choose");
    panel.message = localizedText("Select files or folders to exclude from On-Access scans");
    FilePanelService::shared().beginOpenSheet(
        view()->window(), panel, [this, alive = alive_](std::optional<QStringList> chosen) {
            // The sheet answers later, when the pane may already be destroyed. The flag is tested
            // first, before anything reached through this is touched; an empty answer means
            // nothing was chosen.
            if (!*alive || !chosen) {
                return;
            }
            QStringList paths;
            for (QString path : *chosen) {
                // Folders are stored with a trailing slash: "/Users/Shared" becomes
                // "/Users/Shared/", while "/" and a plain file's path stay as they are. isDir is
                // also true for a symbolic link to a folder.
                if (!path.endsWith(QLatin1Char('/')) && QFileInfo(path).isDir()) {
                    path += QLatin1Char('/');
                }
                paths << path;
            }
            // Drops the text kept from an earlier edit, so it cannot be put back into a row after
            // the list has changed. The next editor opened records its own.
            editedExclusionPath_.clear();
            exclusions_.addExclusions(paths, 0);
        });
}

void KVQOnAccessSettings::removeExclusion() {
    checkThread();
    table_->setFocus();
    QList<int> rows;
    for (const QModelIndex& index : table_->selectionModel()->selectedRows()) {
        rows << index.row();
    }
    // Taken before the removal, because the row numbers shift afterwards.
    const int firstSelected = rows.isEmpty() ? -1 : *std::min_element(rows.begin(), rows.end());
    if (!rows.isEmpty()) {
        exclusions_.removeEntries(rows);
    }
    const int last = exclusions_.rowCount() - 1;
    if (last >= 0) {
        // Selects the row that moved into the gap, or the last one. With five rows, removing rows
        // 2 and 3 leaves last = 2 and selects row 2, formerly row 4; removing row 4 leaves last =
        // 3 and selects row 3. With nothing selected, no row is removed and the last one becomes
        // selected.
        table_->selectRow(firstSelected < 0 ? last : std::min(firstSelected, last));
    }
}

void KVQOnAccessSettings::tableSelectionChanged() {
    removeButton_->setEnabled(authorized_ && table_->isEnabled() &&
                              table_->selectionModel()->hasSelection());
}

void KVQOnAccessSettings::editingStarts(int row) {
    checkThread();
    // A row outside the list leaves the text kept earlier unchanged.
    if (row >= 0 && row < exclusions_.rowCount()) {
        editedExclusionPath_ = exclusions_.entries()[row];
    }
}

KVQOnAccessSettings::EditEnd KVQOnAccessSettings::endEditing(int row, const QString& typed) {
    checkThread();
    // The row is passed along so that its own present text can be told apart from a duplicate in
    // another row.
    if (exclusions_.isEditValid(typed, row)) {
        exclusions_.replaceEntry(row, typed);
        return EditEnd::Accepted;
    }
    // Choosing to continue changes nothing in the list; the delegate sees the result and reopens
    // the editor with the typed text.
    if (shouldContinueEditing()) {
        return EditEnd::ContinueEditing;
    }
    discardChanges(row);
    return EditEnd::Discarded;
}

bool KVQOnAccessSettings::shouldContinueEditing() {
    checkThread();
    AlertSpec alert;
    alert.title = localizedText("Invalid excluded item");
    alert.informativeText =
        localizedText("Invalid excluded item. Do you wish to continue editing?");
    alert.defaultButton = localizedText("OK");
    alert.alternateButton = localizedText("Discard Changes");
    // Any result other than the default button counts as discarding the changes.
    return DialogService::shared().runModal(alert).button == AlertReturn::Default;
}

void KVQOnAccessSettings::discardChanges(int row) {
    checkThread();
    // With no earlier text kept there is nothing to put back, so the row itself is removed.
    if (editedExclusionPath_.isEmpty()) {
        if (row >= 0 && row < exclusions_.rowCount()) {
            exclusions_.removeEntries({row});
        }
        return;
    }
    // The edit was never written: the row still holds the text it had.
    if (row >= 0 && row < exclusions_.rowCount() &&
        exclusions_.entries()[row] != editedExclusionPath_) {
        exclusions_.replaceEntry(row, editedExclusionPath_);
    }
}

std::optional<std::pair<int, QString>> KVQOnAccessSettings::openEdit() const {
    // The current row is taken as the row being edited. createExclusion and the delegate's
    // reopening both make their row current before they call edit().
    const QModelIndex current = table_->currentIndex();
    QLineEdit* editor = openEditor();
    if (!current.isValid() || editor == nullptr) {
        return std::nullopt;
    }
    return std::make_pair(current.row(), editor->text());
}

QLineEdit* KVQOnAccessSettings::openEditor() const {
    checkThread();
    // The table's visible line edit; closed ones are hidden until deleted.
    for (QLineEdit* editor : table_->viewport()->findChildren<QLineEdit*>()) {
        // Visibility is asked relative to the viewport, not to the screen. When the tab has just
        // changed the whole table is hidden, and isVisible() would miss an editor that is still
        // open.
        if (editor->isVisibleTo(table_->viewport())) {
            return editor;
        }
    }
    return nullptr;
}

bool KVQOnAccessSettings::mayLeaveExclusions() {
    checkThread();
    const auto edit = openEdit();
    // Without an open editor there is nothing to check. Clearing the selection also disables the
    // remove button, through tableSelectionChanged.
    if (!edit) {
        table_->clearSelection();
        return true;
    }
    // The text is read straight from the open editor and stored here, without waiting for the
    // delegate to commit it.
    if (exclusions_.isEditValid(edit->second, edit->first)) {
        exclusions_.replaceEntry(edit->first, edit->second);
        table_->clearSelection();
        return true;
    }
    // False tells the caller to stay: the tab handler then selects the exclusions again.
    if (shouldContinueEditing()) {
        return false;
    }
    discardChanges(edit->first);
    return true;
}

// Leaving the pane follows the same rule as leaving the tab, so this can show the alert and can
// store or discard an open edit, not just report on it.
bool KVQOnAccessSettings::validateData() {
    checkThread();
    return mayLeaveExclusions();
}

} // namespace tavrel::app

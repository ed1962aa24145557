/*
 * Binds a scan's threat response and its list of excluded paths to the widgets of a settings tab.
 * Free functions translate pop-up tags to and from stored options; the controller writes through
 * them and announces the change on the EditedScan, whose listener refreshes the widgets from the
 * stored values. Exclusion edits take another path: the table's delegate reports editor creation,
 * keys and focus loss to the controller, which decides whether the text is written to the model,
 * thrown away or kept open.
 */
#include "app/scansettings/configuration_controller.h"

#include "desktop/common/internal_consistency.h"
#include "desktop/common/text_lookup.h"
#include "desktop/qt/dialog_service.h"
#include "outside/scankit/exclusion.h"
#include "outside/scankit/scan.h"
#include "outside/scankit/scan_keys.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

namespace tavrel::app {
namespace kit = scankit;

namespace {

QString configurationText(std::string_view english) {
    return QString::fromStdString(localizedString(english));
}

// A missing key reads as false, so a configuration without these options does nothing about a
// threat.
bool flagOf(const pl::Dictionary& options, std::string_view key) {
    const auto found = options.find(key);
    return found != options.end() && found->second.boolOr(false);
}

// The stored action; none when it is missing or not a number.
std::optional<std::int64_t> actionOf(const pl::Dictionary& options) {
    const auto found = options.find(kit::QDMScanInfectedFileActionKey);
    if (found == options.end()) {
        // With the flag set but no action stored the answer is move, so such options read as tag 2
        // and do not reach the inconsistency branch.
        return kit::QDMScanInfectedFileActionMove;
    }
    return found->second.ifInteger();
}

// An argument of nullopt leaves its key as it was. Working on a copy of the whole dictionary also
// keeps the options that are not named here, such as the folder for moved threats.
void store(kit::QDMScanConfiguration& configuration, std::optional<bool> disinfect,
           std::optional<bool> infectedFile, std::optional<std::uint32_t> action) {
    pl::Dictionary options = configuration.configOptions();
    if (disinfect) {
        options[std::string(kit::QDMScanAutoDisinfectKey)] = *disinfect;
    }
    if (infectedFile) {
        options[std::string(kit::QDMScanInfectedFileKey)] = *infectedFile;
    }
    if (action) {
        options[std::string(kit::QDMScanInfectedFileActionKey)] =
            static_cast<std::int64_t>(*action);
    }
    configuration.setConfigOptions(std::move(options));
}

// The exclusions table's editor: the editing protocol decides when an edit ends.
class ExclusionEditorDelegate : public QStyledItemDelegate {
  public:
    explicit ExclusionEditorDelegate(KVQConfigurationController& controller, QObject* parent)
        : QStyledItemDelegate(parent), controller_(controller) {}

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&,
                          const QModelIndex& index) const override {
        auto* editor = new QLineEdit(parent);
        editor->setFrame(false);
        // Reported before the view shows the editor, so the controller knows the row and its old
        // path by the time a key or focus event arrives.
        controller_.editorOpened(editor, index.row());
        return editor;
    }
    // The model is written by the controller when the protocol lets the edit end.
    void setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const override {}
    void destroyEditor(QWidget* editor, const QModelIndex& index) const override {
        // The view can close an editor without commitEditor or discardChanges, so the controller's
        // editor and row are reset here too; a second reset changes nothing.
        controller_.editorClosed();
        QStyledItemDelegate::destroyEditor(editor, index);
    }

  protected:
    // Returns true for the ending keys and for focus loss, because the base filter would otherwise
    // close the editor without asking isEditingValid.
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Escape) {
                controller_.discardChanges();
                return true;
            }
            if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Tab ||
                key == Qt::Key_Backtab) {
                // After a discard inside shouldEndEditing the editor is already gone, and
                // stopEdits then only clears the selection. If the user goes on editing, the key
                // is swallowed and the editor stays.
                if (controller_.shouldEndEditing()) {
                    controller_.stopEdits();
                }
                return true;
            }
        }
        if (event->type() == QEvent::FocusOut) {
            // Focus leaves for the alert too; only a valid edit ends on its own.
            if (controller_.isEditingValid()) {
                controller_.stopEdits();
            }
            return true;
        }
        return QStyledItemDelegate::eventFilter(object, event);
    }

  private:
    KVQConfigurationController& controller_;
};

// The tag of a response that acts on infected files: `none` without the flag, else the tag of
// the stored action; a stored action that is neither is a broken invariant.
std::optional<int> responseForAction(const pl::Dictionary& options, int none, int move, int remove,
                                     std::string_view failure) {
    // The flag is tested first, so an action left from an earlier choice has no effect: initial
    // tag 3 followed by tag 0 keeps delete stored but reads as 0.
    if (!flagOf(options, kit::QDMScanInfectedFileKey)) {
        return none;
    }
    const auto action = actionOf(options);
    if (action == kit::QDMScanInfectedFileActionMove) {
        return move;
    }
    if (action == kit::QDMScanInfectedFileActionDelete) {
        return remove;
    }
    raiseInternalInconsistency(failure);
    return std::nullopt;
}

} // namespace

// Clean-up is tested first because the other two keys then hold the failure response. With
// AutoDisinfect and InfectedFile true and the action delete, this gives 1 (clean up) and
// cleanupFailureResponse gives 1 (delete).
std::optional<int> initialThreatResponse(const kit::QDMScanConfiguration& configuration) {
    const pl::Dictionary& options = configuration.configOptions();
    if (flagOf(options, kit::QDMScanAutoDisinfectKey)) {
        return 1;
    }
    return responseForAction(options, 0, 2, 3, "Initial threat response could not be calculated!");
}

void setInitialThreatResponse(kit::QDMScanConfiguration& configuration, int tag) {
    switch (tag) {
    case 0:
        store(configuration, false, false, std::nullopt);
        break;
    case 1:
        // Clean-up keeps whatever the failure response says.
        store(configuration, true, std::nullopt, std::nullopt);
        break;
    case 2:
        // Move and delete overwrite the keys that the failure response reads, so choosing delete
        // here and clean-up afterwards shows delete as the failure response.
        store(configuration, false, true, kit::QDMScanInfectedFileActionMove);
        break;
    case 3:
        store(configuration, false, true, kit::QDMScanInfectedFileActionDelete);
        break;
    default:
        break;
    }
}

// The tags differ from those of the initial response: delete is 1 here and 3 there, while move is
// 2 in both.
std::optional<int> cleanupFailureResponse(const kit::QDMScanConfiguration& configuration) {
    return responseForAction(configuration.configOptions(), 0, 2, 1,
                             "Cleanup failure response could not be calculated!");
}

// AutoDisinfect is not touched, so this is meant for when clean-up is on; with it off, tag 1 would
// turn the initial response into 3.
void setCleanupFailureResponse(kit::QDMScanConfiguration& configuration, int tag) {
    switch (tag) {
    case 0:
        store(configuration, std::nullopt, false, std::nullopt);
        break;
    case 1:
        store(configuration, std::nullopt, true, kit::QDMScanInfectedFileActionDelete);
        break;
    case 2:
        store(configuration, std::nullopt, true, kit::QDMScanInfectedFileActionMove);
        break;
    default:
        break;
    }
}

KVQConfigurationController::KVQConfigurationController(EditedScan& scan, QWidget* view,
                                                       Panels panels)
    : scan_(scan), view_(view), panels_(std::move(panels)),
      exclusions_(std::make_unique<ExclusionsModel>(scan)) {
    if (!panels_.chooseFolder) {
        panels_.chooseFolder = [](QWidget* parent) -> std::optional<std::string> {
            const QString folder = QFileDialog::getExistingDirectory(
                parent, QString(), QStringLiteral("/"), QFileDialog::ShowDirsOnly);
            // Cancelling the dialog gives an empty string; turned into nullopt, it keeps
            // chooseFolder from overwriting the stored folder.
            if (folder.isEmpty()) {
                return std::nullopt;
            }
            return folder.toStdString();
        };
    }
    if (!panels_.chooseFilesAndFolders) {
        panels_.chooseFilesAndFolders = [](QWidget* parent) {
            std::vector<std::string> paths;
            for (const QString& path :
                 QFileDialog::getOpenFileNames(parent, QString(), QStringLiteral("/"))) {
                paths.push_back(path.toStdString());
            }
            return paths;
        };
    }
    // The widgets have to exist before the listener and the first refresh, since refreshControls
    // uses them without null checks.
    build();
    scan_.listen([this](ScanAspect aspect) {
        // Running counts as well as Configuration because the response controls are locked while
        // the scan runs.
        if (aspect == ScanAspect::Configuration || aspect == ScanAspect::Running) {
            refreshControls();
        }
    });
    refreshControls();
}

KVQConfigurationController::~KVQConfigurationController() {
    // The table (a child of the view) may outlive this controller for a moment: cut it loose
    // from the model and the callbacks that point here.
    if (table_ != nullptr) {
        // The open editor is closed first, while the view still has its delegate and model;
        // closing it leads back to editorClosed through destroyEditor.
        if (editor_) {
            emit table_->itemDelegate()->closeEditor(editor_,
                                                     QAbstractItemDelegate::RevertModelCache);
        }
        // A view does not own its delegate, so the pointer is taken before the reset and deleted
        // by hand. Left as a child of the table, it would keep its reference to this controller.
        QAbstractItemDelegate* delegate = table_->itemDelegate();
        table_->setItemDelegate(nullptr);
        delete delegate;
        table_->setRemoveObjectsDraggedFromTableView({});
        // The model is a member and goes away with this controller, so the table must let go of it
        // now.
        table_->setModel(nullptr);
    }
}

void KVQConfigurationController::build() {
    auto* layout = new QVBoxLayout(view_);
    layout->setContentsMargins(8, 8, 8, 8);

    auto* initialRow = new QHBoxLayout;
    initialRow->addWidget(new QLabel(configurationText("When a threat is found:"), view_));
    initialAction_ = new QComboBox(view_);
    // Each item carries its tag as data. The handlers and refreshControls go by that data, not by
    // position, so the order of items can change without changing what is stored.
    initialAction_->addItem(configurationText("Do nothing"), 0);
    initialAction_->addItem(configurationText("Clean up"), 1);
    initialAction_->addItem(configurationText("Move to folder"), 2);
    initialAction_->addItem(configurationText("Delete"), 3);
    initialRow->addWidget(initialAction_, 1);
    layout->addLayout(initialRow);

    cleanupOptions_ = new QWidget(view_);
    auto* cleanupRow = new QHBoxLayout(cleanupOptions_);
    cleanupRow->setContentsMargins(16, 0, 0, 0);
    cleanupRow->addWidget(new QLabel(configurationText("If clean-up fails:"), cleanupOptions_));
    cleanupAction_ = new QComboBox(cleanupOptions_);
    cleanupAction_->addItem(configurationText("Do nothing"), 0);
    cleanupAction_->addItem(configurationText("Delete"), 1);
    cleanupAction_->addItem(configurationText("Move to folder"), 2);
    cleanupRow->addWidget(cleanupAction_, 1);
    layout->addWidget(cleanupOptions_);

    moveOptions_ = new QWidget(view_);
    auto* moveRow = new QHBoxLayout(moveOptions_);
    moveRow->setContentsMargins(16, 0, 0, 0);
    folder_ = new QLabel(moveOptions_);
    folder_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    chooseFolder_ = new QPushButton(configurationText("Choose..."), moveOptions_);
    moveRow->addWidget(new QLabel(configurationText("Move to:"), moveOptions_));
    moveRow->addWidget(folder_, 1);
    moveRow->addWidget(chooseFolder_);
    layout->addWidget(moveOptions_);

    finderSettings_ =
        new QLabel(configurationText(
                       "These settings also apply to scans of items chosen in the file manager."),
                   view_);
    finderSettings_->setWordWrap(true);
    finderSettings_->setVisible(scan_.scan()->name() == kit::QDMScan::defaultScanName());
    layout->addWidget(finderSettings_);

    layout->addWidget(new QLabel(configurationText("Do not scan these items:"), view_));
    table_ = new QDMPoofableTableView(view_);
    setUpDraggableTable(*table_, *exclusions_,
                        [this] { exclusions_->removeObjectsDraggedFromTableView(); });
    table_->setItemDelegate(new ExclusionEditorDelegate(*this, table_));
    table_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    layout->addWidget(table_, 1);

    auto* buttons = new QHBoxLayout;
    add_ = new QPushButton(QStringLiteral("+"), view_);
    remove_ = new QPushButton(QStringLiteral("\u2212"), view_);
    choose_ = new QPushButton(configurationText("Choose..."), view_);
    for (QPushButton* button : {add_, remove_}) {
        button->setFixedWidth(32);
        buttons->addWidget(button);
    }
    buttons->addWidget(choose_);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    // QComboBox emits activated for a user's choice but not for setCurrentIndex, so
    // refreshControls can set the pop-ups without writing the values back.
    QObject::connect(initialAction_, &QComboBox::activated, view_, [this](int index) {
        setInitialThreatResponse(initialAction_->itemData(index).toInt());
    });
    QObject::connect(cleanupAction_, &QComboBox::activated, view_, [this](int index) {
        setCleanupFailureResponse(cleanupAction_->itemData(index).toInt());
    });
    QObject::connect(chooseFolder_, &QPushButton::clicked, view_, [this] { chooseFolder(); });
    QObject::connect(add_, &QPushButton::clicked, view_, [this] { addExclusion(); });
    QObject::connect(remove_, &QPushButton::clicked, view_, [this] { removeExclusion(); });
    QObject::connect(choose_, &QPushButton::clicked, view_, [this] { chooseExclusion(); });
    QObject::connect(exclusions_.get(), &QAbstractItemModel::rowsInserted, view_,
                     [this] { refreshControls(); });
    QObject::connect(exclusions_.get(), &QAbstractItemModel::rowsRemoved, view_,
                     [this] { refreshControls(); });
    // Setting a model gives a view a new selection model, so this connection has to follow the
    // table's setup and would be lost if another model were set later.
    QObject::connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, view_,
                     [this] { refreshControls(); });
}

// Copies the stored state into the widgets. The refreshing_ flag turns away nested calls, which a
// signal sent during the refresh could otherwise cause.
void KVQConfigurationController::refreshControls() {
    if (refreshing_) {
        return;
    }
    refreshing_ = true;
    const auto configuration = scan_.scan()->configuration();
    const bool editable = scan_.isEditable() && !scan_.isRunning();
    // When no response can be calculated, the pop-up keeps the item it shows.
    if (const auto initial = initialThreatResponse()) {
        initialAction_->setCurrentIndex(initialAction_->findData(*initial));
    }
    if (const auto failure = cleanupFailureResponse()) {
        cleanupAction_->setCurrentIndex(cleanupAction_->findData(*failure));
    }
    initialAction_->setEnabled(editable);
    cleanupAction_->setEnabled(editable);
    chooseFolder_->setEnabled(editable);
    folder_->setText(QString::fromStdString(configuration->infectedFolder()));
    adjustPanelsForCleanupSetting();
    // The table and its buttons follow the model's own enabled state, not the value of editable
    // above.
    const bool tableEnabled = isExclusionsTableViewEnabled();
    table_->setEnabled(tableEnabled);
    add_->setEnabled(tableEnabled);
    choose_->setEnabled(tableEnabled);
    remove_->setEnabled(tableEnabled && table_->selectionModel()->hasSelection());
    refreshing_ = false;
}

std::optional<int> KVQConfigurationController::initialThreatResponse() const {
    affinity_.check();
    // The qualifier is needed: inside the class the plain name finds this member, not the free
    // function that reads the configuration.
    return app::initialThreatResponse(*scan_.scan()->configuration());
}

// The options are written before the announcement, because changed calls the listeners at once and
// refreshControls reads the new values back.
void KVQConfigurationController::setInitialThreatResponse(int tag) {
    affinity_.check();
    app::setInitialThreatResponse(*scan_.scan()->configuration(), tag);
    // The failure pop-up shows the kept failure response again (tag 1) or follows the switch.
    scan_.changed(ScanAspect::Configuration);
}

std::optional<int> KVQConfigurationController::cleanupFailureResponse() const {
    affinity_.check();
    return app::cleanupFailureResponse(*scan_.scan()->configuration());
}

void KVQConfigurationController::setCleanupFailureResponse(int tag) {
    affinity_.check();
    app::setCleanupFailureResponse(*scan_.scan()->configuration(), tag);
    scan_.changed(ScanAspect::Configuration);
}

bool KVQConfigurationController::isDisinfectingThreats() const {
    affinity_.check();
    return scan_.scan()->configuration()->autoDisinfect();
}

// AutoDisinfect is not consulted, so moving as the response to a failed clean-up counts too.
bool KVQConfigurationController::isMovingThreats() const {
    affinity_.check();
    const auto configuration = scan_.scan()->configuration();
    return configuration->handlesInfectedFiles() &&
           configuration->infectedFileAction() == kit::QDMScanInfectedFileActionMove;
}

// Initial 1 with failure 2 shows both rows, 1 with failure 0 or 1 only the clean-up row, 2 only
// the folder row, and 0 or 3 neither. A response that could not be calculated counts as 0.
void KVQConfigurationController::adjustPanelsForCleanupSetting() {
    affinity_.check();
    const int initial = initialThreatResponse().value_or(0);
    const int failure = cleanupFailureResponse().value_or(0);
    switch (initial) {
    case 1:
        cleanupOptions_->setVisible(true);
        moveOptions_->setVisible(failure == 2);
        break;
    case 2:
        cleanupOptions_->setVisible(false);
        moveOptions_->setVisible(true);
        break;
    default:
        cleanupOptions_->setVisible(false);
        moveOptions_->setVisible(false);
        break;
    }
}

void KVQConfigurationController::chooseFolder() {
    affinity_.check();
    const auto folder = panels_.chooseFolder(view_->window());
    if (!folder) {
        return;
    }
    const auto configuration = scan_.scan()->configuration();
    pl::Dictionary options = configuration->configOptions();
    options[std::string(kit::QDMScanInfectedFolderKey)] = *folder;
    configuration->setConfigOptions(std::move(options));
    scan_.changed(ScanAspect::Configuration);
}

void KVQConfigurationController::addExclusion() {
    affinity_.check();
    // Taking focus from an open editor makes the delegate commit a valid edit. stopEdits then
    // handles one that is still open and clears the selection before the new row is selected.
    table_->setFocus();
    stopEdits();
    const std::string placeholder = nextExclusionPlaceholder(addedTemplates_, exclusions_->paths());
    const int row = exclusions_->addPath(placeholder);
    editExclusionAtRow(row);
    // An empty old path marks the row as new, so a discard removes it instead of restoring the
    // placeholder. This must follow editExclusionAtRow, because editorOpened has just stored the
    // placeholder here.
    editedExclusionPath_.clear();
    // The view can refuse to open an editor, so the pointer may be null. With the text selected,
    // typing replaces the whole placeholder.
    if (editor_) {
        editor_->selectAll();
    }
}

void KVQConfigurationController::chooseExclusion() {
    affinity_.check();
    const std::vector<std::string> paths = panels_.chooseFilesAndFolders(view_->window());
    // A cancelled dialog gives an empty list, and nothing is added.
    for (const std::string& path : paths) {
        exclusions_->addPath(path);
    }
}

void KVQConfigurationController::removeExclusion() {
    affinity_.check();
    table_->setFocus();
    std::vector<int> rows;
    // Row numbers are collected before the removal, since removing rows changes the selection
    // being read.
    for (const QModelIndex& index : table_->selectionModel()->selectedRows()) {
        rows.push_back(index.row());
    }
    exclusions_->removeRowsAt(std::move(rows));
}

void KVQConfigurationController::editExclusionAtRow(int row) {
    affinity_.check();
    const QModelIndex index = exclusions_->index(row);
    if (!index.isValid()) {
        return;
    }
    table_->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect |
                                                QItemSelectionModel::Rows);
    table_->setCurrentIndex(index);
    // Runs the delegate's createEditor, and so editorOpened, before it returns; addExclusion
    // relies on this to use editor_ right away.
    table_->edit(index);
}

void KVQConfigurationController::editorOpened(QLineEdit* editor, int row) {
    affinity_.check();
    editor_ = editor;
    editedRow_ = row;
    editedExclusionPath_ = exclusions_->pathAt(row);
}

// A row of -1 means that no edit is open. The remembered path stays, because discardChanges reads
// it after this call.
void KVQConfigurationController::editorClosed() {
    affinity_.check();
    editor_ = nullptr;
    editedRow_ = -1;
}

bool KVQConfigurationController::isEditingValid() const {
    affinity_.check();
    if (!editor_) {
        return true;
    }
    const std::string typed = editor_->text().toStdString();
    if (typed.find('?') != std::string::npos) {
        return false;
    }
    // Another exclusion with the same text, as a user reads it: the typed
    // text is a path, never a pattern, and the row being edited is not "another" one.
    const std::vector<std::string> paths = exclusions_->paths();
    for (std::size_t row = 0; row < paths.size(); ++row) {
        // The edited row is skipped because it still holds its old path; otherwise leaving /tmp/a
        // unchanged would clash with itself.
        if (static_cast<int>(row) != editedRow_ && namesMatch(paths[row], typed)) {
            return false;
        }
    }
    return kit::QDMPathBasedExclusion::validateRule(typed);
}

bool KVQConfigurationController::shouldContinueEditing() {
    affinity_.check();
    AlertSpec alert;
    alert.title = configurationText("Invalid excluded item");
    alert.informativeText =
        configurationText("Invalid excluded item. Do you wish to continue editing?");
    alert.defaultButton = configurationText("OK");
    alert.alternateButton = configurationText("Discard Changes");
    // Only the default button means go on; with any other result both callers discard the edit.
    return DialogService::shared().runModal(alert).button == AlertReturn::Default;
}

bool KVQConfigurationController::shouldEndEditing() {
    affinity_.check();
    if (isEditingValid()) {
        return true;
    }
    if (shouldContinueEditing()) {
        // The alert took the focus, and the delegate keeps an invalid edit open through that loss,
        // so focus is handed back. The editor is tested again because it may have gone while the
        // alert ran.
        if (editor_) {
            editor_->setFocus();
        }
        return false;
    }
    discardChanges();
    return true;
}

void KVQConfigurationController::commitEditor() {
    if (!editor_) {
        return;
    }
    // Text and row are copied out before closing, because closing leads to editorClosed, which
    // sets the row to -1.
    const std::string typed = editor_->text().toStdString();
    const int row = editedRow_;
    QLineEdit* editor = editor_;
    emit table_->itemDelegate()->closeEditor(editor, QAbstractItemDelegate::NoHint);
    editorClosed();
    // An unchanged path is not written, which spares the model a needless change.
    if (exclusions_->pathAt(row) != typed) {
        exclusions_->setPathAt(row, typed);
    }
}

// An invalid edit stays open, as discarding is left to discardChanges; the selection is cleared
// either way.
void KVQConfigurationController::stopEdits() {
    affinity_.check();
    if (editor_ && isEditingValid()) {
        commitEditor();
    }
    table_->clearSelection();
}

void KVQConfigurationController::discardChanges() {
    affinity_.check();
    // Read before the editor is closed, since closing resets it. With no edit open it is already
    // -1, and the function stops below.
    const int row = editedRow_;
    if (editor_) {
        QLineEdit* editor = editor_;
        emit table_->itemDelegate()->closeEditor(editor, QAbstractItemDelegate::RevertModelCache);
        editorClosed();
    }
    if (row < 0) {
        return;
    }
    // An empty path marks a row made by addExclusion, which is removed. If /tmp/a was being
    // changed to /tmp/b, the model normally still holds /tmp/a, since setModelData writes nothing,
    // and no restoring write is needed.
    if (editedExclusionPath_.empty()) {
        exclusions_->removeRowsAt({row});
    } else if (exclusions_->pathAt(row) != editedExclusionPath_) {
        exclusions_->setPathAt(row, editedExclusionPath_);
    }
}

// Leaving the tab follows the same protocol as ending an edit, except that a valid edit is
// committed here, while shouldEndEditing leaves that to its caller.
bool KVQConfigurationController::tabViewShouldSelectTabViewItem() {
    affinity_.check();
    if (isEditingValid()) {
        stopEdits();
        return true;
    }
    if (shouldContinueEditing()) {
        return false;
    }
    discardChanges();
    return true;
}

} // namespace tavrel::app

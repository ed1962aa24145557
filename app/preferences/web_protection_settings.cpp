/*
 * Shows two switches and an editable list of sites on two tabs, and writes each change to the
 * common settings service at once. Values come in through setInitialValues(), at construction and
 * again when one of the three keys changes elsewhere. Edits of the list are judged by the model,
 * whose verdict reaches the pane through the edit end handler and is kept in isCurrentEntryValid_.
 * That flag holds back tab changes and new rows while a refused text is unresolved. currentEntry_
 * holds the text to put back if the lock is lost during an edit.
 */
#include "app/preferences/web_protection_settings.h"

#include "desktop/qt/dialog_service.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QVBoxLayout>

namespace tavrel::app {
namespace {

constexpr const char* kFilteringEnabled = "WebProtectionFilteringEnabled";
constexpr const char* kWebScanningEnabled = "WebProtectionScanningEnabled";
constexpr const char* kApprovedSites = "WebProtectionApprovedSites";
constexpr std::string_view kFilteringWriteFailure = "WP Error occurred setting global setting: ";
constexpr std::string_view kWriteFailure =
    "ZTKWebProtectionSettings: Error occurred setting global setting: ";

} // namespace

ZTKWebProtectionSettings::ZTKWebProtectionSettings() {
    tabs_ = new QTabWidget;
    tabs_->setObjectName(QStringLiteral("WebProtectionSettings"));
    tabs_->addTab(makeSwitchesTab(), localizedText("Web Protection"));
    tabs_->addTab(makeSitesTab(), localizedText("Approved Sites"));
    tabs_->setFixedSize(560, 300);
    QObject::connect(tabs_, &QTabWidget::currentChanged, tabs_, [this](int tab) {
        if (tab == lastTab_) {
            return;
        }
        // Qt has already switched the tab when this signal arrives, so a refused edit switches it
        // back. The blocker keeps that step from being announced as another change.
        if (!validateData()) {
            const QSignalBlocker blocker(tabs_);
            tabs_->setCurrentIndex(lastTab_);
            return;
        }
        lastTab_ = tab;
    });
    setView(tabs_);
    // The model calls back for saving, so the pane alone knows the settings key and the list knows
    // nothing of the service.
    sites_.setSaver([this] { saveAllowedSites(); });
    sites_.setEditEndHandler(
        [this](int row, const QString& text, ApprovedSitesModel::EditVerdict verdict) {
            if (verdict == ApprovedSitesModel::EditVerdict::Accepted ||
                verdict == ApprovedSitesModel::EditVerdict::Unchanged) {
                isCurrentEntryValid_ = true;
                currentEntry_ = text;
                return;
            }
            showRefusal(row, text, verdict);
        });
    setInitialValues();
    // The pane starts locked: its controls stay disabled until setAuthorization(true) is called.
    setAuthorization(false);
}

// A refusal sheet may outlive the pane. Its callback shares this flag and reads it before it
// touches a member.
ZTKWebProtectionSettings::~ZTKWebProtectionSettings() {
    *alive_ = false;
}

QWidget* ZTKWebProtectionSettings::makeSwitchesTab() {
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);
    const auto addSwitch = [&](const char* title, const char* info, QCheckBox** box,
                               QLabel** label) {
        *box = new QCheckBox(localizedText(title), tab);
        *label = new QLabel(localizedText(info), tab);
        (*label)->setWordWrap(true);
        (*label)->setContentsMargins(22, 0, 0, 8);
        layout->addWidget(*box);
        layout->addWidget(*label);
    };
    addSwitch("Enable web filtering",
              "Web filtering blocks web sites known to spread malware or steal personal "
              "information.",
              &filtering_, &filteringLabel_);
    addSwitch("Enable web content scanning",
              "Web content scanning checks downloaded web pages and files for threats before "
              "they reach your browser.",
              &scanning_, &scanningLabel_);
    layout->addStretch();
    // The clicked signal comes from the user and not from setCheckState(), so loading values in
    // setInitialValues() does not write them back.
    QObject::connect(filtering_, &QCheckBox::clicked, tab, [this] { setFilteringState(); });
    QObject::connect(scanning_, &QCheckBox::clicked, tab, [this] { setScanningState(); });
    return tab;
}

QWidget* ZTKWebProtectionSettings::makeSitesTab() {
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);
    auto* info = new QLabel(localizedText("Web protection lets these web sites through without "
                                          "filtering or scanning them."),
                            tab);
    info->setWordWrap(true);
    layout->addWidget(info);
    table_ = new QDMPoofableTableView(tab);
    setUpDraggableTable(*table_, sites_, [this] { sites_.removeObjectsDraggedFromTableView(); });
    table_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    layout->addWidget(table_);
    auto* buttons = new QHBoxLayout;
    add_ = new QPushButton(QStringLiteral("+"), tab);
    remove_ = new QPushButton(QStringLiteral("-"), tab);
    for (QPushButton* button : {add_, remove_}) {
        button->setFixedWidth(32);
        buttons->addWidget(button);
    }
    buttons->addStretch();
    layout->addLayout(buttons);
    QObject::connect(add_, &QPushButton::clicked, tab, [this] { addAllowedSite(); });
    QObject::connect(remove_, &QPushButton::clicked, tab, [this] { removeAllowedSite(); });
    // A view gets a new selection model whenever a model is set on it, so this connection has to
    // follow the table's set-up above.
    QObject::connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, tab,
                     [this] { selectionChanged(); });
    return tab;
}

QString ZTKWebProtectionSettings::name() const {
    checkThread();
    return localizedText("Web Protection");
}

void ZTKWebProtectionSettings::setInitialValues() {
    checkThread();
    // An unreachable service shows both switches off and no sites.
    filtering_->setCheckState(
        cellStateValueForBool(readBool(SettingsDomain::Common, kFilteringEnabled).value_or(false)));
    scanning_->setCheckState(cellStateValueForBool(
        readBool(SettingsDomain::Common, kWebScanningEnabled).value_or(false)));
    sites_.setEntries(
        stringsOf(readSetting(SettingsDomain::Common, kApprovedSites).value_or(pl::Value())));
    updateRemoveButton();
}

void ZTKWebProtectionSettings::globalSettingModified(const std::string& key) {
    checkThread();
    // A change of one key reloads all three values, the list included.
    if (key == kFilteringEnabled || key == kWebScanningEnabled || key == kApprovedSites) {
        setInitialValues();
    }
}

void ZTKWebProtectionSettings::setFilteringState() {
    checkThread();
    writeSetting(SettingsDomain::Common, pl::Value(boolValueForCellState(filtering_->checkState())),
                 kFilteringEnabled, kFilteringWriteFailure);
}

void ZTKWebProtectionSettings::setScanningState() {
    checkThread();
    writeSetting(SettingsDomain::Common, pl::Value(boolValueForCellState(scanning_->checkState())),
                 kWebScanningEnabled, kWriteFailure);
}

void ZTKWebProtectionSettings::saveAllowedSites() {
    checkThread();
    pl::Array stored;
    // The whole list is stored as one array under one key, so adding, changing and removing a site
    // all end in this same write.
    for (const QString& entry : sites_.entriesToSave()) {
        stored.emplace_back(entry.toStdString());
    }
    writeSetting(SettingsDomain::Common, pl::Value(std::move(stored)), kApprovedSites,
                 kWriteFailure);
}

QWidget* ZTKWebProtectionSettings::openEditor() const {
    // The table's visible line edit; closed ones are hidden until deleted.
    for (QLineEdit* editor : table_->viewport()->findChildren<QLineEdit*>()) {
        // Visibility is asked relative to the viewport, not the screen. When the tab change
        // handler runs, the table's tab is already hidden, and isVisible() would miss the editor
        // that still has to be checked.
        if (editor->isVisibleTo(table_->viewport())) {
            return editor;
        }
    }
    return nullptr;
}

void ZTKWebProtectionSettings::editRow(int row) {
    const QModelIndex index = sites_.index(row);
    // If this changes the selection, selectionChanged() stores the row's text in currentEntry_
    // before the editor opens.
    table_->selectRow(row);
    table_->setCurrentIndex(index);
    table_->setFocus();
    table_->edit(index);
}

void ZTKWebProtectionSettings::closeEditor() {
    if (QWidget* editor = openEditor()) {
        // Closing without commitData drops the typed text instead of handing it to the model for a
        // verdict.
        emit table_->itemDelegate()->closeEditor(editor, QAbstractItemDelegate::NoHint);
    }
    // Clearing the flag also settles a refusal whose sheet is still up: its callback then does not
    // open the editor again.
    isCurrentEntryValid_ = true;
}

void ZTKWebProtectionSettings::addAllowedSite() {
    checkThread();
    // Ending the open edit checks it; a refused one stays open.
    if (QWidget* editor = openEditor()) {
        // The commit is expected to reach the edit end handler before it returns, so the flag read
        // next is the verdict on this very text.
        emit table_->itemDelegate()->commitData(editor);
        if (!isCurrentEntryValid_) {
            return;
        }
        emit table_->itemDelegate()->closeEditor(editor, QAbstractItemDelegate::NoHint);
    }
    // A refusal can be pending with no editor open, while its sheet is shown; no row is added then
    // either.
    if (!isCurrentEntryValid_) {
        return;
    }
    const int row = sites_.appendEmptyEntry();
    editRow(row);
    currentEntry_.clear();
}

void ZTKWebProtectionSettings::removeAllowedSite() {
    checkThread();
    // The open edit goes first, so a row with a refused text can be removed without being
    // corrected.
    closeEditor();
    QList<int> rows;
    for (const QModelIndex& index : table_->selectionModel()->selectedRows()) {
        rows << index.row();
    }
    if (!rows.isEmpty()) {
        // All rows go in one call: removing them singly would shift the numbers of the rows below.
        // With rows 1 and 3 chosen, row 3 would become row 2 after the first removal.
        sites_.removeEntries(rows);
    }
    updateRemoveButton();
}

void ZTKWebProtectionSettings::showRefusal(int row, const QString& text,
                                           ApprovedSitesModel::EditVerdict verdict) {
    isCurrentEntryValid_ = false;
    AlertSpec alert;
    alert.critical = true;
    if (verdict == ApprovedSitesModel::EditVerdict::Invalid) {
        alert.title = localizedText("Invalid Entry");
        alert.informativeText =
            localizedText("'%@' is not a valid entry. Enter a domain name, IP address, or IP "
                          "address range.")
                .replace(QStringLiteral("%@"), text) +
            QStringLiteral("\n\n") + localizedText("Examples: ") +
            QStringLiteral("www.example.com, 192.168.0.1, 172.16.0.1/24");
    } else {
        alert.title = localizedText("Duplicate Entry");
        alert.informativeText = localizedText("'%@' is already in the list of allowed websites")
                                    .replace(QStringLiteral("%@"), text);
    }
    alert.defaultButton = localizedText("OK");
    DialogService::shared().beginSheet(
        view()->window(), alert, [this, alive = alive_, row](AlertAnswer) {
            // The alive flag has to be tested first, since the other two tests read members. The
            // row test covers a list that was reloaded shorter while the sheet was up.
            if (!*alive || isCurrentEntryValid_ || row >= sites_.rowCount()) {
                return;
            }
            editRow(row);
        });
}

void ZTKWebProtectionSettings::selectionChanged() {
    const QModelIndexList rows = table_->selectionModel()->selectedRows();
    // An emptied selection leaves currentEntry_ as it was.
    if (!rows.isEmpty()) {
        currentEntry_ = sites_.entries().value(rows.first().row());
    }
    updateRemoveButton();
}

void ZTKWebProtectionSettings::updateRemoveButton() {
    // The table's own state counts as well, so callers that enable or disable the table must do so
    // before calling this.
    remove_->setEnabled(authorized_ && table_->isEnabled() &&
                        table_->selectionModel()->hasSelection());
}

bool ZTKWebProtectionSettings::validateData() {
    checkThread();
    if (QWidget* editor = openEditor()) {
        emit table_->itemDelegate()->commitData(editor);
        if (isCurrentEntryValid_) {
            emit table_->itemDelegate()->closeEditor(editor, QAbstractItemDelegate::NoHint);
        }
    }
    // With no editor open this is the last verdict, so a refusal that is still pending keeps
    // answering false.
    return isCurrentEntryValid_;
}

void ZTKWebProtectionSettings::setAuthorization(bool authorized) {
    checkThread();
    authorized_ = authorized;
    for (QWidget* control : {static_cast<QWidget*>(filtering_), static_cast<QWidget*>(scanning_),
                             static_cast<QWidget*>(table_), static_cast<QWidget*>(add_)}) {
        control->setEnabled(authorized);
    }
    setControlTextEnabled(filteringLabel_, authorized);
    setControlTextEnabled(scanningLabel_, authorized);
    // The second test covers a refused edit whose editor is already closed.
    if (!authorized && (openEditor() != nullptr || !isCurrentEntryValid_)) {
        // The row is read before the editor closes. If "a.com" was being changed to a text that
        // was refused, the row gets "a.com" back; a newly added row goes back to the empty text.
        const QModelIndex edited = table_->currentIndex();
        closeEditor();
        if (edited.isValid()) {
            sites_.revertEntry(edited.row(), currentEntry_);
        }
    }
    updateRemoveButton();
}

void ZTKWebProtectionSettings::restoreDefaults() {
    checkThread();
    // An edit left open could be committed later and overwrite the restored list.
    closeEditor();
    restoreSettings(SettingsDomain::Common,
                    {kFilteringEnabled, kWebScanningEnabled, kApprovedSites}, name());
}

} // namespace tavrel::app

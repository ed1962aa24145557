/*
 * Turns two stored settings, a clean-up flag and an action letter, into two pop-ups and back, and
 * shows a third, the folder for moved files, in a read-only field. Reading goes through
 * showActions and showFolder: at construction, on setInitialValues and when a change of one of the
 * keys is reported. A choice in a pop-up first lays out the rows through adjustPanels and is then
 * written to the common domain. The folder choice is asynchronous: the panel's answer arrives in a
 * callback that may run after this object is gone, so it tests alive_ first.
 */
#include "app/preferences/cleanup_settings.h"

#include "app/preferences/file_panels.h"
#include "desktop/common/internal_consistency.h"
#include "desktop/common/text_lookup.h"
#include "foundation/settingsclient/common_settings.h"

#include <QFileInfo>

namespace tavrel::app {
namespace {

// The letter has no meaning without the flag. With the flag true it is what happens when cleaning
// fails, with the flag false it is the action for the threat itself: true with "M" is clean up,
// else move; false with "M" is move at once.
const std::string kEnableDisinfect{commonsettings::kEnableDisinfectKey};
const std::string kNonDisinfectAction{commonsettings::kNonDisinfectActionKey};
const std::string kNonDisinfectFolder{commonsettings::kNonDisinfectFolderKey};

// Tags are kept as item data and looked up by value, since the pop-ups differ in their rows: "Move
// the file" is index 2 in the first and index 1 in the second, but tag 2 in both.
constexpr int kNoActionTag = 0;
constexpr int kCleanUpTag = 1;
constexpr int kMoveTag = 2;
constexpr int kDeleteTag = 3;

// One row of the view: its height, and where its label and control sit.
constexpr int kRowHeight = 34;
constexpr int kViewWidth = 520;
constexpr int kLabelWidth = 170;

} // namespace

KVQCleanupSettings::KVQCleanupSettings() {
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("CleanupSettings"));
    view->setFixedSize(kViewWidth, 3 * kRowHeight);

    threatActionLabel_ = new QLabel(localizedText("When a threat is found:"), view);
    threatActionLabel_->setGeometry(0, 0, kLabelWidth, kRowHeight);
    threatActionPopup_ = new QComboBox(view);
    threatActionPopup_->addItem(localizedText("Take no further action"), kNoActionTag);
    threatActionPopup_->addItem(localizedText("Clean up the file"), kCleanUpTag);
    threatActionPopup_->addItem(localizedText("Move the file"), kMoveTag);
    threatActionPopup_->addItem(localizedText("Delete the file"), kDeleteTag);
    threatActionPopup_->setGeometry(kLabelWidth, 4, kViewWidth - kLabelWidth, kRowHeight - 8);

    cleanupActionView_ = new QWidget(view);
    cleanupActionView_->setGeometry(0, kRowHeight, kViewWidth, kRowHeight);
    cleanupActionLabel_ = new QLabel(localizedText("If clean-up fails:"), cleanupActionView_);
    cleanupActionLabel_->setGeometry(0, 0, kLabelWidth, kRowHeight);
    cleanupActionPopup_ = new QComboBox(cleanupActionView_);
    cleanupActionPopup_->addItem(localizedText("Take no further action"), kNoActionTag);
    cleanupActionPopup_->addItem(localizedText("Move the file"), kMoveTag);
    cleanupActionPopup_->addItem(localizedText("Delete the file"), kDeleteTag);
    cleanupActionPopup_->setGeometry(kLabelWidth, 4, kViewWidth - kLabelWidth, kRowHeight - 8);

    moveOptionsView_ = new QWidget(view);
    moveOptionsView_->setGeometry(0, kRowHeight, kViewWidth, kRowHeight);
    moveOptionsLabel_ = new QLabel(localizedText("Move to:"), moveOptionsView_);
    moveOptionsLabel_->setGeometry(0, 0, kLabelWidth, kRowHeight);
    moveOptionsField_ = new QLineEdit(moveOptionsView_);
    moveOptionsField_->setReadOnly(true);
    // The field starts at 170 and is 520 - 170 - 100 = 250 wide, so it ends at 420; the button
    // runs from 426 to the right edge at 520, which leaves a gap of 6.
    moveOptionsField_->setGeometry(kLabelWidth, 4, kViewWidth - kLabelWidth - 100, kRowHeight - 8);
    moveOptionsButton_ = new QPushButton(localizedText("Choose…"), moveOptionsView_);
    moveOptionsButton_->setGeometry(kViewWidth - 94, 2, 94, kRowHeight - 4);
    setView(view);

    // QComboBox emits activated for a user's choice and not for setCurrentIndex, so filling the
    // pop-ups from the store does not write back to it. With the view as context, the connections
    // end when the view is destroyed.
    QObject::connect(threatActionPopup_, &QComboBox::activated, view,
                     [this] { initialActionChanged(); });
    QObject::connect(cleanupActionPopup_, &QComboBox::activated, view,
                     [this] { cleanupActionChanged(); });
    QObject::connect(moveOptionsButton_, &QPushButton::clicked, view,
                     [this] { chooseThreatFolder(); });
    // Comes after all widgets exist, because it selects items and shows or hides rows.
    showActions();
    showFolder();
}

QString KVQCleanupSettings::name() const {
    checkThread();
    return QStringLiteral("Cleanup Settings");
}

int KVQCleanupSettings::threatActionStringToValue(const std::string& letter) {
    if (letter == "C") {
        return kCleanUpTag;
    }
    if (letter == "M") {
        return kMoveTag;
    }
    if (letter == "D") {
        return kDeleteTag;
    }
    return kNoActionTag;
}

std::string KVQCleanupSettings::threatActionValueToString(int tag) {
    switch (tag) {
    case kDeleteTag:
        return "D";
    case kMoveTag:
        return "M";
    case kCleanUpTag:
        return "C";
    default:
        return "N";
    }
}

int KVQCleanupSettings::selectedTag(const QComboBox* popup) {
    // An invalid QVariant converts to 0, the tag of "no further action", so a pop-up without a
    // selection has to be caught by its index first.
    return popup->currentIndex() < 0 ? -1 : popup->currentData().toInt();
}

void KVQCleanupSettings::selectTag(QComboBox* popup, int tag) {
    // A tag the pop-up lacks (clean-up as the clean-up action) selects nothing.
    popup->setCurrentIndex(popup->findData(tag));
}

void KVQCleanupSettings::setInitialValues() {
    checkThread();
    showActions();
    showFolder();
}

// Stored true and "D" selects clean up in the first pop-up and delete in the second; stored false
// and "D" selects delete in the first. In the false case the second pop-up keeps its last
// selection, which initialActionChanged writes if the user then picks clean up.
void KVQCleanupSettings::showActions() {
    const auto disinfect = readBool(SettingsDomain::Common, kEnableDisinfect);
    const auto action = readSetting(SettingsDomain::Common, kNonDisinfectAction);
    if (!disinfect || !action) {
        // The rows follow what the pop-ups hold; with nothing read yet that is no row at all,
        // never both rows in one place.
        adjustPanels();
        return;
    }
    const int tag = threatActionStringToValue(action->stringOr("N"));
    if (*disinfect) {
        selectTag(threatActionPopup_, kCleanUpTag);
        selectTag(cleanupActionPopup_, tag);
    } else {
        selectTag(threatActionPopup_, tag);
    }
    adjustPanels();
}

void KVQCleanupSettings::showFolder() {
    // When the read gives no value, the field keeps the path it last showed.
    if (const auto folder = readSetting(SettingsDomain::Common, kNonDisinfectFolder)) {
        const QString path = QString::fromStdString(folder->stringOr(""));
        moveOptionsField_->setText(path);
        moveOptionsField_->setToolTip(path);
    }
}

// Works from the pop-ups' selections alone, so it must run after they are set. The clean-up row's
// frame, set in the constructor, is the anchor from which the folder row is placed.
void KVQCleanupSettings::adjustPanels() {
    checkThread();
    const QRect cleanupFrame = cleanupActionView_->geometry();
    switch (selectedTag(threatActionPopup_)) {
    case kCleanUpTag:
        cleanupActionView_->show();
        if (selectedTag(cleanupActionPopup_) == kMoveTag) {
            // One row below the clean-up action: from y 34 to y 68, the last row of the view,
            // which is 3 * 34 = 102 high.
            moveOptionsView_->setGeometry(cleanupFrame.translated(0, cleanupFrame.height()));
            moveOptionsView_->show();
        } else {
            moveOptionsView_->hide();
        }
        break;
    case kMoveTag:
        cleanupActionView_->hide();
        // The hidden clean-up row leaves its place free. The frame is set again here because an
        // earlier choice may have left the folder row at y 68.
        moveOptionsView_->setGeometry(cleanupFrame);
        moveOptionsView_->show();
        break;
    default:
        moveOptionsView_->hide();
        cleanupActionView_->hide();
        break;
    }
}

// Writes flag and letter together, because the letter changes its meaning with the flag. Picking
// clean up while the second pop-up holds delete writes true and "D"; picking move writes false and
// "M".
void KVQCleanupSettings::initialActionChanged() {
    checkThread();
    adjustPanels();
    const int tag = selectedTag(threatActionPopup_);
    if (tag == kCleanUpTag) {
        writeSetting(SettingsDomain::Common, pl::Value(true), kEnableDisinfect);
        // A second pop-up with nothing selected gives tag -1, which is written as "N".
        writeSetting(SettingsDomain::Common,
                     pl::Value(threatActionValueToString(selectedTag(cleanupActionPopup_))),
                     kNonDisinfectAction);
    } else {
        writeSetting(SettingsDomain::Common, pl::Value(false), kEnableDisinfect);
        writeSetting(SettingsDomain::Common, pl::Value(threatActionValueToString(tag)),
                     kNonDisinfectAction);
    }
}

void KVQCleanupSettings::cleanupActionChanged() {
    checkThread();
    // Only the letter is written below. With another threat action selected, it would be stored as
    // the action for the threat itself.
    if (selectedTag(threatActionPopup_) != kCleanUpTag) {
        raiseInternalInconsistency("cleanup action only accessible when enabled");
        return;
    }
    adjustPanels();
    writeSetting(SettingsDomain::Common,
                 pl::Value(threatActionValueToString(selectedTag(cleanupActionPopup_))),
                 kNonDisinfectAction);
}

void KVQCleanupSettings::chooseThreatFolder() {
    checkThread();
    // Splits the present folder so that the panel opens in its parent with the folder preselected:
    // "/Data/Infected" gives directory "/Data" and name "Infected".
    const QFileInfo current(moveOptionsField_->text());
    OpenPanelOptions panel;
    panel.choosesFiles = false;
    panel.choosesDirectories = true;
    panel.allowsMultipleSelection = false;
    panel.directory = current.path();
    panel.proposedName = current.fileName();
    panel.prompt = localizedText("Choose");
    panel.message = localizedText("Select a folder where infected files will be moved to");
    // The lambda holds its own share of the flag, so the flag outlives this object; the destructor
    // sets it to false. The test has to come before a member is touched. An answer without a value
    // is a cancelled panel and changes nothing.
    FilePanelService::shared().beginOpenSheet(
        view()->window(), panel, [this, alive = alive_](std::optional<QStringList> chosen) {
            if (!*alive || !chosen) {
                return;
            }
            if (chosen->size() != 1) {
                raiseInternalInconsistency("user should have chosen a single folder");
                return;
            }
            const QString path = chosen->first();
            // The field follows only a successful write, so it does not show a folder that was not
            // stored.
            if (writeSetting(SettingsDomain::Common, pl::Value(path.toStdString()),
                             kNonDisinfectFolder)) {
                moveOptionsField_->setText(path);
                moveOptionsField_->setToolTip(path);
            }
        });
}

void KVQCleanupSettings::setAuthorization(bool authorized) {
    checkThread();
    threatActionPopup_->setEnabled(authorized);
    cleanupActionPopup_->setEnabled(authorized);
    moveOptionsButton_->setEnabled(authorized);
    for (QWidget* widget :
         {static_cast<QWidget*>(threatActionLabel_), static_cast<QWidget*>(cleanupActionLabel_),
          static_cast<QWidget*>(moveOptionsLabel_), static_cast<QWidget*>(moveOptionsField_)}) {
        setControlTextEnabled(widget, authorized);
    }
}

void KVQCleanupSettings::restoreDefaults() {
    checkThread();
    // Acts on the store and sets no control itself; the view catches up when the keys are reported
    // to globalSettingModified or the values are read again.
    restoreSettings(SettingsDomain::Common,
                    {kEnableDisinfect, kNonDisinfectAction, kNonDisinfectFolder}, name());
}

void KVQCleanupSettings::globalSettingModified(const std::string& key) {
    checkThread();
    // Either key rereads the pair, because the flag decides which pop-up the letter belongs to.
    if (key == kEnableDisinfect || key == kNonDisinfectAction) {
        showActions();
    } else if (key == kNonDisinfectFolder) {
        showFolder();
    }
}

} // namespace tavrel::app

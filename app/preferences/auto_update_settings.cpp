/*
 * Builds the controls of the update pane, fills them from the Update settings and writes the
 * user's changes back. The interval lives in three settings, a count, a unit and the resulting
 * minutes, and the count is shown in both a text field and a stepper that have to agree. Control
 * actions end in writes, while globalSettingModified() and setInitialValues() only show what is
 * stored. Two location editors lend their views to the boxes; a change in their height comes in as
 * a notification and ends in updateLayout().
 */
#include "app/preferences/auto_update_settings.h"

#include "foundation/systeminfo/home_edition.h"

#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace tavrel::app {
namespace {

// The minutes, where 0 means off. The count and the unit have keys of their own, so they survive
// while the interval is off.
constexpr const char* kUpdateInterval = "UpdateInterval";
constexpr const char* kUpdateFrequency = "UpdateFrequency";
constexpr const char* kUpdateUnits = "UpdateUnits";
constexpr const char* kUpdateOnConnection = "UpdateOnConnection";
constexpr const char* kSecondaryServer = "SecondaryServer";

// The interval's bounds: four digits of any unit, down to 0 so that a count under the unit's
// least can be typed and is raised at the end of the edit.
constexpr std::int64_t kIntervalFieldMinimum = 0;
// Bounds the typed count and, through the formatter, the stepper's range as well.
constexpr std::int64_t kIntervalFieldMaximum = 9999;

constexpr int kPaneWidth = 560;

// Up and down arrows only: the count is shown in the field beside them.
class IntervalStepper : public QSpinBox {
  public:
    explicit IntervalStepper(QWidget* parent) : QSpinBox(parent) {
        lineEdit()->hide();
        setFixedWidth(20);
    }
};

} // namespace

// The editors are made in the initializer list because makeLocationBox() needs their views. The
// controls are connected before setInitialValues() runs, so the code that shows stored values must
// not set off the handlers that write.
KVQAutoUpdateSettings::KVQAutoUpdateSettings()
    : primaryLocation_(std::make_unique<KVQUpdateLocationSettings>(UpdateLocationType::Primary)),
      secondaryLocation_(
          std::make_unique<KVQUpdateLocationSettings>(UpdateLocationType::Secondary)) {
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("AutoUpdateSettings"));
    view->setFixedWidth(kPaneWidth);
    auto* layout = new QVBoxLayout(view);
    // The layout must not force a size on the view; updateLayout() has it fitted whenever the
    // boxes change.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    // Fixed, since the style's margins of a window are larger than those of the same view inside
    // one, and the pane is measured both before and after the window takes it.
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(8);

    auto* intervalRow = new QHBoxLayout;
    intervalCheckbox_ = new QCheckBox(localizedText("Check for updates every"), view);
    intervalField_ = new QLineEdit(view);
    intervalField_->setFixedWidth(52);
    intervalField_->setAlignment(Qt::AlignRight);
    formatter_ = new KVQNumberFormatter(intervalField_);
    formatter_->setMinimum(kIntervalFieldMinimum);
    formatter_->setMaximum(kIntervalFieldMaximum);
    intervalField_->setValidator(formatter_);
    intervalStepper_ = new IntervalStepper(view);
    // Both limits come from the formatter, so typing and stepping share one range. maximum() may
    // be empty in general, but it was set just above.
    intervalStepper_->setRange(static_cast<int>(formatter_->minimum()),
                               static_cast<int>(*formatter_->maximum()));
    intervalStepper_->setSingleStep(1);
    intervalStepper_->setAccessibleName(localizedText("Update interval"));
    intervalPopup_ = new QComboBox(view);
    // Each item carries its unit as data, so selectUnit() and selectedUnit() depend neither on the
    // order of the items nor on their translated text.
    intervalPopup_->addItem(localizedText("minutes"), static_cast<int>(IntervalUnit::Minutes));
    intervalPopup_->addItem(localizedText("hours"), static_cast<int>(IntervalUnit::Hours));
    intervalPopup_->addItem(localizedText("days"), static_cast<int>(IntervalUnit::Days));
    intervalRow->addWidget(intervalCheckbox_);
    intervalRow->addWidget(intervalField_);
    intervalRow->addWidget(intervalStepper_);
    intervalRow->addWidget(intervalPopup_);
    intervalRow->addStretch();
    layout->addLayout(intervalRow);
    networkCheckbox_ =
        new QCheckBox(localizedText("Check for updates when a network connection comes up"), view);
    layout->addWidget(networkCheckbox_);

    primaryBox_ = makeLocationBox(*primaryLocation_);
    layout->addWidget(primaryBox_);
    secondaryCheckbox_ = new QCheckBox(localizedText("Use a secondary update location"), view);
    layout->addWidget(secondaryCheckbox_);
    secondaryBox_ = makeLocationBox(*secondaryLocation_);
    layout->addWidget(secondaryBox_);
    layout->addStretch();
    setView(view);

    // clicked, textEdited and activated are emitted for the user's actions only, so setting these
    // controls from stored values writes nothing back. The stepper's valueChanged is also emitted
    // for setValue(), which is why code that sets the stepper blocks its signals first.
    QObject::connect(intervalCheckbox_, &QCheckBox::clicked, view,
                     [this] { updateIntervalStateChanged(); });
    QObject::connect(intervalField_, &QLineEdit::textEdited, view,
                     [this] { intervalTextChanged(); });
    QObject::connect(intervalField_, &QLineEdit::editingFinished, view,
                     [this] { intervalEditingEnded(); });
    QObject::connect(intervalStepper_, &QSpinBox::valueChanged, view,
                     [this] { updateIntervalValueChanged(); });
    QObject::connect(intervalPopup_, &QComboBox::activated, view,
                     [this] { updateIntervalUnitsChanged(); });
    QObject::connect(networkCheckbox_, &QCheckBox::clicked, view,
                     [this] { updateNetworkStateChanged(); });
    QObject::connect(secondaryCheckbox_, &QCheckBox::clicked, view,
                     [this] { secondaryLocationStateChanged(); });

    auto& center = notify::LocalNotificationCenter::defaultCenter();
    // Each observer is bound to one editor, so a height notification resizes only the view it came
    // from.
    for (KVQUpdateLocationSettings* editor : {primaryLocation_.get(), secondaryLocation_.get()}) {
        resizes_.push_back(
            center.addObserver(kUpdateLocationViewResized, editor,
                               [this, editor](const notify::LocalNotification& notification) {
                                   handleSettingsPanelFrameChanged(*editor, notification);
                               }));
        editor->setUpdateLocationObserver([this](int kind) { updateLocationChanged(kind); });
    }
    setInitialValues();
    // The pane starts locked, and its controls stay disabled until setAuthorization(true) is
    // called.
    setAuthorization(false);
}

// The editors, and with them their views in this pane's boxes, go before the pane's own view.
KVQAutoUpdateSettings::~KVQAutoUpdateSettings() = default;

QGroupBox* KVQAutoUpdateSettings::makeLocationBox(KVQUpdateLocationSettings& editor) {
    auto* box = new QGroupBox(editor.name());
    auto* layout = new QVBoxLayout(box);
    QWidget* content = editor.view();
    // The starting height follows the editor's present kind of location; later heights arrive
    // through handleSettingsPanelFrameChanged().
    content->setFixedHeight(editor.updateLocation() == kTavrelServers
                                ? editor.panelHeightTavrel()
                                : editor.panelHeightNetwork());
    layout->addWidget(content);
    return box;
}

QString KVQAutoUpdateSettings::name() const {
    checkThread();
    return localizedText("AutoUpdate");
}

// Reads the controls, not the stored setting, so callers must update the controls before writing
// its result. Text that is empty or not a number counts as 0.
std::int64_t KVQAutoUpdateSettings::updateInterval() const {
    checkThread();
    return minutesForInterval(intervalCheckbox_->checkState() == Qt::Checked,
                              intervalField_->text().toLongLong(), selectedUnit());
}

// 90 minutes are whole only in minutes, so they are shown as 90 with the unit minutes.
void KVQAutoUpdateSettings::setUpdateValuesForMinutes(std::int64_t minutes) {
    checkThread();
    const ShownInterval shown = shownIntervalForMinutes(minutes);
    showCount(shown.count);
    selectUnit(shown.unit);
}

void KVQAutoUpdateSettings::showCount(std::int64_t count) {
    intervalField_->setText(QString::number(count));
    // Without the blocker valueChanged would run updateIntervalValueChanged(), and merely showing
    // a stored count would write settings.
    const QSignalBlocker quiet(intervalStepper_);
    // Clamped while still 64 bits wide, since a large stored number could change its value when
    // cast to int: 20000 sets the stepper to 9999.
    intervalStepper_->setValue(static_cast<int>(
        std::clamp<std::int64_t>(count, intervalStepper_->minimum(), intervalStepper_->maximum())));
}

void KVQAutoUpdateSettings::selectUnit(IntervalUnit unit) {
    intervalPopup_->setCurrentIndex(intervalPopup_->findData(static_cast<int>(unit)));
}

IntervalUnit KVQAutoUpdateSettings::selectedUnit() const {
    // Falls back to hours when the popup's data is not a known unit.
    return intervalUnitForTag(intervalPopup_->currentData().toInt()).value_or(IntervalUnit::Hours);
}

// A missing key and a value that is not an integer both give nullopt, and the callers then leave
// their controls as they are.
std::optional<std::int64_t> KVQAutoUpdateSettings::readInteger(const char* key) {
    const std::optional<pl::Value> value = readSetting(SettingsDomain::Update, key);
    return value ? value->ifInteger() : std::nullopt;
}

void KVQAutoUpdateSettings::writeInteger(std::int64_t value, const char* key) {
    writeSetting(SettingsDomain::Update, pl::Value(value), key);
}

void KVQAutoUpdateSettings::showStoredInterval() {
    const std::optional<std::int64_t> minutes = readInteger(kUpdateInterval);
    if (!minutes) {
        return;
    }
    intervalCheckbox_->setCheckState(cellStateValueForBool(*minutes != 0));
    // 0 only clears the checkbox. The count and unit stay as shown, ready for when the interval is
    // switched on again.
    if (*minutes != 0) {
        setUpdateValuesForMinutes(*minutes);
    }
}

void KVQAutoUpdateSettings::showStoredFrequency() {
    if (const std::optional<std::int64_t> count = readInteger(kUpdateFrequency)) {
        showCount(*count);
    }
}

void KVQAutoUpdateSettings::showStoredUnits() {
    const std::optional<std::int64_t> tag = readInteger(kUpdateUnits);
    // A stored tag that matches no unit leaves the popup alone.
    if (const std::optional<IntervalUnit> unit = tag ? intervalUnitForTag(*tag) : std::nullopt) {
        selectUnit(*unit);
    }
}

void KVQAutoUpdateSettings::showStoredSecondaryServer() {
    if (const std::optional<bool> on = readBool(SettingsDomain::Update, kSecondaryServer)) {
        secondaryCheckbox_->setCheckState(cellStateValueForBool(*on));
    }
    // Runs even when nothing is stored, since the box must follow the checkbox in its default
    // state too.
    updateLayout();
}

void KVQAutoUpdateSettings::setInitialValues() {
    checkThread();
    showStoredInterval();
    // The order matters: the minutes decide whether the interval is on, and when it is they also
    // give the count and unit. When it is off they say nothing about either, so the separately
    // stored count and unit are shown instead.
    if (intervalCheckbox_->checkState() == Qt::Unchecked) {
        showStoredFrequency();
        showStoredUnits();
    }
    if (const std::optional<bool> on = readBool(SettingsDomain::Update, kUpdateOnConnection)) {
        networkCheckbox_->setCheckState(cellStateValueForBool(*on));
    }
    showStoredSecondaryServer();
}

// Keeps the stepper in step with each keystroke without saving; an emptied field sets it to 0.
// Raising and writing wait for the end of the edit, so a count such as 15 can be typed by way of
// 1.
void KVQAutoUpdateSettings::intervalTextChanged() {
    checkThread();
    const QSignalBlocker quiet(intervalStepper_);
    intervalStepper_->setValue(static_cast<int>(intervalField_->text().toLongLong()));
}

void KVQAutoUpdateSettings::intervalEditingEnded() {
    checkThread();
    // Raises the count before anything is written, because both writes read the controls. With
    // minutes chosen, 3 becomes 5; 5 is stored as the count and, if the checkbox is on, as the
    // interval, otherwise the interval is stored as 0.
    showCount(std::max<std::int64_t>(intervalField_->text().toLongLong(),
                                     lowestIntervalCount(selectedUnit())));
    writeInteger(intervalStepper_->value(), kUpdateFrequency);
    writeInteger(updateInterval(), kUpdateInterval);
}

void KVQAutoUpdateSettings::updateIntervalValueChanged() {
    checkThread();
    // The field comes first because intervalEditingEnded() takes the count from it. Stepping down
    // from 5 minutes puts 4 in the field, which is raised to 5 again, so the arrows stop at the
    // unit's least count.
    intervalField_->setText(QString::number(intervalStepper_->value()));
    intervalEditingEnded();
}

void KVQAutoUpdateSettings::updateIntervalUnitsChanged() {
    checkThread();
    // Applies the new unit's least count first: going from 1 hour to minutes turns the 1 into 5.
    intervalEditingEnded();
    writeInteger(static_cast<int>(selectedUnit()), kUpdateUnits);
    writeInteger(updateInterval(), kUpdateInterval);
}

void KVQAutoUpdateSettings::updateIntervalStateChanged() {
    checkThread();
    // Only the minutes change: with 2 hours shown, ticking the box writes 120 and clearing it
    // writes 0. The stored count and unit are what setInitialValues() shows while the interval is
    // off.
    writeInteger(updateInterval(), kUpdateInterval);
}

void KVQAutoUpdateSettings::updateNetworkStateChanged() {
    checkThread();
    writeSetting(SettingsDomain::Update,
                 pl::Value(boolValueForCellState(networkCheckbox_->checkState())),
                 kUpdateOnConnection);
}

void KVQAutoUpdateSettings::secondaryLocationStateChanged() {
    checkThread();
    updateLayout();
    writeSetting(SettingsDomain::Update,
                 pl::Value(boolValueForCellState(secondaryCheckbox_->checkState())),
                 kSecondaryServer);
}

void KVQAutoUpdateSettings::updateLocationChanged(int kind) {
    checkThread();
    // Acts only when the maker's servers were chosen and the interval is too short for them. From
    // 30 minutes the controls go to 1 hour and 60 is written as the interval; 2 hours stay as they
    // are.
    if (kind != kTavrelServers || updateInterval() >= kTavrelServersLeastMinutes) {
        return;
    }
    // The controls are set before the writes because updateInterval() reads them. Neither call
    // sets off a handler, so the writes below have to be made here.
    showCount(1);
    selectUnit(IntervalUnit::Hours);
    writeInteger(1, kUpdateFrequency);
    writeInteger(updateInterval(), kUpdateInterval);
    writeInteger(1, kUpdateUnits);
}

void KVQAutoUpdateSettings::handleSettingsPanelFrameChanged(
    KVQUpdateLocationSettings& editor, const notify::LocalNotification& notification) {
    const auto height = notification.userInfo.find(kUpdateLocationViewHeight);
    if (height == notification.userInfo.end()) {
        return;
    }
    // The height may come as a real or as an integer; a real is cut to whole pixels, so 120.7
    // becomes 120. Other types are ignored and the view keeps its height.
    const std::optional<double> real = height->second.ifReal();
    const std::optional<std::int64_t> integer = height->second.ifInteger();
    if (!real && !integer) {
        return;
    }
    editor.view()->setFixedHeight(real ? static_cast<int>(*real) : static_cast<int>(*integer));
    updateLayout();
}

void KVQAutoUpdateSettings::updateLayout() {
    // Must come before the fitting below: a layout leaves out hidden widgets, so the pane shrinks
    // only once the box is hidden.
    secondaryBox_->setVisible(secondaryCheckbox_->checkState() != Qt::Unchecked);
    // The boxes' size hints are cached until their next layout pass; an editor's new height
    // counts now.
    primaryBox_->updateGeometry();
    secondaryBox_->updateGeometry();
    fitViewToLayout();
}

// Shows just the setting that changed and ignores unknown keys. These paths do not set off the
// writing handlers, so a change seen here is not written again.
void KVQAutoUpdateSettings::globalSettingModified(const std::string& key) {
    checkThread();
    if (key == kUpdateInterval) {
        showStoredInterval();
    } else if (key == kUpdateFrequency) {
        showStoredFrequency();
    } else if (key == kUpdateUnits) {
        showStoredUnits();
    } else if (key == kUpdateOnConnection) {
        if (const std::optional<bool> on = readBool(SettingsDomain::Update, key)) {
            networkCheckbox_->setCheckState(cellStateValueForBool(*on));
        }
    } else if (key == kSecondaryServer) {
        showStoredSecondaryServer();
    }
}

void KVQAutoUpdateSettings::setAuthorization(bool authorized) {
    checkThread();
    for (QWidget* control :
         {static_cast<QWidget*>(intervalCheckbox_), static_cast<QWidget*>(intervalField_),
          static_cast<QWidget*>(intervalStepper_), static_cast<QWidget*>(intervalPopup_),
          static_cast<QWidget*>(networkCheckbox_)}) {
        control->setEnabled(authorized);
    }
    // Needs both conditions, so unlocking the pane cannot enable the switch in the home edition.
    secondaryCheckbox_->setEnabled(authorized && !isHomeEdition());
    // Only the boxes' text is switched. Disabling a box itself would disable the controls inside
    // it too, and those are left to the editors, which are told below.
    setControlTextEnabled(primaryBox_, authorized);
    setControlTextEnabled(secondaryBox_, authorized);
    primaryLocation_->setAuthorization(authorized);
    secondaryLocation_->setAuthorization(authorized);
}

void KVQAutoUpdateSettings::restoreDefaults() {
    checkThread();
    // Lists the five keys this pane writes itself; a new setting has to be added here or it would
    // keep its value. The editors restore their own settings.
    restoreSettings(
        SettingsDomain::Update,
        {kUpdateInterval, kUpdateFrequency, kUpdateUnits, kUpdateOnConnection, kSecondaryServer},
        name());
    primaryLocation_->restoreDefaults();
    secondaryLocation_->restoreDefaults();
}

} // namespace tavrel::app

/*
 * Ties one check box per pane to one stored boolean. A click writes the box's new state; a
 * reported change of the key reads the store again and sets the box, and a value that cannot be
 * read shows as off. The device-control pane also works out whether its box can be used, from the
 * authorization it was last given and a second key. Both constructors build the view first, since
 * the reads that follow set its widgets.
 */
#include "app/preferences/control_settings.h"

namespace tavrel::app {
namespace {

constexpr const char* kAppControlOnAccess = "ac:onAccess";
constexpr const char* kScanningEnabled = "ScanningEnabled";
constexpr const char* kConsoleScanningEnabled = "ZRCScanningEnabled";

} // namespace

// ---- Application control --------------------------------------------------------------------

KVQAppControlSettings::KVQAppControlSettings() {
    QWidget* view = makeCheckboxView(
        localizedText("Enable application control"),
        localizedText("Application control stops the applications your administrator has "
                      "blocked from starting on this computer."),
        &checkbox_, &infoText_);
    view->setObjectName(QStringLiteral("AppControlSettings"));
    setView(view);
    // QCheckBox does not emit clicked for setCheckState, so showing a stored value does not write
    // it back.
    QObject::connect(checkbox_, &QCheckBox::clicked, view, [this] { setAppControlState(); });
    setInitialValues();
}

QString KVQAppControlSettings::name() const {
    checkThread();
    return localizedText("Application Control");
}

void KVQAppControlSettings::setInitialValues() {
    checkThread();
    const auto on = readBool(SettingsDomain::AppControl, kAppControlOnAccess);
    checkbox_->setCheckState(cellStateValueForBool(on.value_or(false)));
}

void KVQAppControlSettings::setAppControlState() {
    checkThread();
    // The box has already toggled when clicked arrives, so its present state is the one to store.
    writeSetting(SettingsDomain::AppControl,
                 pl::Value(boolValueForCellState(checkbox_->checkState())), kAppControlOnAccess);
}

void KVQAppControlSettings::globalSettingModified(const std::string& key) {
    checkThread();
    if (key == kAppControlOnAccess) {
        setInitialValues();
    }
}

void KVQAppControlSettings::setAuthorization(bool authorized) {
    checkThread();
    checkbox_->setEnabled(authorized);
    setControlTextEnabled(infoText_, authorized);
}

void KVQAppControlSettings::restoreDefaults() {
    checkThread();
    restoreSettings(SettingsDomain::AppControl, {kAppControlOnAccess}, name());
}

// ---- Device control -------------------------------------------------------------------------

KVQDeviceControlSettings::KVQDeviceControlSettings() {
    QWidget* view = makeCheckboxView(
        localizedText("Enable device control"),
        localizedText("Device control limits what removable storage, optical discs and "
                      "wireless devices may do on this computer, as your administrator set it."),
        &checkbox_, &infoText_);
    view->setObjectName(QStringLiteral("DeviceControlSettings"));
    setView(view);
    QObject::connect(checkbox_, &QCheckBox::clicked, view, [this] { setDeviceControlState(); });
    setInitialValues();
    // authorized_ is still false at this point, so the box starts disabled and stays so until
    // setAuthorization(true).
    updateEnabledStatus();
}

QString KVQDeviceControlSettings::name() const {
    checkThread();
    return localizedText("Device Control");
}

void KVQDeviceControlSettings::setInitialValues() {
    checkThread();
    // An unreachable service shows off, as a NO answer would.
    const auto on = readBool(SettingsDomain::DeviceControl, kScanningEnabled);
    checkbox_->setCheckState(cellStateValueForBool(on.value_or(false)));
}

void KVQDeviceControlSettings::updateEnabledStatus() {
    checkThread();
    // Authorization is tested first; without it the console key is not even read. When authorized,
    // a true key enables the box, and a false or unreadable one disables it. The key is read
    // afresh on every call, so there is no cached copy to keep in step.
    const bool live =
        authorized_ &&
        readBool(SettingsDomain::DeviceControl, kConsoleScanningEnabled).value_or(false);
    checkbox_->setEnabled(live);
    setControlTextEnabled(infoText_, live);
}

void KVQDeviceControlSettings::setDeviceControlState() {
    checkThread();
    writeSetting(SettingsDomain::DeviceControl,
                 pl::Value(boolValueForCellState(checkbox_->checkState())), kScanningEnabled);
}

void KVQDeviceControlSettings::globalSettingModified(const std::string& key) {
    checkThread();
    if (key == kScanningEnabled || key == kConsoleScanningEnabled) {
        setInitialValues();
        updateEnabledStatus();
    }
}

void KVQDeviceControlSettings::setAuthorization(bool authorized) {
    checkThread();
    // Kept because a later change of the console key calls updateEnabledStatus without passing the
    // authorization again.
    authorized_ = authorized;
    updateEnabledStatus();
}

void KVQDeviceControlSettings::restoreDefaults() {
    checkThread();
    // The console key is left out on purpose of the list: it is the management console's switch,
    // and restoring this pane must not alter it.
    restoreSettings(SettingsDomain::DeviceControl, {kScanningEnabled}, name());
}

} // namespace tavrel::app

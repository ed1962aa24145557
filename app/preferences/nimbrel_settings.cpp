/*
 * Shows one stored switch as a check box and writes it back when the user clicks. Reading goes
 * through showStoredValue, at construction and again when globalSettingModified names this key, so
 * the box can follow a change made elsewhere. A click writes through setNimbrelState, and
 * restoreDefaults hands the same key to the base class.
 */
#include "app/preferences/nimbrel_settings.h"

#include "foundation/settingsclient/common_settings.h"

namespace tavrel::app {
namespace {

const std::string kNimbrelEnabled{commonsettings::kNimbrelEnabledKey};

} // namespace

KVQNimbrelSettings::KVQNimbrelSettings() {
    QWidget* view = makeCheckboxView(
        localizedText("Enable Nimbrel live lookup"),
        localizedText("Nimbrel asks the vendor's live-lookup service about files and web "
                      "addresses that the local virus data does not know yet, so that new "
                      "threats are found sooner."),
        &checkbox_, &infoText_);
    view->setObjectName(QStringLiteral("NimbrelSettings"));
    setView(view);
    // clicked is not emitted by setCheckState, so showing a stored value does not write it back.
    QObject::connect(checkbox_, &QCheckBox::clicked, view, [this] { setNimbrelState(); });
    showStoredValue();
}

QString KVQNimbrelSettings::name() const {
    checkThread();
    return localizedText("Nimbrel");
}

void KVQNimbrelSettings::showStoredValue() {
    // Without a readable value the box keeps the state it had.
    if (const auto enabled = readBool(SettingsDomain::Common, kNimbrelEnabled)) {
        checkbox_->setCheckState(cellStateValueForBool(*enabled));
    }
}

void KVQNimbrelSettings::setNimbrelState() {
    checkThread();
    writeSetting(SettingsDomain::Common, pl::Value(boolValueForCellState(checkbox_->checkState())),
                 kNimbrelEnabled);
}

void KVQNimbrelSettings::globalSettingModified(const std::string& key) {
    checkThread();
    if (key == kNimbrelEnabled) {
        showStoredValue();
    }
}

void KVQNimbrelSettings::setAuthorization(bool authorized) {
    checkThread();
    checkbox_->setEnabled(authorized);
    setControlTextEnabled(infoText_, authorized);
}

void KVQNimbrelSettings::restoreDefaults() {
    checkThread();
    restoreSettings(SettingsDomain::Common, {kNimbrelEnabled}, name());
}

} // namespace tavrel::app

#include "app/preferences/nimbrel_settings.h"

#include "app/common/text_lookup.h"

#include <QVBoxLayout>

namespace tavrel::app {
namespace {

constexpr const char* kNimbrelEnabled = "NimbrelEnabled";

} // namespace

KVQNimbrelSettings::KVQNimbrelSettings() {
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("NimbrelSettings"));
    auto* layout = new QVBoxLayout(view);
    checkbox_ = new QCheckBox(localizedText("Enable Nimbrel live lookup"), view);
    infoText_ =
        new QLabel(localizedText("Nimbrel asks the vendor's live-lookup service about files and "
                                 "web addresses that the local virus data does not know yet, so "
                                 "that new threats are found sooner."),
                   view);
    infoText_->setWordWrap(true);
    layout->addWidget(checkbox_);
    layout->addWidget(infoText_);
    layout->addStretch();
    view->setFixedSize(560, 140);
    setView(view);
    QObject::connect(checkbox_, &QCheckBox::clicked, view, [this] { setNimbrelState(); });
    showStoredValue();
}

QString KVQNimbrelSettings::name() const {
    return localizedText("Nimbrel");
}

void KVQNimbrelSettings::showStoredValue() {
    if (const auto enabled = readBool(SettingsDomain::Common, kNimbrelEnabled)) {
        checkbox_->setCheckState(cellStateValueForBool(*enabled));
    }
}

void KVQNimbrelSettings::setNimbrelState() {
    writeSetting(SettingsDomain::Common, pl::Value(boolValueForCellState(checkbox_->checkState())),
                 kNimbrelEnabled);
}

void KVQNimbrelSettings::globalSettingModified(const std::string& key) {
    if (key == kNimbrelEnabled) {
        showStoredValue();
    }
}

void KVQNimbrelSettings::setAuthorization(bool authorized) {
    checkbox_->setEnabled(authorized);
    setControlTextEnabled(infoText_, authorized);
}

void KVQNimbrelSettings::restoreDefaults() {
    restoreSettings(SettingsDomain::Common, {kNimbrelEnabled}, name());
}

} // namespace tavrel::app

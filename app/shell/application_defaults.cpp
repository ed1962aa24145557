/*
 * Keeps fallback values for settings keys in one in-memory table and answers a read from QSettings
 * first, from that table second.
 */
#include "app/shell/application_defaults.h"

#include <QHash>
#include <QSettings>

namespace tavrel::app {
namespace {

QHash<QString, QVariant>& registered() {
    static QHash<QString, QVariant> defaults;
    return defaults;
}

} // namespace

void registerApplicationDefault(const QString& key, const QVariant& value) {
    registered().insert(key, value);
}

void registerApplicationDefaults() {
    registerApplicationDefault(QLatin1String(kQDMDisplayScanListKey), false);
    registerApplicationDefault(QLatin1String(kKVQScanPanelShowsSettingsButtonKey), false);
}

QVariant applicationDefault(const QString& key) {
    // QSettings reports a key with nothing stored as an invalid QVariant, so a stored false still
    // wins over the default.
    const QVariant stored = QSettings().value(key);
    return stored.isValid() ? stored : registered().value(key);
}

} // namespace tavrel::app

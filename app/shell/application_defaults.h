// The desktop application's own defaults (QSettings of the program): the registered default of
// each key the application reads, answered while the user has stored nothing under it. QSettings
// has no registration of its own, so every read of these keys goes through here.
//
// Threads: the GUI thread.
#pragma once

#include <QString>
#include <QVariant>

namespace tavrel::app {

inline constexpr const char* kQDMDisplayScanListKey = "QDMDisplayScanList";
inline constexpr const char* kKVQScanPanelShowsSettingsButtonKey =
    "KVQScanPanelShowsSettingsButton";
inline constexpr const char* kKVQToolbarSelectionKey = "KVQToolbarSelection";

// Registers the application's defaults (again: later registrations of a key replace earlier).
void registerApplicationDefaults();
void registerApplicationDefault(const QString& key, const QVariant& value);
// The stored value of `key`, else its registered default, else an invalid QVariant.
QVariant applicationDefault(const QString& key);

} // namespace tavrel::app

// The desktop application's scripting on the session bus: commands of the application
// (com.tavrel.AntiVirus.Application), the scans with their scan items and exclusions
// (com.tavrel.AntiVirus.Scans) and the Quarantine Manager's threats
// (com.tavrel.AntiVirus.QuarantineManager), served by the application's bus object and declared
// in its interface XML.
//
// Failures are D-Bus errors named "com.tavrel.AntiVirus.Error.Script<number>" carrying the
// script error's text: 3 bad folder argument, 4 wrong state or not authorised, 6 bad value set,
// 9 bad stored value. A scan is named as the scan model finds it (case and diacritics ignored);
// "Scan This Mac" always names the default scan.
//
// Stopping or deleting a system scan asks the stop or delete right through the scan model, as
// the scan window does; the call is answered when the right's answer has come (a delayed reply),
// and a refusal is error 4. The GUI thread is never held meanwhile.
//
// Threads: the GUI thread.
#pragma once

#include "app/scans/scan_manager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <functional>
#include <optional>

namespace tavrel::app {

class ApplicationBusObject;
class KVQApplicationDelegate;
class QDMQuarantineManagerController;

inline constexpr const char* kScansInterface = "com.tavrel.AntiVirus.Scans";
inline constexpr const char* kQuarantineManagerInterface = "com.tavrel.AntiVirus.QuarantineManager";
inline constexpr const char* kScriptErrorPrefix = "com.tavrel.AntiVirus.Error.Script";

// The four commands the menu-bar agent sends, as RunCommand takes them.
inline constexpr const char* kScanLocalVolumesCommand = "scan local volumes";
inline constexpr const char* kDisplayPreferencesCommand = "display preferences";
inline constexpr const char* kDisplayScanWindowCommand = "display scanwindow";
inline constexpr const char* kDisplayQuarantineManagerCommand = "display quarantine manager";

// The infected-file action as scripts read and write it.
inline constexpr const char* kScriptActionNone = "QDMScanScriptActionNone";
inline constexpr const char* kScriptActionMove = "QDMScanScriptActionMove";
inline constexpr const char* kScriptActionDelete = "QDMScanScriptActionDelete";

struct ScriptError {
    int number;
    QString text;
};

// A scan property's string form; an error for an unknown key or a bad stored value.
std::optional<QString> scriptProperty(const scankit::QDMScan& scan, const QString& key,
                                      ScriptError* error);
// Sets a property from its string form (the action also from the numbers of 'inon', 'imov',
// 'idel'); false with the error otherwise, the scan unchanged.
bool setScriptProperty(scankit::QDMScan& scan, const QString& key, const QString& value,
                       ScriptError* error);

// Where methods are added: the application's bus object, or a test's table.
using ScriptMethodSink =
    std::function<void(const QString& interface, const QString& name, const QString& signature,
                       std::function<QDBusMessage(const QDBusMessage&)>)>;

// The Quarantine Manager's methods (kQuarantineManagerInterface).
void installQuarantineScripting(const ScriptMethodSink& add,
                                std::function<QDMQuarantineManagerController&()> quarantineManager);

// Adds the methods to `object`; replies that wait for a right are sent on `bus`.
void installScripting(ApplicationBusObject& object, KVQApplicationDelegate& delegate,
                      std::function<KVQScanManager&()> manager, QDBusConnection bus);

} // namespace tavrel::app

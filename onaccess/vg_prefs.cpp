/*
 * Keeps the daemon's settings as one immutable set behind a shared pointer. An update fills a
 * private set from defaults, then lets the managed copy and the common file overlay it key by key,
 * and swaps the pointer under a mutex at the end. Accessors copy that pointer and read one field,
 * so they wait for neither file reads nor decoding. A file that cannot be used leaves the set as
 * the earlier steps made it. The whole read is bracketed by two commands to the kernel extension,
 * which have to stay paired.
 */
#include "onaccess/vg_prefs.h"

#include "foundation/settingsclient/app_control_settings.h"
#include "foundation/settingsclient/common_settings.h"
#include "kext/onaccess/kvq_wire.h"
#include "onaccess/vg_log.h"
#include "platform/kernel/client/kernel_client.h"
#include "platform/paths/paths.h"
#include "platform/plist/codec.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/trustedfile/trusted_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <unistd.h>

namespace tavrel::onaccess {
namespace {

namespace common = commonsettings;
namespace appcontrol = appcontrolsettings;

// Texts were fixed 1024-byte buffers: a value must fit with its terminator.
constexpr std::size_t kTextBufferSize = 1024;
// Applies to each settings file separately. A common file above 8 MiB (8388608 bytes) is passed
// over with a debug line and is not deleted.
constexpr std::size_t kSettingsFileLimit = 8 * 1024 * 1024;
constexpr std::int32_t kDefaultMaxWorkerThreads = 40;

// The keys that the configuration daemon also registers start at its defaults: with no settings
// file, or a key missing from it, the daemon behaves as if the file held the registered value.
struct Values {
    // These initial values are what an update falls back to for a switch that no file sets,
    // because each update starts from a new Values.
    bool autoLaunch = common::kDefaultAutoLaunch;
    bool nimbrel = common::kDefaultNimbrelEnabled;
    bool appControl = appcontrol::kDefaultOnAccess;
    // Counts only until a file sets the key: later updates carry the current value over instead of
    // coming back to this default.
    bool appControlNoBlock = appcontrol::kDefaultDetectButDontBlock;
    bool fullScan = common::kDefaultFullScan;
    bool scanArchives = common::kDefaultInArchives;
    bool scanExtendedAttributes = false;
    bool scanNetwork = common::kDefaultNetworkVolumes;
    bool scanNonMac = true;
    // As the default alert type says.
    bool displayDesktopAlerts = true;
    bool desktopAlertErrors = false;
    // Empty until a common file has been read, then the setting or the default folder.
    std::string transferFolder;
    bool logIntoSyslog = common::kDefaultLogIntoSyslog;
    bool logIntoFile = true;
    bool enableDisinfect = common::kDefaultEnableDisinfect;
    std::string logFileLocation = "/Library/Logs";
    std::string logFileName = "Tavrel Anti-Virus Log.txt";
    // Null means that no file gave a list, while an empty array in a file gives a list that is not
    // null.
    vg_prefs_list exclusions;
    vg_prefs_list appsAllowed;
    vg_prefs_list appsBlocked;
    vg_prefs_list groupsBlocked;
    // Seen only before the first update, which replaces it with the default for the running system
    // before it reads a file.
    std::int32_t workerThreads = 10;
    std::int32_t maxWorkerThreads = kDefaultMaxWorkerThreads;
    bool logDebugMessages = false;
};

// Guards the pointer g_values, not the set behind it, which is not changed once published. It is
// held just long enough to copy or replace the pointer.
std::mutex g_mutex;
// Never null, so the accessors can dereference current() unchecked even before vg_prefs_start,
// when they give the defaults above.
std::shared_ptr<const Values> g_values = std::make_shared<const Values>();
std::function<void(std::uint32_t)> g_kextCommand;

// The returned pointer keeps its set alive while the caller reads from it, even if an update
// publishes another set meanwhile.
std::shared_ptr<const Values> current() {
    std::lock_guard lock(g_mutex);
    return g_values;
}

// Failure is logged at most and not reported to the caller, so an update goes on reading its files
// whether or not the extension took the command.
void sendKextCommand(std::uint32_t command) {
    if (g_kextCommand) {
        g_kextCommand(command);
        return;
    }
    kvq::kext_control_command_record record{};
    record.command = command;
    const int error =
        kernel::client::writeSysctl(kvq::KVQ_SYSCTL_NAME, std::as_bytes(std::span(&record, 1)));
    // ENOENT is the answer for a sysctl name that does not exist, as when the extension is not
    // loaded, so it is passed over in silence.
    if (error != 0 && error != ENOENT) {
        vg_log_debug("vg_scan_send_command: sysctlbyname failed: %s", std::strerror(error));
    }
}

void reportMissing(std::string_view key) {
    vg_log_debug("vg_prefs_read: can't read \"%s\" preference", key);
}

// The UTF-8 text of `value` when it is a string that fits a 1024-byte buffer.
std::optional<std::string> readText(const pl::Value* value) {
    // A null pointer (key absent) and a value of another type end alike, without a log line here;
    // the caller decides whether to report them.
    const std::string* text = value == nullptr ? nullptr : value->ifString();
    if (text == nullptr) {
        return std::nullopt;
    }
    // The longest text accepted is 1023 bytes, since 1024 would leave no room for the terminator.
    // An embedded NUL is refused because a C string would end there and silently become a
    // different value.
    if (text->size() >= kTextBufferSize || text->find('\0') != std::string::npos) {
        vg_log_debug("vg_prefs_read: CFStringGetCString failed");
        return std::nullopt;
    }
    return *text;
}

// An absent key and a value that ifBool does not accept both come back as no value, so callers
// treat them the same way.
std::optional<bool> readBool(const pl::Dictionary& dict, std::string_view key) {
    const auto it = dict.find(key);
    return it == dict.end() ? std::nullopt : it->second.ifBool();
}

vg_prefs_list readList(const pl::Dictionary& dict, std::string_view key) {
    const auto it = dict.find(key);
    const pl::Array* array = it == dict.end() ? nullptr : it->second.ifArray();
    // The array is copied because the dictionary belongs to a decode result that is gone once the
    // file has been handled, while the list lives on in the published set.
    return array == nullptr ? nullptr : std::make_shared<const pl::Array>(*array);
}

// A property-list number as a 32-bit signed integer; out-of-range values are clamped.
std::optional<std::int32_t> readInt32(const pl::Dictionary& dict, std::string_view key) {
    const auto it = dict.find(key);
    if (it == dict.end()) {
        return std::nullopt;
    }
    // A double holds each 32-bit integer exactly, so one clamp serves integers and reals. NaN is
    // refused below because clamping would not remove it and converting it to an integer is
    // undefined.
    double number = 0;
    if (const auto integer = it->second.ifInteger()) {
        number = static_cast<double>(*integer);
    } else if (const auto real = it->second.ifReal(); real && !std::isnan(*real)) {
        number = *real;
    } else {
        return std::nullopt;
    }
    // The clamp has to come before the cast, which is undefined for a value out of range. For
    // example 3000000000 becomes 2147483647, while 7.9 is in range and the cast cuts it to 7.
    number = std::clamp(number, double{std::numeric_limits<std::int32_t>::min()},
                        double{std::numeric_limits<std::int32_t>::max()});
    return static_cast<std::int32_t>(number);
}

// The application-control file, read before each common file that is read.
void readAppControl(Values& values) {
    const std::string path = paths::resolve(paths::kAppControlPreferences);
    const TrustedFileRead read = readTrustedFile(path, kSettingsFileLimit);
    // A missing file is normal and not logged; the values stay as they are.
    if (read.outcome == TrustedFileRead::Outcome::Missing) {
        return;
    }
    if (!read) {
        vg_log_debug("vg_prefs_read: ignored \"%s\": %s", path, describeRefusal(read));
        return;
    }
    const pl::DecodeResult decoded = pl::decode(std::span(read.bytes));
    const pl::Dictionary* dict = decoded ? decoded.value->ifDictionary() : nullptr;
    if (dict == nullptr) {
        return;
    }
    // Each key is applied on its own: one that is absent or of the wrong type leaves the value
    // already in the set. An empty list in the file does replace an earlier list.
    if (const auto on = readBool(*dict, appcontrol::kOnAccessKey)) {
        values.appControl = *on;
    }
    if (const auto noBlock = readBool(*dict, appcontrol::kDetectButDontBlockKey)) {
        values.appControlNoBlock = *noBlock;
    }
    if (auto list = readList(*dict, appcontrol::kAllowedApplicationsKey)) {
        values.appsAllowed = std::move(list);
    }
    if (auto list = readList(*dict, appcontrol::kBlockedApplicationsKey)) {
        values.appsBlocked = std::move(list);
    }
    if (auto list = readList(*dict, appcontrol::kBlockedApplicationGroupsKey)) {
        values.groupsBlocked = std::move(list);
    }
}

void readCommonKeys(const pl::Dictionary& dict, Values& values) {
    // Says whether a switch that is absent, or has no usable value, is noted in a debug line.
    // Either way the value is left alone.
    enum class WhenMissing { Silent, Reported };
    // Ties a key to the member it fills, so that one loop handles the table below. A new plain
    // switch needs a field in Values and a row here.
    struct BoolKey {
        std::string_view key;
        bool Values::*field;
        WhenMissing whenMissing;
    };
    static constexpr BoolKey kLeadingBools[] = {
        {"LogDebugMessages", &Values::logDebugMessages, WhenMissing::Silent},
        {common::kAutoLaunchKey, &Values::autoLaunch, WhenMissing::Reported},
        {common::kInArchivesKey, &Values::scanArchives, WhenMissing::Reported},
        {"InExtendedAttributes", &Values::scanExtendedAttributes, WhenMissing::Reported},
        {common::kNetworkVolumesKey, &Values::scanNetwork, WhenMissing::Silent},
        {common::kNimbrelEnabledKey, &Values::nimbrel, WhenMissing::Silent},
        {common::kFullScanKey, &Values::fullScan, WhenMissing::Reported},
        {"NonMacViruses", &Values::scanNonMac, WhenMissing::Reported},
        {common::kLogIntoSyslogKey, &Values::logIntoSyslog, WhenMissing::Reported},
        {"LogIntoFile", &Values::logIntoFile, WhenMissing::Reported},
    };
    // A key without a usable value keeps what the set holds. If the managed copy turns a switch on
    // and the common file lacks the key, it stays on.
    for (const BoolKey& entry : kLeadingBools) {
        if (const auto value = readBool(dict, entry.key)) {
            values.*entry.field = *value;
        } else if (entry.whenMissing == WhenMissing::Reported) {
            reportMissing(entry.key);
        }
    }

    const auto text = [&dict](std::string_view key) -> std::optional<std::string> {
        const auto it = dict.find(key);
        return readText(it == dict.end() ? nullptr : &it->second);
    };
    if (auto location = text("LogFileLocation")) {
        values.logFileLocation = std::move(*location);
    } else {
        reportMissing("LogFileLocation");
    }
    if (auto name = text("LogFileName")) {
        values.logFileName = std::move(*name);
    } else {
        reportMissing("LogFileName");
    }
    if (const auto disinfect = readBool(dict, common::kEnableDisinfectKey)) {
        values.enableDisinfect = *disinfect;
    } else {
        reportMissing(common::kEnableDisinfectKey);
    }
    // A text that is neither of the two known types turns both alerts and error alerts off; a
    // missing one changes nothing.
    if (const auto alertType = text(common::kAlertTypeKey)) {
        if (*alertType == common::kAlertTypeAlerts) {
            values.displayDesktopAlerts = true;
        } else if (*alertType == common::kAlertTypeAlertsAndErrors) {
            values.displayDesktopAlerts = true;
            values.desktopAlertErrors = true;
        } else {
            values.displayDesktopAlerts = false;
            values.desktopAlertErrors = false;
        }
    } else {
        reportMissing(common::kAlertTypeKey);
    }
    // Only the presence of a usable text is checked here; no field of Values holds this action.
    if (!text(common::kNonDisinfectActionKey)) {
        reportMissing(common::kNonDisinfectActionKey);
    }
    // An empty folder name counts as absent, so it cannot wipe out a folder that the managed copy
    // has set.
    if (auto folder = text(common::kNonDisinfectFolderKey); folder && !folder->empty()) {
        values.transferFolder = std::move(*folder);
    }
    // Still empty means that neither this file nor an earlier one named a folder. After this step
    // the field is filled, so a second file without the key is not reported.
    if (values.transferFolder.empty()) {
        reportMissing(common::kNonDisinfectFolderKey);
        values.transferFolder = common::kDefaultInfectedFolder;
    }
    if (auto exclusions = readList(dict, common::kExcludedItemKey)) {
        values.exclusions = std::move(exclusions);
    } else {
        reportMissing("Exclusions");
    }
    // A count of 1 or less, negative ones included, gives the system's default; 2 and above is
    // taken as it stands. Unlike the switches, a missing number goes back to the default even if
    // an earlier file had set one.
    if (const auto workers = readInt32(dict, "WorkerThreads")) {
        values.workerThreads = *workers <= 1 ? vg_prefs_worker_threads_default() : *workers;
    } else {
        reportMissing("WorkerThreads");
        values.workerThreads = vg_prefs_worker_threads_default();
    }
    if (const auto maximum = readInt32(dict, "MaxWorkerThreads")) {
        values.maxWorkerThreads = *maximum;
    } else {
        reportMissing("MaxWorkerThreads");
        values.maxWorkerThreads = kDefaultMaxWorkerThreads;
    }
    // Keeps the maximum from falling below the regular count, whatever the file says. With
    // WorkerThreads 50 and no MaxWorkerThreads, the default 40 is raised to 50; a maximum of 0 or
    // less is raised in the same way.
    values.maxWorkerThreads = std::max(values.maxWorkerThreads, values.workerThreads);
}

// One common settings file: trusted or deleted, then the application-control file, then the
// file's keys.
void readCommonFile(std::string_view suitePath, Values& values) {
    const std::string path = paths::resolve(suitePath);
    const TrustedFileRead read = readTrustedFile(path, kSettingsFileLimit);
    // Only the Read outcome goes on past this switch. The others return with the set unchanged,
    // and without looking at the application-control file for this common file.
    switch (read.outcome) {
    case TrustedFileRead::Outcome::Missing:
        return;
    case TrustedFileRead::Outcome::NotRegular:
    case TrustedFileRead::Outcome::Untrusted:
        // unlink removes the name itself, so for a symbolic link the target is left alone. The
        // line is logged only when the removal worked.
        if (::unlink(path.c_str()) == 0) {
            vg_log_debug("Deleted preferences file \"%s\" because it was not owned by root.", path);
        }
        return;
    case TrustedFileRead::Outcome::TooLarge:
        vg_log_debug("vg_prefs_read: CFURLCreateDataAndPropertiesFromResource failed: %d", EFBIG);
        return;
    case TrustedFileRead::Outcome::Failed:
        vg_log_debug("vg_prefs_read: CFURLCreateDataAndPropertiesFromResource failed: %d", EIO);
        return;
    case TrustedFileRead::Outcome::Read:
        break;
    }

    // Comes before the decoding, so the application-control settings apply even when the common
    // file turns out not to be a valid property list.
    readAppControl(values);

    const pl::DecodeResult decoded = pl::decode(std::span(read.bytes));
    if (!decoded) {
        // The decoder's message is cut to its first 255 bytes to keep the log line short.
        vg_log_debug("vg_prefs_read: CFPropertyListCreateFromXMLData failed: %s",
                     std::string_view(decoded.error).substr(0, 255));
        return;
    }
    const pl::Dictionary* dict = decoded.value->ifDictionary();
    if (dict == nullptr) {
        vg_log_debug("vg_prefs_read: CFPropertyList is not a CFDictionaryRef");
        return;
    }
    readCommonKeys(*dict, values);
}

} // namespace

void vg_prefs_start() {
    // Runs to its end on the calling thread, so the file settings are in place when start returns.
    vg_prefs_update();
}

int vg_prefs_update() {
    // There is no return between this command and its counterpart at the end. An early exit added
    // in between would leave the daemon excluded from interception and the new values unpublished.
    sendKextCommand(kvq::KVQ_CMD_EXCLUDE_SELF);

    auto values = std::make_shared<Values>();
    // Matters when no common file can be used, since readCommonKeys sets the count itself in any
    // other case.
    values->workerThreads = vg_prefs_worker_threads_default();
    // The only value an update does not reset: once set, it stays until a file says otherwise.
    values->appControlNoBlock = current()->appControlNoBlock;

    // The order decides who wins: the common file is read second, so a key present in both files
    // ends with the common file's value.
    readCommonFile(paths::kManagedCopyCommonPreferences, *values);
    readCommonFile(paths::kCommonPreferences, *values);

    {
        // Up to here no other thread could see the new set. The old one is freed when the last
        // reader lets go of it.
        std::lock_guard lock(g_mutex);
        g_values = std::move(values);
    }

    sendKextCommand(kvq::KVQ_CMD_INCLUDE_SELF);
    return 0;
}

// Only the lists are dropped; switches, texts and numbers keep their last values, so accessors
// still answer after stop.
void vg_prefs_stop() {
    // The lists go; a reader that still holds one keeps its own snapshot.
    auto values = std::make_shared<Values>(*current());
    values->exclusions = values->appsAllowed = values->appsBlocked = values->groupsBlocked =
        nullptr;
    // Locked only now because current() above takes the same mutex, which is not recursive;
    // holding it from the start would deadlock.
    std::lock_guard lock(g_mutex);
    g_values = std::move(values);
}

std::int32_t vg_prefs_worker_threads_default() {
    const auto major = sysinfo::gestalt(sysinfo::GestaltSelector::SystemVersionMajor);
    const auto minor = sysinfo::gestalt(sysinfo::GestaltSelector::SystemVersionMinor);
    // The major version has to be checked too: 10.4 gives 5 and 10.5 gives 10, but 11.2 must also
    // give 10 although its minor version is below 5.
    if (major && minor && *major == 10 && *minor < 5) {
        return 5;
    }
    return 10;
}

void vg_prefs_set_kext_command_for_testing(std::function<void(std::uint32_t)> send) {
    // An empty function brings back the write to the sysctl.
    g_kextCommand = std::move(send);
}

// clang-format off
bool vg_prefs_auto_launch() { return current()->autoLaunch; }
// Each accessor takes its own snapshot, so two calls in a row may answer from different sets if an
// update is published between them.
bool vg_prefs_nimbrel() { return current()->nimbrel; }
bool vg_prefs_app_control() { return current()->appControl; }
bool vg_prefs_app_control_noblock() { return current()->appControlNoBlock; }
bool vg_prefs_full_scan() { return current()->fullScan; }
bool vg_prefs_scan_archives() { return current()->scanArchives; }
bool vg_prefs_scan_extended_attributes() { return current()->scanExtendedAttributes; }
bool vg_prefs_scan_network() { return current()->scanNetwork; }
bool vg_prefs_scan_non_mac() { return current()->scanNonMac; }
bool vg_prefs_display_desktop_alerts() { return current()->displayDesktopAlerts; }
bool vg_prefs_desktop_alert_errors() { return current()->desktopAlertErrors; }
// Texts are returned by value, since a reference could outlive the snapshot it points into.
std::string vg_prefs_transfer_folder() { return current()->transferFolder; }
bool vg_prefs_log_into_syslog() { return current()->logIntoSyslog; }
bool vg_prefs_log_into_file() { return current()->logIntoFile; }
bool vg_prefs_enable_disinfect() { return current()->enableDisinfect; }
std::string vg_prefs_log_file_location() { return current()->logFileLocation; }
std::string vg_prefs_log_file_name() { return current()->logFileName; }
vg_prefs_list vg_prefs_exclusion_array() { return current()->exclusions; }
vg_prefs_list vg_prefs_apps_allowed() { return current()->appsAllowed; }
vg_prefs_list vg_prefs_apps_blocked() { return current()->appsBlocked; }
vg_prefs_list vg_prefs_groups_blocked() { return current()->groupsBlocked; }
std::int32_t vg_prefs_worker_threads() { return current()->workerThreads; }
// Within one set this is at least vg_prefs_worker_threads(), but a caller that reads both across
// an update has to compare them itself.
std::int32_t vg_prefs_max_worker_threads() { return current()->maxWorkerThreads; }
bool vg_prefs_log_debug_messages() { return current()->logDebugMessages; }
// clang-format on

} // namespace tavrel::onaccess

/*
 * Turns stored settings and raw notification records into checked values and dictionaries, keeping
 * no state between calls. Settings flow from built-in defaults through the settings files into one
 * dictionary, which small readers query key by key; the clean-up scan options are made from those
 * readers' answers. A record is first bounded, checked and split into a file path and a location,
 * and only then copied into owned strings. The threat event is built separately from optional
 * fields, so the caller carries values from the alert into those fields. Missing or bad input
 * comes back as an empty optional with a reason, not as an exception thrown here.
 */
#include "scanserver/onaccesshandling/on_access_report.h"

#include "outside/scankit/event_keys.h"
#include "outside/scankit/orvex_adaptor.h"
#include "outside/scankit/scan_keys.h"
#include "outside/scankit/threat_keys.h"
#include "platform/paths/paths.h"
#include "platform/plist/utf8.h"
#include "scanserver/mailprefs/settings_file.h"
#include "scanserver/quarantine/threat_identity.h"
#include "scanserver/quarantine/threat_list_keys.h"

#include <chrono>
#include <cstring>

namespace tavrel::onaccesshandling {

namespace {

namespace kit = scankit;
namespace notification = tavrel::notification;

// A text array of the record, read at most to its end.
std::string_view terminatedText(const char* field, std::size_t size) {
    // The view points into the caller's array, so it must not outlive the record. An array without
    // a zero byte gives a view of exactly size bytes.
    return {field, ::strnlen(field, size)};
}

} // namespace

pl::Dictionary dictionaryWithOnAccessPreferences() {
    // LogIntoSyslog is not seeded here, so it is absent unless a settings file sets it;
    // logIntoSyslog then falls back to its own default.
    pl::Dictionary preferences{
        {pl::key(commonsettings::kEnableDisinfectKey), commonsettings::kDefaultEnableDisinfect},
        {pl::key(commonsettings::kNonDisinfectActionKey),
         pl::key(commonsettings::kDefaultNonDisinfectAction)},
        {pl::key(commonsettings::kNonDisinfectFolderKey),
         pl::key(commonsettings::kDefaultInfectedFolder)}};
    // The order sets precedence, because a later file overwrites the same key: EnableDisinfect
    // true in the managed copy and false in the common preferences ends as false.
    for (const std::string_view file :
         {paths::kManagedCopyCommonPreferences, paths::kCommonPreferences}) {
        const auto overlay = mailprefs::readRootOwnedSettings(file, mailprefs::ForeignFile::Refuse);
        if (!overlay) {
            // A file that yields no settings is skipped whole, so the values gathered so far stay
            // in force.
            continue;
        }
        for (const auto& [name, value] : *overlay) {
            // Values are copied without a type check. A value of the wrong type therefore still
            // replaces the earlier one, and the reader then answers the built-in default, not the
            // value that was replaced.
            preferences[name] = value;
        }
    }
    return preferences;
}

bool enableDisinfect(const pl::Dictionary& preferences) {
    const auto found = preferences.find(commonsettings::kEnableDisinfectKey);
    return found == preferences.end()
               ? commonsettings::kDefaultEnableDisinfect
               : found->second.boolOr(commonsettings::kDefaultEnableDisinfect);
}

// The text is not checked against the known actions; an unknown one is returned as it stands and
// counts as neither move nor delete in scanConfigOptionsForOnAccess.
std::string nonDisinfectAction(const pl::Dictionary& preferences) {
    const auto found = preferences.find(commonsettings::kNonDisinfectActionKey);
    return found == preferences.end()
               ? pl::key(commonsettings::kDefaultNonDisinfectAction)
               : found->second.stringOr(commonsettings::kDefaultNonDisinfectAction);
}

bool logIntoSyslog(const pl::Dictionary& preferences) {
    const auto found = preferences.find(commonsettings::kLogIntoSyslogKey);
    return found == preferences.end() ? commonsettings::kDefaultLogIntoSyslog
                                      : found->second.boolOr(commonsettings::kDefaultLogIntoSyslog);
}

std::string infectedFolder(const pl::Dictionary& preferences) {
    const auto found = preferences.find(commonsettings::kNonDisinfectFolderKey);
    // A missing key and a value that is not text both become an empty string here, so one test
    // below covers every case that needs the default.
    std::string folder = found == preferences.end() ? std::string() : found->second.stringOr("");
    if (folder.empty()) {
        folder = pl::key(commonsettings::kDefaultInfectedFolder);
    }
    std::string resolved = paths::resolve(folder);
    // Stopping at one character keeps the root folder "/" from becoming an empty path.
    while (resolved.size() > 1 && resolved.back() == '/') {
        resolved.pop_back();
    }
    return resolved;
}

pl::Dictionary scanConfigOptionsForOnAccess(const pl::Dictionary& preferences) {
    const std::string action = nonDisinfectAction(preferences);
    const bool moves = action == commonsettings::kNonDisinfectActionMove;
    const bool deletes = action == commonsettings::kNonDisinfectActionDelete;
    pl::Dictionary options{
        {pl::key(kit::QDMScanType), static_cast<std::int64_t>(kit::QDMThreatScanTypeOnAccess)},
        {pl::key(kit::QDMScanArchivesKey), true},
        {pl::key(kit::QDMScanAutoDisinfectKey), enableDisinfect(preferences)},
        {pl::key(kit::QDMScanInfectedFolderKey), infectedFolder(preferences)},
        {pl::key(kit::QDMScanInfectedFileKey), moves || deletes}};
    // With any other action no action key is written, and the infected-file key above is already
    // false.
    if (moves) {
        options[pl::key(kit::QDMScanInfectedFileActionKey)] = kit::QDMScanInfectedFileActionMove;
    } else if (deletes) {
        options[pl::key(kit::QDMScanInfectedFileActionKey)] = kit::QDMScanInfectedFileActionDelete;
    }
    return options;
}

pl::Dictionary scanConfigOptionsForOnAccess() {
    return scanConfigOptionsForOnAccess(dictionaryWithOnAccessPreferences());
}

bool isInsideFolder(std::string_view path, std::string_view folder) {
    while (folder.size() > 1 && folder.back() == '/') {
        folder.remove_suffix(1);
    }
    // Every path starts with an empty string, so an empty folder has to be refused explicitly or
    // it would contain everything.
    if (folder.empty() || !path.starts_with(folder)) {
        return false;
    }
    // The length test must come first, since it keeps the index below in range. For
    // "/x/Infected2/f" and "/x/Infected" the character at index 11 is '2', so the answer is false.
    // The root needs its own case because its slash is already part of the prefix: in "/x" index 1
    // holds 'x'.
    return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

std::string stringByDeletingSuffix(std::string_view path, std::string_view suffix) {
    if (path.ends_with(suffix)) {
        path.remove_suffix(suffix.size());
    }
    return std::string(path);
}

std::optional<OnAccessAlert> readOnAccessAlert(const notification::NotificationRecord& record,
                                               AlertRefusal* refusal) {
    const auto refuse = [refusal](AlertRefusal why) -> std::optional<OnAccessAlert> {
        if (refusal != nullptr) {
            *refusal = why;
        }
        return std::nullopt;
    };
    const notification::ThreatBody& threat = record.body.threat;
    // The last byte of the array is left out, as the place of the terminator, so a completely
    // filled field is still bounded.
    const std::string_view pathField = terminatedText(threat.path, notification::kPathSize - 1);
    // This bound keeps both substr calls below in range, as substr throws for a start beyond the
    // end. A pathLen equal to the field's length is allowed and leaves the location part empty.
    if (threat.pathLen < 0 || static_cast<std::size_t>(threat.pathLen) > pathField.size()) {
        return refuse(AlertRefusal::PathLength);
    }
    // The field holds the file path and the location back to back: "/a/b.zipinner.txt" with
    // pathLen 8 gives the file "/a/b.zip" and the rest "inner.txt". A pathLen that cuts a
    // multi-byte character leaves invalid UTF-8 and is refused below.
    const std::string_view filePath = pathField.substr(0, static_cast<std::size_t>(threat.pathLen));
    if (filePath.empty() || filePath.front() != '/' || !pl::isValidUtf8(filePath)) {
        return refuse(AlertRefusal::Path);
    }
    const std::string_view name = terminatedText(threat.name, notification::kNameSize - 1);
    const std::string_view longName =
        terminatedText(threat.longName, notification::kLongNameSize - 1);
    if (!pl::isValidUtf8(name) || !pl::isValidUtf8(longName)) {
        return refuse(AlertRefusal::Name);
    }
    OnAccessAlert alert;
    alert.action = threat.action;
    alert.threatType = threat.threatType;
    alert.name = std::string(name);
    alert.longName = std::string(longName);
    alert.subtype = threat.subtype;
    alert.filePath = stringByDeletingSuffix(filePath, kResourceForkSuffix);
    alert.location = kit::QDMOrvexAdaptor::stringForLocation(
        pathField.substr(static_cast<std::size_t>(threat.pathLen)));
    alert.flags = threat.flags;
    alert.date = pl::Date::fromTimePoint(std::chrono::system_clock::from_time_t(record.time));
    // A path that is nothing but the resource-fork suffix passes the absolute-path test above and
    // becomes empty only once the suffix is removed, hence this second test.
    if (alert.filePath.empty()) {
        return refuse(AlertRefusal::Path);
    }
    return alert;
}

std::string printablePathField(const notification::NotificationRecord& record) {
    // Shows the whole field instead of cutting it at pathLen, because pathLen may be the very
    // value that got the record refused.
    return pl::replaceInvalidUtf8(
        terminatedText(record.body.threat.path, notification::kPathSize - 1));
}

std::optional<pl::Dictionary> reportForThreat(const ThreatReportFields& fields,
                                              std::string* error) {
    const auto fail = [error](std::string_view text) -> std::optional<pl::Dictionary> {
        if (error != nullptr) {
            *error = std::string(text);
        }
        return std::nullopt;
    };
    // The tests run in a fixed order and only the first missing field is reported. Past them, name
    // and date can be dereferenced freely, but filePath and location may each still be empty when
    // their original counterpart is set.
    if (!fields.name) {
        return fail("name is nil");
    }
    if (!fields.date) {
        return fail("date is nil");
    }
    if (!fields.filePath && !fields.originalPath) {
        return fail("filepath and originalPath are both nil");
    }
    if (!fields.location && !fields.originalLocation) {
        return fail("location and originalLocation are both nil");
    }
    pl::Dictionary component{{pl::key(kit::QDMThreatComponentIsSecondary), false}};
    if (fields.location) {
        component[pl::key(kit::QDMThreatComponentLocationInformation)] = *fields.location;
    }
    if (fields.filePath) {
        component[pl::key(kit::QDMThreatComponentFilePath)] = *fields.filePath;
    }
    if (fields.originalPath) {
        component[pl::key(kit::QDMThreatComponentOriginalFilePath)] = *fields.originalPath;
    }
    if (fields.originalLocation) {
        component[pl::key(kit::QDMThreatComponentOriginalLocation)] = *fields.originalLocation;
    }
    component[pl::key(kit::QDMThreatComponentName)] = *fields.name;
    component[pl::key(kit::QDMThreatComponentType)] = 1;

    // The file path and date are not inputs to the identifier. A single-component threat passes
    // its name and location, with a null location when only originalLocation is known; a
    // multi-component one passes its name alone.
    const std::uint64_t identifier =
        fields.isSingleComponent
            ? quarantine::identifierForThreatWithName(&*fields.name,
                                                      fields.location ? &*fields.location : nullptr)
            : quarantine::identifierForMultiComponentThreatWithName(&*fields.name);
    // The component is moved into the report here, so all its keys must be set before this point.
    pl::Dictionary report{
        {pl::key(kit::QDMEventSeverity), pl::key(kit::QDMEventSeverityThreat)},
        {pl::key(kit::QDMEventCategory), pl::key(kit::QDMEventCategoryThreatDetails)},
        {pl::key(quarantine::QDMThreatId), pl::Value(identifier)},
        {pl::key(kit::QDMThreatClass), fields.threatClass},
        {pl::key(kit::QDMThreatDateDetected), *fields.date},
        {pl::key(kit::QDMThreatName), *fields.name},
        {pl::key(kit::QDMThreatIsDisinfectable), fields.isDisinfectable},
        {pl::key(kit::QDMThreatIsFullScanRequired), fields.isFullScanRequired},
        {pl::key(kit::QDMThreatIsSingleComponent), fields.isSingleComponent},
        {pl::key(kit::QDMThreatIsRebootRequired), fields.isRebootRequired},
        {pl::key(kit::QDMThreatComponents), pl::Array{std::move(component)}},
        {pl::key(kit::QDMThreatActions), fields.actions},
        {pl::key(kit::QDMThreatScanType),
         static_cast<std::int64_t>(kit::QDMThreatScanTypeOnAccess)}};
    // The last three keys are written in order; the first without a value ends them.
    if (!fields.longName) {
        return report;
    }
    report[pl::key(kit::QDMThreatLongName)] = *fields.longName;
    // A subTypeNum of 7 without a subType is dropped here, and without a long name neither of the
    // two is written.
    if (!fields.subType) {
        return report;
    }
    report[pl::key(kit::QDMThreatSubType)] = *fields.subType;
    if (fields.subTypeNum) {
        report[pl::key(kit::QDMThreatSubTypeNum)] = *fields.subTypeNum;
    }
    return report;
}

} // namespace tavrel::onaccesshandling

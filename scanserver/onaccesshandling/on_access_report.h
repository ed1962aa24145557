// The pure parts of the scan server's handling of on-access detections: the clean-up settings
// (dictionaryWithOnAccessPreferences), the options of a clean-up scan
// (scanConfigOptionsForOnAccess), the threat event built from an on-access alert
// (reportForThreat) and the reading of a type-1 notification record into the fields that report
// needs, with every check a record from a peer must pass.
//
// Not for: acting on files, the threat list, logging or posting (on_access_handling.h).
// Threads: free functions, any thread.
#pragma once

#include "clients/scanserver/notification_record.h"
#include "foundation/settingsclient/common_settings.h"
#include "platform/plist/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::onaccesshandling {

// Posted for each on-access detection (object: the threat name; user info: the threat event).
inline constexpr std::string_view kOnAccessAlertNotification = "com.tavrel.vigimon.alert";
// The source text of on-access threat lines in the product log, and the system-log identity.
inline constexpr std::string_view kOnAccessLogSourceId = "com.tavrel.vigimon";
inline constexpr std::string_view kResourceForkSuffix = "/..namedfork/rsrc";

// The defaults, overlaid by every key of the managed copy and then of the local common settings
// file (each used only when it is a regular file owned by root). Built anew at every call, so
// an edited file counts at the next detection.
pl::Dictionary dictionaryWithOnAccessPreferences();

// Readers of a settings dictionary; a value of the wrong type reads as its default.
bool enableDisinfect(const pl::Dictionary& preferences);
std::string nonDisinfectAction(const pl::Dictionary& preferences);
bool logIntoSyslog(const pl::Dictionary& preferences);
// The infected-files folder as the machine sees it: the setting (empty or missing: the default)
// resolved under the root prefix like every path of the suite, trailing slashes removed.
std::string infectedFolder(const pl::Dictionary& preferences);

// The options of a clean-up scan of an on-access detection: on-access scan type, archives,
// disinfection, folder and infected-file action as the settings say.
pl::Dictionary scanConfigOptionsForOnAccess(const pl::Dictionary& preferences);
pl::Dictionary scanConfigOptionsForOnAccess();

// Whether path lies inside folder (or is it), by whole components: "/x/Infected2/f" is not
// inside "/x/Infected".
bool isInsideFolder(std::string_view path, std::string_view folder);

// The path without a trailing "/..namedfork/rsrc".
std::string stringByDeletingSuffix(std::string_view path, std::string_view suffix);

// What one on-access alert says, read from a type-1 record and checked.
struct OnAccessAlert {
    std::int32_t action = 0;
    std::int32_t threatType = 0;
    std::string name;
    std::string longName;
    std::int32_t subtype = 0;
    std::string filePath; // without the resource-fork suffix
    std::string location; // readable location text inside the file
    std::uint32_t flags = 0;
    pl::Date date;
};

// Why a record was refused; each refusal is logged by the caller with the record's path field.
enum class AlertRefusal { PathLength, Path, Name };

// Reads a type-1 record from a peer. Refused: a pathLen below 0 or beyond the terminated path
// (the name and path arrays are terminated here too, whatever the reader did), a file path that
// is empty, not absolute or not valid UTF-8, and a name or long name that is not valid UTF-8.
std::optional<OnAccessAlert> readOnAccessAlert(const notification::NotificationRecord& record,
                                               AlertRefusal* refusal = nullptr);
// The record's path field, made printable for a log line.
std::string printablePathField(const notification::NotificationRecord& record);

// The fields of reportForThreat:inFile:location:date:actionsTaken:originalLocation:originalPath:
// threatClass:isSingleComponent:isDisinfectable:isFullScanRequired:isRebootRequired:longName:
// subType:subTypeNum:.
struct ThreatReportFields {
    std::optional<std::string> name;
    std::optional<std::string> filePath;
    std::optional<std::string> location;
    std::optional<pl::Date> date;
    pl::Array actions;
    std::optional<std::string> originalLocation;
    std::optional<std::string> originalPath;
    std::int64_t threatClass = -1;
    bool isSingleComponent = true;
    bool isDisinfectable = false;
    bool isFullScanRequired = false;
    bool isRebootRequired = false;
    std::optional<std::string> longName;
    std::optional<std::string> subType;
    std::optional<std::int64_t> subTypeNum;
};

// The threat event of an on-access detection, or none with the internal error's text ("name is
// nil", "date is nil", "filepath and originalPath are both nil", "location and originalLocation
// are both nil") when a required field is missing.
std::optional<pl::Dictionary> reportForThreat(const ThreatReportFields& fields,
                                              std::string* error = nullptr);

} // namespace tavrel::onaccesshandling

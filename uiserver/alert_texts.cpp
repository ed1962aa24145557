/*
 * Builds the titles and bodies of device and threat alerts from dictionaries whose fields may be
 * absent or of another type. The small readers answer null, 0 or nullopt for such a field, so the
 * text builders go on with a default instead of failing. Device events are folded into one alert
 * with no state kept between calls. Threat alerts go through ThreatAlertState, whose list of ids
 * and count since the last reset decide whether a threat is shown and whether it is described by
 * itself or as part of a total.
 */
#include "uiserver/alert_texts.h"

#include "desktop/common/text_lookup.h"
#include "outside/scankit/threat_functions.h"
#include "outside/scankit/threat_keys.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::uiserver {
namespace {

using app::localizedFormat;
using app::localizedString;

constexpr std::string_view kDeviceRightKey = "com.tavrel.devctrl.device.right";
constexpr std::string_view kDeviceTypeKey = "com.tavrel.devctrl.device.devicetype";
// The alert's own name for the actions list; the kit's threat dictionaries carry the same list
// under its key, which is what the scan server posts.
constexpr std::string_view kAlertActionsKey = "Actions";

// The pointer leads into `dictionary`, so it holds only while that dictionary lives and keeps the
// entry.
const pl::Value* member(const pl::Dictionary& dictionary, std::string_view key) {
    const auto found = dictionary.find(std::string(key));
    return found == dictionary.end() ? nullptr : &found->second;
}

std::int64_t integerOf(const pl::Dictionary& dictionary, std::string_view key) {
    const pl::Value* value = member(dictionary, key);
    return value == nullptr ? 0 : value->ifInteger().value_or(0);
}

// The alert's own key wins over the kit's. A value that is not an array is passed over, so the
// second key still gets its turn.
const pl::Array* actionsOf(const pl::Dictionary& threat) {
    for (std::string_view key : {kAlertActionsKey, scankit::QDMThreatActions}) {
        const pl::Value* value = member(threat, key);
        if (value != nullptr && value->ifArray() != nullptr) {
            return value->ifArray();
        }
    }
    return nullptr;
}

// The last entry of the list decides: actions 5, 7 give 7. No list, an empty one or a last entry
// that is not an integer gives 0, which singleThreatBody treats as no action taken.
std::int64_t actionCodeOf(const pl::Dictionary& threat) {
    const pl::Array* actions = actionsOf(threat);
    return actions == nullptr || actions->empty() ? 0 : actions->back().ifInteger().value_or(0);
}

// Looks at the first component only. When that one has no path as a string the answer is nullopt,
// even if later components have one, and displayAlertForThreat then skips its hidden-file check.
std::optional<std::string> firstFilePath(const pl::Dictionary& threat) {
    const pl::Value* components = member(threat, scankit::QDMThreatComponents);
    const pl::Array* list = components == nullptr ? nullptr : components->ifArray();
    if (list == nullptr || list->empty() || list->front().ifDictionary() == nullptr) {
        return std::nullopt;
    }
    const pl::Value* path =
        member(*list->front().ifDictionary(), scankit::QDMThreatComponentFilePath);
    if (path == nullptr || path->ifString() == nullptr) {
        return std::nullopt;
    }
    return *path->ifString();
}

// threatActionLogString: reads the kit's key; an alert dictionary may carry only the alert's.
std::string actionLogString(const pl::Dictionary& threat) {
    if (member(threat, scankit::QDMThreatActions) != nullptr || actionsOf(threat) == nullptr) {
        return scankit::threatActionLogString(threat);
    }
    // The caller's dictionary is const, so the list is put under the kit's key in a copy. The test
    // above has already ruled out a null actionsOf here, which makes the dereference valid.
    pl::Dictionary copy = threat;
    copy[std::string(scankit::QDMThreatActions)] = *actionsOf(threat);
    return scankit::threatActionLogString(copy);
}

// A non-zero code takes the kit's action text; with code 0 the cleanup flag chooses between the
// promise of a cleanup and the blocked text.
std::string singleThreatBody(const pl::Dictionary& threat, std::int64_t actionCode) {
    const pl::Value* name = member(threat, scankit::QDMThreatName);
    std::string body =
        localizedFormat("'%@' %@ has been detected", localizedString("Virus/Spyware"),
                        name == nullptr ? std::string() : name->stringOr(""));
    if (actionCode != 0) {
        return body + ".\n" + actionLogString(threat);
    }
    const pl::Value* started = member(threat, scankit::QDMThreatOnAccessCleanupStarted);
    if (started != nullptr && started->boolOr(false)) {
        return body + ".\n" + localizedString("Cleanup will be performed automatically.");
    }
    // Action code 0 is on-access's "take no further action": the open was refused and the file
    // left where it is, so the text says that, not that it was moved.
    return body + localizedString(" and blocked");
}

} // namespace

std::string localizedNameForDeviceType(std::int64_t deviceType, Article article) {
    struct TypeName {
        const char* key;
        const char* english;
        const char* englishWithArticle;
    };
    // The English texts stand in when the program's language table lacks the keys.
    static constexpr TypeName kRemovable{"DCDeviceType_REMOVABLE_STORAGE", "Removable storage",
                                         "a removable storage"};
    static constexpr TypeName kSecure{"DCDeviceType_SECURE_REMOVABLE_STORAGE",
                                      "Secure removable storage", "a secure removable storage"};
    static constexpr TypeName kWireless{"DCDeviceType_WIRELESS", "Wireless", "a wireless"};
    static constexpr TypeName kOptical{"DCDeviceType_OPTICAL_STORAGE", "Optical storage",
                                       "an optical storage"};
    static constexpr TypeName kInvalid{"DCDeviceType_INVALID", "Unknown", "an unknown"};
    // The operands are static objects of one type, so the reference binds to the chosen one
    // without a copy. A code not listed, including the 0 that integerOf gives for a missing type,
    // ends at kInvalid.
    const TypeName& name = deviceType == 1   ? kRemovable
                           : deviceType == 2 ? kSecure
                           : deviceType == 4 ? kWireless
                           : deviceType == 6 ? kOptical
                                             : kInvalid;
    const std::string key =
        std::string(name.key) + (article == Article::With ? "_WithArticle" : "");
    const std::string localized = localizedString(key);
    // A lookup that hands back the key itself counts as a miss. Type 2 with an article asks for
    // "DCDeviceType_SECURE_REMOVABLE_STORAGE_WithArticle" and otherwise falls back to "a secure
    // removable storage".
    if (localized != key) {
        return localized;
    }
    return article == Article::With ? name.englishWithArticle : name.english;
}

std::optional<AlertTexts> deviceAlertTexts(const pl::Array& events) {
    std::map<std::int64_t, unsigned> eventsPerType;
    std::int64_t rights = 0;
    for (const pl::Value& event : events) {
        const pl::Dictionary* fields = event.ifDictionary();
        if (fields == nullptr) {
            continue;
        }
        ++eventsPerType[integerOf(*fields, kDeviceTypeKey)];
        // Rights are merged over all events, whatever their type: 4 and 2 give 6, so one event
        // with bit 2 is enough to keep a list from getting the write-access text.
        rights |= integerOf(*fields, kDeviceRightKey);
    }
    // Entries that are not dictionaries were skipped, so this covers an empty array as well as one
    // without a usable event. It also makes the begin() below valid.
    if (eventsPerType.empty()) {
        return std::nullopt;
    }
    constexpr const char* kBlockedTitle = "Devices blocked";
    constexpr const char* kWriteTitle = "Write access blocked";
    constexpr const char* kBlockedList =
        "This computer has attempted to use devices of the following types in ways that are not "
        "consistent with your organization's security policy:\n%@";
    constexpr const char* kWriteList =
        "This computer has attempted to use devices of the following types listed below. Your "
        "organization's security policy only allows read access to these devices.\n%@";
    const auto& [onlyType, onlyCount] = *eventsPerType.begin();
    // The singular text needs one event, not just one type: two events of type 1 go on to the
    // list, which then has a single line.
    if (eventsPerType.size() == 1 && onlyCount == 1) {
        const std::string name = localizedNameForDeviceType(onlyType, Article::With);
        if (rights == 4) {
            return AlertTexts{localizedString(kWriteTitle),
                              localizedFormat("This computer has attempted to use %@ device. Your "
                                              "organization's security policy only allows read "
                                              "access to this device.",
                                              name)};
        }
        return AlertTexts{
            localizedString(kBlockedTitle),
            localizedFormat("This computer has attempted to use %@ device in a way that is "
                            "not consistent with your organization's security "
                            "policy.",
                            name)};
    }
    std::string list;
    // The map is ordered by type code, so the lines do not depend on the order of the events, and
    // a type with several events is named once.
    for (const auto& [type, count] : eventsPerType) {
        list += localizedFormat("\n\t%@", localizedNameForDeviceType(type, Article::Without));
    }
    const bool writeOnly = eventsPerType.size() == 1 && (rights & 2) == 0;
    return AlertTexts{localizedString(writeOnly ? kWriteTitle : kBlockedTitle),
                      localizedFormat(writeOnly ? kWriteList : kBlockedList, list)};
}

// Only a refusal to search the path counts as hidden when stat fails; a file that is already gone
// does not, so its alert is still shown. For a file that can be reached, AT_EACCESS tests reading
// with the effective ids, where the default would use the real ones.
bool fileHiddenFromUser(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return errno == EACCES;
    }
    return ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0;
}

ThreatAlertState::ThreatAlertState(HiddenFile hidden) : hidden_(std::move(hidden)) {}

ThreatAlertState::Result ThreatAlertState::displayAlertForThreat(const pl::Dictionary& threat) {
    affinity_.check();
    Result result;
    const pl::Value* found = member(threat, "ThreatId");
    const pl::Value threatId = found == nullptr ? pl::Value() : *found;
    if (std::find(threatsSeen_.begin(), threatsSeen_.end(), threatId) != threatsSeen_.end()) {
        result.outcome = Outcome::AlreadySeen;
        return result;
    }
    const std::int64_t actionCode = actionCodeOf(threat);
    const std::optional<std::string> path = firstFilePath(threat);
    // This comes before the id is stored and the count raised. A threat held back here leaves no
    // trace, so a later post of the same id is tested afresh and does not swell the total.
    if (path && hidden_(*path)) {
        result.outcome = Outcome::NotForUser;
        return result;
    }
    threatsSeen_.push_back(threatId);
    result.texts.title = localizedString("Threat detected by Tavrel");
    if (threatCount_ == 0) {
        result.texts.body = singleThreatBody(threat, actionCode);
    } else {
        // The count does not yet include this threat, hence the + 1: the second one shown finds 1
        // and reads "2 threats have been detected".
        result.texts.body = localizedFormat("%ld threats have been detected",
                                            static_cast<std::int64_t>(threatCount_) + 1);
        result.quarantineEnabled = actionCode != 1 && actionCode != 3 && actionCode != 8;
    }
    ++threatCount_;
    return result;
}

// Both go together: afterwards a known id can raise an alert again, and the next threat shown gets
// the single-threat body.
void ThreatAlertState::resetThreatsSeen() {
    affinity_.check();
    threatsSeen_.clear();
    threatCount_ = 0;
}

} // namespace tavrel::uiserver

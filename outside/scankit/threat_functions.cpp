// The kit's answers about threat dictionaries. A threat is "moved" when one of its components sits
// at another file path than where it was found, "failed" when the latest action taken on it was a
// failed clean-up, and a component that has no current place any more has been cleaned up or
// vanished. Log texts follow the product log's threat lines: a time stamp, the threat's name in
// quotes, where it was, and what happened.
#include "outside/scankit/threat_functions.h"

#include "outside/scankit/threat_keys.h"

#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace scankit {
namespace {

// The kit keeps at most this many components per listed threat: a threat spread over more files
// than this is listed by its newest places, so that one report can never make a listed threat
// (and every message that carries it) grow without bound.
constexpr std::size_t kMaxThreatComponents = 128;

// An action number the scan executors write when they removed a whole multi-component threat;
// with 1 and 3 it is one of the resolving actions.
constexpr std::uint32_t kThreatActionRemoved = 8;

const pl::Array* components(const pl::Dictionary& threat) {
    const auto found = threat.find(QDMThreatComponents);
    return found == threat.end() ? nullptr : found->second.ifArray();
}

const std::string* stringFor(const pl::Dictionary& dictionary, std::string_view key) {
    const auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : found->second.ifString();
}

bool isYes(const pl::Dictionary& dictionary, std::string_view key) {
    const auto found = dictionary.find(key);
    return found != dictionary.end() && found->second.boolOr(false);
}

const std::string* nonEmptyString(const pl::Dictionary& dictionary, std::string_view key) {
    const std::string* text = stringFor(dictionary, key);
    return text != nullptr && !text->empty() ? text : nullptr;
}

std::optional<std::uint64_t> lastAction(const pl::Dictionary& threat) {
    const auto found = threat.find(QDMThreatActions);
    const pl::Array* actions = found == threat.end() ? nullptr : found->second.ifArray();
    if (actions == nullptr || actions->empty()) {
        return std::nullopt;
    }
    return actions->back().ifUnsigned();
}

std::string formatTimeStamp(std::time_t seconds) {
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) {
        return "";
    }
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, length);
}

// The time the event reports its detection, else now.
std::string eventTimeStamp(const pl::Dictionary& event) {
    const auto found = event.find(QDMThreatDateDetected);
    if (found != event.end()) {
        if (const auto date = found->second.ifDate()) {
            return formatTimeStamp(static_cast<std::time_t>(date->unixTime()));
        }
    }
    return threatTimeStamp();
}

std::string threatName(const pl::Dictionary& event) {
    const std::string* name = stringFor(event, QDMThreatName);
    return name != nullptr ? *name : "";
}

// Where a component was found: its earlier place when it has left it, else its place, else "...".
std::string componentPlace(const pl::Dictionary& component) {
    for (const auto key : {QDMThreatComponentOriginalLocation, QDMThreatComponentOriginalFilePath,
                           QDMThreatComponentLocationInformation, QDMThreatComponentFilePath}) {
        if (const std::string* place = nonEmptyString(component, key)) {
            return *place;
        }
    }
    return "...";
}

std::string firstPlace(const pl::Dictionary& event) {
    const pl::Array* list = components(event);
    if (list != nullptr) {
        for (const pl::Value& component : *list) {
            if (const pl::Dictionary* dictionary = component.ifDictionary()) {
                return componentPlace(*dictionary);
            }
        }
    }
    return "...";
}

// The words that follow "in <place>" for the latest action, or none for no action.
std::optional<std::string> actionWords(const pl::Dictionary& event) {
    const auto action = lastAction(event);
    if (!action) {
        return std::nullopt;
    }
    switch (*action) {
    case QDMThreatActionDisinfected:
        return "disinfected";
    case QDMThreatActionMoved: {
        const auto paths = ThreatComponentFilePaths(event);
        return paths.empty() ? std::string("moved") : "moved to " + paths.front();
    }
    case QDMThreatActionDeleted:
        return "deleted";
    case QDMThreatActionDisinfectionUnavailable:
        return "not disinfected: no disinfection available";
    case QDMThreatActionDisinfectionFailed:
        return "not disinfected: disinfection failed";
    case QDMThreatActionMoveFailed:
        return "could not be moved";
    case QDMThreatActionDeleteFailed:
        return "could not be deleted";
    case kThreatActionRemoved:
        return "removed";
    default:
        return std::nullopt;
    }
}

} // namespace

bool ThreatFoundByOnAccess(const pl::Dictionary& threat) {
    // Executors of on-demand scans always write their scan type; a report without one comes
    // from the on-access service.
    const auto found = threat.find(QDMThreatScanType);
    if (found == threat.end()) {
        return true;
    }
    return found->second.ifInteger() == std::optional<std::int64_t>(QDMThreatScanTypeOnAccess);
}

bool ThreatHasBeenMoved(const pl::Dictionary& threat) {
    const pl::Array* list = components(threat);
    if (list == nullptr) {
        return false;
    }
    return std::any_of(list->begin(), list->end(), [](const pl::Value& value) {
        const pl::Dictionary* component = value.ifDictionary();
        if (component == nullptr) {
            return false;
        }
        const std::string* now = nonEmptyString(*component, QDMThreatComponentFilePath);
        const std::string* before = nonEmptyString(*component, QDMThreatComponentOriginalFilePath);
        return now != nullptr && before != nullptr && *now != *before;
    });
}

bool ThreatFailedAutomaticCleanup(const pl::Dictionary& threat) {
    const auto action = lastAction(threat);
    return action == QDMThreatActionDisinfectionFailed || action == QDMThreatActionMoveFailed ||
           action == QDMThreatActionDeleteFailed;
}

bool ThreatIsCleanupable(const pl::Dictionary& threat) {
    return isYes(threat, QDMThreatIsDisinfectable) &&
           !isYes(threat, QDMThreatIsManualCleanupRequired) &&
           !ThreatComponentFilePaths(threat).empty();
}

bool ThreatRequiresAuthenticatedCleanup(const pl::Dictionary& threat) {
    if (!ThreatIsCleanupable(threat)) {
        return false;
    }
    // The calling user could not change one of the files itself.
    const auto paths = ThreatComponentFilePaths(threat);
    return std::any_of(paths.begin(), paths.end(), [](const std::string& path) {
        return faccessat(AT_FDCWD, path.c_str(), F_OK, AT_EACCESS) == 0 &&
               faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0;
    });
}

bool ThreatHasBeenPartiallyCleanedUp(const pl::Dictionary& threat) {
    const pl::Array* list = components(threat);
    if (list == nullptr) {
        return false;
    }
    bool someDisinfected = false;
    bool someLeft = false;
    for (const pl::Value& value : *list) {
        const pl::Dictionary* component = value.ifDictionary();
        if (component == nullptr) {
            continue;
        }
        const auto result = component->find(QDMThreatComponentDisinfectionResult);
        const bool disinfected = result != component->end() && result->second.integerOr(0) == 1;
        someDisinfected = someDisinfected || disinfected;
        someLeft = someLeft || !disinfected;
    }
    return someDisinfected && someLeft;
}

std::vector<std::string> ThreatComponentFilePaths(const pl::Dictionary& threat) {
    std::vector<std::string> paths;
    const pl::Array* list = components(threat);
    if (list == nullptr) {
        return paths;
    }
    for (const pl::Value& value : *list) {
        if (const pl::Dictionary* component = value.ifDictionary()) {
            if (const std::string* path = nonEmptyString(*component, QDMThreatComponentFilePath)) {
                paths.push_back(*path);
            }
        }
    }
    return paths;
}

void ThreatInvalidateSerialisation(pl::Dictionary& threat) {
    // The serialisation names the places the engine found the threat at; once a component has
    // left its place it would clean up the wrong files, so a clean-up must scan again.
    const pl::Array* list = components(threat);
    const bool everyComponentInPlace =
        list != nullptr && std::all_of(list->begin(), list->end(), [](const pl::Value& value) {
            const pl::Dictionary* component = value.ifDictionary();
            return component != nullptr &&
                   nonEmptyString(*component, QDMThreatComponentLocationInformation) != nullptr &&
                   nonEmptyString(*component, QDMThreatComponentOriginalLocation) == nullptr;
        });
    if (!everyComponentInPlace) {
        if (const auto found = threat.find(QDMThreatSerialisation); found != threat.end()) {
            threat.erase(found);
        }
    }
}

void ThreatLimitToMaxComponents(pl::Dictionary& threat) {
    const auto found = threat.find(QDMThreatComponents);
    if (found == threat.end()) {
        return;
    }
    pl::Array* list = found->second.ifArray();
    if (list == nullptr || list->size() <= kMaxThreatComponents) {
        return;
    }
    // Components are kept oldest first; the newest places are the ones worth keeping.
    list->erase(list->begin(), list->end() - static_cast<std::ptrdiff_t>(kMaxThreatComponents));
}

std::string threatLogString(const pl::Dictionary& event) {
    std::string text = eventTimeStamp(event) + " Threat: '" + threatName(event) + "' found in " +
                       firstPlace(event);
    const pl::Array* list = components(event);
    if (list != nullptr && list->size() > 1) {
        text += " and " + std::to_string(list->size() - 1) + " more";
    }
    const std::string action = threatActionLogString(event);
    if (!action.empty()) {
        text += "\n" + action;
    }
    return text;
}

std::string threatActionLogString(const pl::Dictionary& event) {
    const auto words = actionWords(event);
    if (!words) {
        return "";
    }
    return eventTimeStamp(event) + " Threat: '" + threatName(event) + "' in " + firstPlace(event) +
           " " + *words;
}

std::string threatTimeStamp() {
    return formatTimeStamp(std::time(nullptr));
}

} // namespace scankit

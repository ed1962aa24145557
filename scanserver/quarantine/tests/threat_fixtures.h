// Test fixtures of the threat list: threat events as workers send them, a wall clock that moves
// only when told, and a listener that records what clients would be told. Test code only.
#pragma once

#include "outside/scankit/event_keys.h"
#include "outside/scankit/threat_keys.h"
#include "scanserver/quarantine/threat_list.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavrel::quarantine::testing {

// A wall clock for tests: a fixed date that advance() moves.
struct TestWallClock {
    std::shared_ptr<pl::Date> now = std::make_shared<pl::Date>(pl::Date::fromUnixTime(1.8e9));
    WallClock clock() const {
        return [now = now] { return *now; };
    }
    void advance(double seconds) { now->secondsSinceReferenceDate += seconds; }
};

inline pl::Value component(const std::string& path) {
    pl::Value value;
    value.set(scankit::QDMThreatComponentLocationInformation, path);
    value.set(scankit::QDMThreatComponentFilePath, path);
    value.set(scankit::QDMThreatComponentType, 1);
    return value;
}

// A disinfectable threat event found by an on-demand scan, one component per path.
inline pl::Dictionary threatEvent(const std::string& name, const std::vector<std::string>& paths,
                                  bool singleComponent = true) {
    pl::Value event;
    event.set(scankit::QDMEventSeverity, scankit::QDMEventSeverityThreat);
    event.set(scankit::QDMEventCategory, scankit::QDMEventCategoryThreatDetails);
    event.set(scankit::QDMThreatName, name);
    event.set(scankit::QDMThreatIsSingleComponent, singleComponent);
    event.set(scankit::QDMThreatIsDisinfectable, true);
    event.set(scankit::QDMThreatScanType, 1);
    pl::Array components;
    for (const std::string& path : paths) {
        components.push_back(component(path));
    }
    event.set(scankit::QDMThreatComponents, std::move(components));
    return *event.ifDictionary();
}

inline pl::Dictionary with(pl::Dictionary dictionary, std::string_view key, pl::Value value) {
    dictionary[std::string(key)] = std::move(value);
    return dictionary;
}

struct RecordingListener : ThreatListListener {
    struct Notice {
        std::string kind; // "listed", "resolved", "removed"
        std::vector<std::uint64_t> identifiers;
        std::string reason;
        pl::Dictionary threat;
    };
    std::vector<Notice> notices;

    void threatsListed(const std::vector<std::uint64_t>& identifiers) override {
        notices.push_back({"listed", identifiers, "", {}});
    }
    void threatResolved(const pl::Dictionary& finalThreat) override {
        notices.push_back({"resolved", {}, "", finalThreat});
    }
    void threatsRemoved(const std::vector<std::uint64_t>& identifiers,
                        ThreatRemovalReason reason) override {
        notices.push_back(
            {"removed", identifiers, std::string(threatRemovalReasonText(reason)), {}});
    }
};

} // namespace tavrel::quarantine::testing

// Threat dictionaries as the quarantine socket carries them, for the quarantine tests.
#pragma once

#include "app/quarantine/quarantine_item.h"
#include "clients/scanserver/scan_server_constants.h"
#include "outside/scankit/threat_keys.h"

#include <string>

namespace tavrel::app::testing {

// The defaults describe one cleanable threat in one file, so a test names only the fields it cares
// about. Designated initializers must follow the order of declaration here, so moving a field can
// break the tests that use them.
struct ThreatSample {
    std::uint64_t id = 1;
    std::string name = "Vx.Test";
    std::string path = "/home/a/file.txt";
    double detected = 1'800'000'000.0; // Unix time
    bool cleanable = true;
    bool manual = false;
    bool reboot = false;
    int threatClass = 1;
    int scanType = 1;
    std::vector<std::uint64_t> actions = {};

    // Builds a threat with exactly one component. A test that needs other components replaces that
    // entry in the returned dictionary.
    pl::Dictionary dictionary() const {
        pl::Value component;
        component.set(scankit::QDMThreatComponentFilePath, path);
        // The location equals the file path, which stands for the whole file; a threat inside an
        // archive has the inner path appended to the location.
        component.set(scankit::QDMThreatComponentLocationInformation, path);
        pl::Value threat;
        threat.set(QDMThreatId, id);
        threat.set(scankit::QDMThreatName, name);
        threat.set(scankit::QDMThreatClass, threatClass);
        threat.set(scankit::QDMThreatScanType, scanType);
        threat.set(scankit::QDMThreatDateDetected, pl::Date::fromUnixTime(detected));
        threat.set(scankit::QDMThreatIsDisinfectable, cleanable);
        threat.set(scankit::QDMThreatIsManualCleanupRequired, manual);
        threat.set(scankit::QDMThreatIsRebootRequired, reboot);
        threat.set(scankit::QDMThreatComponents, pl::Array{component});
        // With no actions the key is left out altogether, rather than sent as an empty array.
        if (!actions.empty()) {
            threat.set(scankit::QDMThreatActions, pl::Array(actions.begin(), actions.end()));
        }
        // The set calls above have made the value a dictionary, so there is one to dereference;
        // the caller gets its own copy.
        return *threat.ifDictionary();
    }
};

// An empty vector still makes a complete message, with an empty list in it.
inline pl::Dictionary threatList(const std::vector<ThreatSample>& threats) {
    pl::Array list;
    for (const ThreatSample& threat : threats) {
        list.push_back(threat.dictionary());
    }
    return {{pl::key(scanclient::kScanMessageTypeKey), scanclient::kScanMessageThreatList},
            {pl::key(scanclient::kThreatInfoListKey), std::move(list)}};
}

// The identifiers need not be listed at the time; the model test sends an unknown one on purpose.
inline pl::Dictionary threatRemoved(const std::vector<std::uint64_t>& identifiers) {
    return {
        {pl::key(scanclient::kScanMessageTypeKey), scanclient::kScanMessageThreatRemoved},
        {pl::key(scanclient::kThreatIdListKey), pl::Array(identifiers.begin(), identifiers.end())},
        {pl::key(scanclient::kThreatRemovalReasonKey),
         scanclient::kThreatRemovalReasonRemovedFromQuarantineList}};
}

inline pl::Dictionary cleanupFinished(const std::vector<ThreatSample>& threats, bool failed) {
    pl::Dictionary message = threatList(threats);
    // Overwrites the type threatList wrote, so the threats stay under the same list key as in an
    // ordinary list.
    message[pl::key(scanclient::kScanMessageTypeKey)] = scanclient::kScanMessageCleanupFinished;
    message[pl::key(scanclient::kScanIdentifierKey)] = "REQUEST";
    // Success is shown by the absence of the key, not by a false value.
    if (failed) {
        message[pl::key(scanclient::kScanMessageCleanupFailedKey)] = true;
    }
    return message;
}

} // namespace tavrel::app::testing

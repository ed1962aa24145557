// Keys the scan server adds to threat dictionaries, and the names the threat list uses for the
// key of the scan that reported a threat and for the reasons sent with a removal (their texts
// belong to the protocol table, clients/scanserver/scan_server_constants.h). The scan kit's own
// threat keys are in outside/scankit/threat_keys.h.
//
// For: the threat list, its store and whatever sends threat dictionaries to clients.
#pragma once

#include "clients/scanserver/scan_server_constants.h"

#include <string_view>

namespace tavrel::quarantine {

// The threat identifier (threat_identity.h), an unsigned 64-bit number.
inline constexpr std::string_view QDMThreatId = "ThreatId";
// The date of the latest report merged into a listed threat.
inline constexpr std::string_view QDMThreatDateDetectedLast = "DateDetectedLast";
// Component flag: this component can be disinfected.
inline constexpr std::string_view QDMThreatComponentIsDisinfectable = "IsDisinfectable";

// The scan a threat event belongs to, as workers send it.
inline constexpr std::string_view kScanIdentifierKey = scanclient::kScanIdentifierKey;

// Why threats left the list, as clients are told.
enum class ThreatRemovalReason {
    RemovedFromQuarantineList, // a client asked, or the list was full
    NoLongerExists,            // the server found the threat gone or resolved
};
inline constexpr std::string_view KThreatRemovalReasonRemovedFromQuarantineList =
    scanclient::kThreatRemovalReasonRemovedFromQuarantineList;
inline constexpr std::string_view KThreatRemovalReasonNoLongerExists =
    scanclient::kThreatRemovalReasonNoLongerExists;

constexpr std::string_view threatRemovalReasonText(ThreatRemovalReason reason) {
    return reason == ThreatRemovalReason::RemovedFromQuarantineList
               ? KThreatRemovalReasonRemovedFromQuarantineList
               : KThreatRemovalReasonNoLongerExists;
}

} // namespace tavrel::quarantine

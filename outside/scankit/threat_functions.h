// What the kit answers about threat events: where a threat was found, whether its files moved or
// its automatic clean-up failed, its component paths, the texts logged for it, and the limits
// applied to a listed threat.
//
#pragma once

#include "platform/plist/value.h"

#include <string>
#include <vector>

namespace scankit {

bool ThreatFoundByOnAccess(const pl::Dictionary& threat);
bool ThreatHasBeenMoved(const pl::Dictionary& threat);
bool ThreatFailedAutomaticCleanup(const pl::Dictionary& threat);
bool ThreatIsCleanupable(const pl::Dictionary& threat);
bool ThreatRequiresAuthenticatedCleanup(const pl::Dictionary& threat);
// Some components were disinfected and others were not: what is left needs the user.
bool ThreatHasBeenPartiallyCleanedUp(const pl::Dictionary& threat);
std::vector<std::string> ThreatComponentFilePaths(const pl::Dictionary& threat);
// Applied to a listed threat after reports were merged into it.
void ThreatInvalidateSerialisation(pl::Dictionary& threat);
void ThreatLimitToMaxComponents(pl::Dictionary& threat);

// The product-log line of a threat event, and of the actions taken on it.
std::string threatLogString(const pl::Dictionary& event);
std::string threatActionLogString(const pl::Dictionary& event);
// The time stamp text of threat lines, now.
std::string threatTimeStamp();

} // namespace scankit

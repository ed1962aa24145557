// Keys and defaults of the application-control settings (domain "com.tavrel.ac") that more than
// one program reads: the configuration daemon registers the defaults, the on-access daemon reads
// the values and the scan server tells it when one changed.
//
// Not for: keys only one program reads, the common domain (common_settings.h).
// Threads: constants; any thread.
#pragma once

#include <string_view>

namespace tavrel::appcontrolsettings {

inline constexpr std::string_view kOnAccessKey = "ac:onAccess";
inline constexpr bool kDefaultOnAccess = false;
inline constexpr std::string_view kDetectButDontBlockKey = "DetectButDontBlock";
inline constexpr bool kDefaultDetectButDontBlock = false;
// Lists, empty by default.
inline constexpr std::string_view kAllowedApplicationsKey = "AllowedApplications";
inline constexpr std::string_view kBlockedApplicationsKey = "BlockedApplications";
inline constexpr std::string_view kBlockedApplicationGroupsKey = "BlockedApplicationGroups";

} // namespace tavrel::appcontrolsettings

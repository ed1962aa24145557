// The update daemon's bundle as installed, and the texts of its Info.plist that its clients show
// (the version in a banner).
//
// Not for: the daemon's message tables (autoupdate/core/gw_log.h).
// Threads: any.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::autoupdate {

inline constexpr std::string_view kGWBundlePath = "/Library/Tavrel Anti-Virus/TavrelAutoUpdate.app";

// The text of `key` in the bundle's Info.plist (under the root prefix); "" when the file, the
// key or a text under it is missing.
std::string gw_bundle_info_string(std::string_view key);

} // namespace tavrel::autoupdate

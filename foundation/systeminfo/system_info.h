// GQJSystemInfo: the operating-system version as the suite's version branches see it, decoded
// from the platform's version queries (on Linux the emulated Mac OS X version of
// platform/sysinfo).
//
// For: version dictionaries and strings for reports, and the named generation tests.
// Not for: the kernel release (see process_info_extensions.h).
//
// Every method takes the version query as a parameter so that tests can script its answers; the
// default asks the platform. A failing query gives the neutral answers documented below.
#pragma once

#include "platform/plist/value.h"
#include "platform/sysinfo/sysinfo.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tavrel {

class GQJSystemInfo {
  public:
    using GestaltQuery = std::function<std::optional<std::int32_t>(sysinfo::GestaltSelector)>;

    // {"Major", "Minor", "BugFix"}, integers; {10, 0, 0} when any query fails.
    static pl::Dictionary systemVersion(const GestaltQuery& query = sysinfo::gestalt);
    // "Major.Minor.BugFix".
    static std::string systemVersionString(const GestaltQuery& query = sysinfo::gestalt);

    // low <= combined version number < high; false when the query fails.
    static bool isVersionBetween(std::int32_t low, std::int32_t high,
                                 const GestaltQuery& query = sysinfo::gestalt);
    // combined version number >= version; false when the query fails.
    static bool isVersionAtLeast(std::int32_t version,
                                 const GestaltQuery& query = sysinfo::gestalt);

    static bool isRunningCheetah(const GestaltQuery& query = sysinfo::gestalt);
    static bool isRunningPuma(const GestaltQuery& query = sysinfo::gestalt);
    static bool isRunningJaguar(const GestaltQuery& query = sysinfo::gestalt);
    static bool isRunningPanther(const GestaltQuery& query = sysinfo::gestalt);
    static bool isRunningTiger(const GestaltQuery& query = sysinfo::gestalt);
    static bool isRunningLeopard(const GestaltQuery& query = sysinfo::gestalt);
    static bool isRunningSnowLeopard(const GestaltQuery& query = sysinfo::gestalt);
    static bool isRunningLion(const GestaltQuery& query = sysinfo::gestalt);
    static bool isAtLeastRunningSnowLeopard(const GestaltQuery& query = sysinfo::gestalt);
    static bool isAtLeastRunningLeopard(const GestaltQuery& query = sysinfo::gestalt);
};

} // namespace tavrel

/*
 * Turns the platform's version queries into a three-part version and into range tests on the
 * combined number. The dictionary and the string both go through queryVersion, which decodes the
 * combined number itself or, above a threshold, asks three separate selectors. The named
 * generation tests compare the combined number directly and never ask the separate ones, so they
 * can still answer when the dictionary has fallen back to 10.0.0. No state is kept: each call runs
 * its queries again.
 */
#include "foundation/systeminfo/system_info.h"

namespace tavrel {
namespace {

// Above this combined number (10.3.15) the one-digit fields of the combined form no longer
// suffice, so the separate queries are asked instead.
constexpr std::int32_t kLastCombinedOnlyVersion = 0x103f;

// The member defaults are the fallback answer, so a default-constructed Version means 10.0.0 and
// callers cannot tell a failed query from a real 10.0.0.
struct Version {
    std::int64_t major = 10;
    std::int64_t minor = 0;
    std::int64_t bugFix = 0;
};

std::optional<Version> separateVersion(const GQJSystemInfo::GestaltQuery& query) {
    const auto major = query(sysinfo::GestaltSelector::SystemVersionMajor);
    const auto minor = query(sysinfo::GestaltSelector::SystemVersionMinor);
    const auto bugFix = query(sysinfo::GestaltSelector::SystemVersionBugFix);
    // One missing part discards the other two, so a half-known version such as 10.8.0 is not made
    // up from a failed bug-fix query.
    if (!major || !minor || !bugFix) {
        return std::nullopt;
    }
    return Version{*major, *minor, *bugFix};
}

// Four hexadecimal digits: two for the major number, one each for minor and bug fix.
Version decodeCombined(std::int32_t combined) {
    // Position 0 is the lowest hexadecimal digit. For 0x1039 the digits from position 3 down are
    // 1, 0, 3 and 9, which gives 1 * 10 + 0 = 10, then 3 and 9: version 10.3.9.
    const auto digit = [combined](int position) { return (combined >> (4 * position)) & 0xf; };
    return Version{digit(3) * 10 + digit(2), digit(1), digit(0)};
}

Version queryVersion(const GQJSystemInfo::GestaltQuery& query) {
    const auto combined = query(sysinfo::GestaltSelector::SystemVersion);
    if (!combined) {
        return Version{};
    }
    // 0x103f is still decoded here, while 0x1040 is the first value to take the separate queries;
    // if one of those fails, the result is 10.0.0 rather than the decoded number.
    if (*combined > kLastCombinedOnlyVersion) {
        return separateVersion(query).value_or(Version{});
    }
    return decodeCombined(*combined);
}

} // namespace

pl::Dictionary GQJSystemInfo::systemVersion(const GestaltQuery& query) {
    const Version version = queryVersion(query);
    return pl::Dictionary{
        {"Major", version.major}, {"Minor", version.minor}, {"BugFix", version.bugFix}};
}

std::string GQJSystemInfo::systemVersionString(const GestaltQuery& query) {
    const Version version = queryVersion(query);
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
           std::to_string(version.bugFix);
}

bool GQJSystemInfo::isVersionBetween(std::int32_t low, std::int32_t high,
                                     const GestaltQuery& query) {
    const auto combined = query(sysinfo::GestaltSelector::SystemVersion);
    // The query is tested before it is dereferenced. The upper bound is excluded so that
    // neighbouring ranges can share it: 0x1070 belongs to the range starting there, not to the one
    // ending there.
    return combined && low <= *combined && *combined < high;
}

bool GQJSystemInfo::isVersionAtLeast(std::int32_t version, const GestaltQuery& query) {
    const auto combined = query(sysinfo::GestaltSelector::SystemVersion);
    return combined && *combined >= version;
}

bool GQJSystemInfo::isRunningCheetah(const GestaltQuery& query) {
    return isVersionBetween(0x1000, 0x1010, query);
}

bool GQJSystemInfo::isRunningPuma(const GestaltQuery& query) {
    return isVersionBetween(0x1010, 0x1020, query);
}

bool GQJSystemInfo::isRunningJaguar(const GestaltQuery& query) {
    return isVersionBetween(0x1020, 0x1030, query);
}

bool GQJSystemInfo::isRunningPanther(const GestaltQuery& query) {
    return isVersionBetween(0x1030, 0x1040, query);
}

bool GQJSystemInfo::isRunningTiger(const GestaltQuery& query) {
    return isVersionBetween(0x1040, 0x1050, query);
}

bool GQJSystemInfo::isRunningLeopard(const GestaltQuery& query) {
    return isVersionBetween(0x1050, 0x1060, query);
}

bool GQJSystemInfo::isRunningSnowLeopard(const GestaltQuery& query) {
    return isVersionBetween(0x1060, 0x1070, query);
}

bool GQJSystemInfo::isRunningLion(const GestaltQuery& query) {
    return isVersionBetween(0x1070, 0x1080, query);
}

bool GQJSystemInfo::isAtLeastRunningSnowLeopard(const GestaltQuery& query) {
    return isVersionAtLeast(0x1060, query);
}

bool GQJSystemInfo::isAtLeastRunningLeopard(const GestaltQuery& query) {
    return isVersionAtLeast(0x1050, query);
}

} // namespace tavrel

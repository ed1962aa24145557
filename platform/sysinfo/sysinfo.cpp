/*
 * Answers version queries from an environment variable or built-in defaults, and boot-time and
 * group queries from the running system. The version functions all go through emulatedOsVersion,
 * which reads the environment anew on each call, so nothing is cached and a changed variable shows
 * at the next query. The group functions build on each other: a name is chosen first, then
 * resolved to an id, then looked for among a user's groups. Failures come back as nullopt or
 * false, except that an unusable version text gives the default version.
 */
#include "platform/sysinfo/sysinfo.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace tavrel::sysinfo {

namespace {

std::optional<int> parseNumber(const std::string& text) {
    // Four digits at most keep atoi within int; signs, spaces and empty text are refused, while
    // leading zeros pass ("08" gives 8).
    if (text.empty() || text.size() > 4 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::atoi(text.c_str());
}

std::optional<gid_t> groupIdByName(const std::string& name) {
    struct group entry {};
    struct group* found = nullptr;
    std::vector<char> buffer(16384);
    // A group entry too large for the buffer fails with ERANGE and so counts as not found.
    if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return std::nullopt;
    }
    return found->gr_gid;
}

} // namespace

std::optional<OsVersion> parseOsVersion(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        // Empty pieces are kept, so "10..5" and "10.8." fail later in parseNumber instead of being
        // read as shorter versions.
        parts.push_back(
            text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    if (parts.size() < 2 || parts.size() > 3) {
        return std::nullopt;
    }
    // Zeros replace the struct's defaults, so "10.7" means 10.7.0 and not 10.7.5.
    OsVersion version{0, 0, 0};
    int* fields[] = {&version.major, &version.minor, &version.bugfix};
    for (size_t i = 0; i < parts.size(); ++i) {
        std::optional<int> number = parseNumber(parts[i]);
        if (!number) {
            return std::nullopt;
        }
        *fields[i] = *number;
    }
    return version;
}

OsVersion emulatedOsVersion() {
    if (const char* text = std::getenv("TAVREL_OS_VERSION")) {
        if (std::optional<OsVersion> version = parseOsVersion(text)) {
            return *version;
        }
    }
    return OsVersion{};
}

std::int32_t combinedVersionNumber(const OsVersion& version) {
    int major = std::clamp(version.major, 0, 99);
    // Clamping keeps each digit inside its own four bits: 10.12.3 gives 0x1093, where an unclamped
    // 12 would take the place of a digit.
    return ((major / 10) << 12) | ((major % 10) << 8) | (std::clamp(version.minor, 0, 9) << 4) |
           std::clamp(version.bugfix, 0, 9);
}

std::optional<std::int32_t> gestalt(GestaltSelector selector) {
    OsVersion version = emulatedOsVersion();
    switch (selector) {
    case GestaltSelector::SystemVersion:
        return combinedVersionNumber(version);
    case GestaltSelector::SystemVersionMajor:
        // The single parts are not clamped: for 10.12.3 the minor query gives 12, though the
        // combined number holds 9.
        return version.major;
    case GestaltSelector::SystemVersionMinor:
        return version.minor;
    case GestaltSelector::SystemVersionBugFix:
        return version.bugfix;
    }
    return std::nullopt;
}

std::string emulatedKernelRelease() {
    OsVersion version = emulatedOsVersion();
    return std::to_string(version.minor + 4) + "." + std::to_string(version.bugfix) + ".0";
}

std::optional<std::time_t> bootTime(const char* statPath) {
    FILE* file = std::fopen(statPath, "re");
    if (file == nullptr) {
        return std::nullopt;
    }
    std::optional<std::time_t> result;
    char line[512];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        long long seconds = 0;
        // Lines that do not start with "btime" convert nothing and are passed over.
        if (std::sscanf(line, "btime %lld", &seconds) == 1 && seconds > 0) {
            result = static_cast<std::time_t>(seconds);
            break;
        }
    }
    std::fclose(file);
    return result;
}

std::optional<std::string> adminGroupName() {
    if (const char* chosen = std::getenv("TAVREL_ADMIN_GROUP"); chosen != nullptr && *chosen) {
        if (groupIdByName(chosen)) {
            return std::string(chosen);
        }
    }
    for (const char* name : {"admin", "sudo", "wheel"}) {
        if (groupIdByName(name)) {
            return std::string(name);
        }
    }
    return std::nullopt;
}

std::optional<gid_t> adminGroupId() {
    std::optional<std::string> name = adminGroupName();
    return name ? groupIdByName(*name) : std::nullopt;
}

bool isUserInAdminGroup(uid_t uid) {
    std::optional<gid_t> admin = adminGroupId();
    if (!admin) {
        return false;
    }
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return false;
    }
    int count = 64;
    std::vector<gid_t> groups(count);
    // When the array is too small, getgrouplist returns -1 and puts the needed size in count, so
    // the next round can succeed.
    while (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        // Without growth a retry would repeat the same failure forever; the upper bound limits the
        // allocation.
        if (count <= static_cast<int>(groups.size()) || count > 65536) {
            return false;
        }
        groups.resize(count);
    }
    // Cuts off the unused zero entries, which would otherwise match an administrators' group with
    // id 0.
    groups.resize(count);
    return std::find(groups.begin(), groups.end(), *admin) != groups.end();
}

} // namespace tavrel::sysinfo

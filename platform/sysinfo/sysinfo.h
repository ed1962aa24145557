// Facts about the machine that the suite's code asks the operating system for: the operating
// system version it reports, the boot time, and membership of the administrators' group.
//
// The suite was written for Mac OS X and branches on its version; on Linux we report an emulated
// Mac OS X version (10.8.5 unless TAVREL_OS_VERSION="10.x.y" says otherwise) so that those
// branches take their newest path. The decoding of these answers belongs to the suite's own
// classes; this module only answers the raw queries.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <sys/types.h>

namespace tavrel::sysinfo {

struct OsVersion {
    int major = 10;
    int minor = 8;
    int bugfix = 5;
    bool operator==(const OsVersion&) const = default;
};

// The emulated version: TAVREL_OS_VERSION when it parses as "10.x" or "10.x.y", else 10.8.5.
OsVersion emulatedOsVersion();

// Parses "a.b" or "a.b.c" (digits only); nullopt otherwise.
std::optional<OsVersion> parseOsVersion(const std::string& text);

// The version queries of the platform's Gestalt call. SystemVersion is the combined number with
// one hexadecimal digit per decimal digit (0x1085 for 10.8.5), each of minor and bug fix capped
// at 9, as the platform answers it.
enum class GestaltSelector {
    SystemVersion,
    SystemVersionMajor,
    SystemVersionMinor,
    SystemVersionBugFix
};
std::optional<std::int32_t> gestalt(GestaltSelector selector);
std::int32_t combinedVersionNumber(const OsVersion& version);

// The kernel release string the emulated system reports through uname: "12.5.0" for 10.8.5
// (the kernel's major number is the minor version plus 4).
std::string emulatedKernelRelease();

// Boot time in seconds since the epoch, from the "btime" line of /proc/stat (or of statPath).
std::optional<std::time_t> bootTime(const char* statPath = "/proc/stat");

// The administrators' group: TAVREL_ADMIN_GROUP when it names an existing group, else the first
// existing group of "admin", "sudo" and "wheel".
std::optional<gid_t> adminGroupId();
std::optional<std::string> adminGroupName();

// True when the user exists and the administrators' group is among its groups (primary group
// included); false on any failure.
bool isUserInAdminGroup(uid_t uid);

} // namespace tavrel::sysinfo

// What the install helper Fitwell and the update daemon that starts it both name: where the
// helper lives, its status file, the receipt of the installed package, and the test hooks.
// Paths are the suite's, resolved under the root prefix by whoever uses them.
// Threads: constants only.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrel::fitwell {

inline constexpr std::string_view kFitwellProgram =
    "/Library/Tavrel Anti-Virus/TavrelAutoUpdate.app/Contents/Resources/Fitwell";

// {pid, status} as two native u32; the status is kRunning while the helper works, its exit
// status after. The helper holds a write lock on the whole file while it runs. It lies in the
// update road's folder that only root may write (paths::kUpdateRunDir).
inline constexpr std::string_view kStatusFile = "/var/run/com.tavrel/dzr/fitwell.pid";
inline constexpr std::uint32_t kRunning = 0x7fffffff;
inline constexpr std::size_t kStatusFileSize = 8;

// The Info.plist of the last package installed; its CFBundleVersion is the installed version.
inline constexpr std::string_view kReceipt = "/Library/Tavrel Anti-Virus/Receipts/TavrelAV.plist";
inline constexpr std::string_view kBundleVersionKey = "CFBundleVersion";

// What a package holds: the installed tree and the package's own description.
inline constexpr std::string_view kPayloadFolder = "Contents/Payload";
inline constexpr std::string_view kPackageInfo = "Contents/Info.plist";

// The product folder, the only place a payload may write to, as a path relative to the payload.
inline constexpr std::string_view kProductFolder = "/Library/Tavrel Anti-Virus";
// The engine's container: renamed into place last, it is the installation's commit point.
inline constexpr std::string_view kContainer = "VDB/orvex.vdb";
inline constexpr std::string_view kDataFileFolder = "JDF";

// Test hooks, honoured only from a regular file owned by root and writable by nobody else:
//   pause <stage>   waits at that stage while the line is there ("<hooks>.paused" names it)
//   exit <status>   ends at the start with that status, having written nothing
// Stages, in order: start, staged (every file but the container in place), committed
// (container in place), finished (receipt written, old data files removed).
inline constexpr std::string_view kTestHooks = "/Library/Tavrel Anti-Virus/.fitwell-hooks";

} // namespace tavrel::fitwell

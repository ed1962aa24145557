// The installation step's check of a downloaded update before the install helper runs it as
// root: the package folder's signed "manifest.dat" must verify against the installation's trust
// anchors ("tv_rootca.crt") and revocation lists ("tv.crl"), list the installer package's
// Info.plist, and match the folder: every listed file present, a regular file of the listed size
// and digest, and every file of the installer package listed, with no link or device in it.
// Not for: finding the package (the update run hands the cache folder in).
#pragma once

#include <string_view>

namespace tavrel {

inline constexpr std::string_view kManifestName = "manifest.dat";
inline constexpr std::string_view kTrustAnchorName = "tv_rootca.crt";
inline constexpr std::string_view kRevocationListName = "tv.crl";
// The installer package inside the package folder, and the entry whose listing proves that the
// manifest covers it.
inline constexpr std::string_view kInstallerPackage = "Contents/Packages/TavrelAV.mpkg";
inline constexpr std::string_view kSpecialEntry =
    "Contents/Packages/TavrelAV.mpkg/Contents/Info.plist";

// 1 when the package in packageFolder is verified, 0 otherwise (whatever the cause).
int gw_verify_package(const char* packageFolder, const char* installFolder);

} // namespace tavrel

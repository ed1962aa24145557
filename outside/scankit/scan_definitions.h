// Where scan definitions live: "<identifier>.plist" files in the system folder
// ("/Library/Application Support/Tavrel Anti-Virus/Scans/") or in a user's folder
// ("<home>/Library/Application Support/Tavrel Anti-Virus/Scans/", home from the password
// database), both under the root prefix.
//
// A user's folder is outside input to root readers (the scan server, scheduled scans): files
// are read through a folder walked without following links, must be regular files of at most
// kLargestScanDefinition bytes, and identifiers must be safe path components.
//
// Threads: free functions, any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace scankit {

inline constexpr std::string_view kScanDefinitionExtension = ".plist";
inline constexpr std::size_t kLargestScanDefinition = 1024 * 1024;

// A user's home folder from the password database (not under the root prefix); none when the
// user is unknown or has no absolute home.
std::optional<std::string> homeFolderOf(uid_t uid);
// The system folder, resolved under the root prefix.
std::string systemScanFolder();
// The user's folder, resolved under the root prefix; none when the user has no home.
std::optional<std::string> userScanFolder(uid_t uid);
// Whether an identifier can name a definition file: a safe path component not starting with
// ".".
bool isValidScanIdentifier(const std::string& identifier);
// The identifiers of the regular definition files in a folder, sorted; none for a folder that
// is missing or reached through a link.
std::vector<std::string> scanIdentifiersInFolder(const std::string& folder);

} // namespace scankit

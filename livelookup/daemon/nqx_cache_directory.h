// The lookup daemon's cache folder: "/Library/Caches/com.tavrel.nqxd" under the root prefix when
// the daemon runs as root, else "com.tavrel.nqxd" in the user's cache folder ($XDG_CACHE_HOME
// when it is an absolute path, else $HOME/.cache); and the command line's delete of it.
//
// The folder is made 0700 and used only when it is a folder of the daemon's user, not a link, so
// that nobody can point the disk cache elsewhere. The delete follows no link.
//
// For: the daemon's set-up and its --cache-path and --delete-cache options.
// Threads: any (the main thread in the daemon).
#pragma once

#include <cstdio>
#include <string>

namespace tavrel {

inline constexpr const char* kNqxLocalCacheDirectory = "/Library/Caches/com.tavrel.nqxd";
inline constexpr const char* kNqxCacheFolderName = "com.tavrel.nqxd";

// The cache folder's path for this process's user; "" when a plain user has no home.
std::string nqxCacheDirectoryPath();

// getNQXCacheDirectory: the cache folder, made when missing; when it cannot be made or is not a
// folder of ours, *failed is set (when given) and the working directory is returned.
std::string getNQXCacheDirectory(bool* failed);

// --delete-cache: removes the cache folder with everything in it, printing to `out` what it does;
// the exit status (0 deleted or not found, 1 failed).
int deleteNQXCacheDirectory(std::FILE* out);

} // namespace tavrel

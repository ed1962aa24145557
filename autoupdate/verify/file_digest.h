// The files of an update package on disk, as the manifest lists them: each listed file must be a
// regular file reached without following a link and without leaving the package folder, of the
// listed size and digest (SHA-256 or SHA-1 by the digest's length); and every file below the
// installer package must be listed.
// Not for: reading the manifest (verification_tool.h).
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace tavrel::VerificationTool {

enum class FileCheck {
    Matches,
    Missing,  // nothing at the path, or it cannot be opened
    Mismatch, // a link, a folder or device, another size or another digest
};

FileCheck checkListedFile(const std::string& folder, const std::string& path, std::uint32_t size,
                          const std::string& digest);

// Lower-case hexadecimal SHA-256 (64 digits) or SHA-1 (40) of an open file, read to its end;
// "" when reading fails or the length names neither.
std::string fileDigest(int fd, std::size_t hexDigits);

// True when subfolder (relative, "/" separators) of folder is a real folder, reached through
// real folders, holding only folders and regular files, each of them in listed (paths relative
// to folder).
bool holdsOnlyListedFiles(const std::string& folder, const std::string& subfolder,
                          const std::set<std::string>& listed);

} // namespace tavrel::VerificationTool

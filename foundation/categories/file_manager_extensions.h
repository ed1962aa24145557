// NSFileManagerExtensions: creating a folder tree with given attributes, and replacing a file by
// a copy of another so that readers never see a torn file.
//
// For: callers that report a failure with a message, a path and a code.
// Not for: folders of the suite's own layout (see platform/paths ensureDirectory), nor copying
// folders, links or special files.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace tavrel::NSFileManagerExtensions {

inline constexpr std::string_view kErrorDomain = "NSFileManager+Extensions";

// What went wrong: the message, the path it concerns, and a code (an errno value here).
struct FileError {
    std::string domain;
    long code = 0;
    std::string message;
    std::string path;
};

FileError errorWithMessage(std::string message, std::string path, long code);

// Attributes to give a new folder; an attribute left empty is what mkdir gives.
struct FileAttributes {
    std::optional<mode_t> permissions; // exactly these bits, whatever the umask
    std::optional<uid_t> owner;
    std::optional<gid_t> group;
};

// Creates the folder and every missing parent, each new one with the attributes. An existing
// folder is success and keeps its attributes. On failure *error (when given) says why.
bool createDeepDirectoryAtPath(const std::string& path, const FileAttributes& attributes,
                               FileError* error = nullptr);

// Reads the whole source file, writes it atomically over the destination, then gives the
// destination the source's owner, group, permission bits and access and modification times.
// True only when all three steps succeed; the destination may already be replaced when the last
// one fails (a non-root caller cannot give away a file). On failure *error says why.
bool copyAndOverwriteItemAtPath(const std::string& source, const std::string& destination,
                                FileError* error = nullptr);

} // namespace tavrel::NSFileManagerExtensions

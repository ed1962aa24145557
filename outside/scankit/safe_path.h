// Walking absolute paths one component at a time without following links, so that code acting
// for someone else (root moving a user's infected file, reading a user's scan definition) acts
// on the folder it checked and not on one a user swapped in by a symbolic link.
//
// For: the kit's file manager, scan definitions and scan logs. Not for: paths the caller means
// to follow links in (scan scopes named by the user).
//
// Threads: free functions, any thread.
#pragma once

#include "platform/posix/unique_fd.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>

namespace scankit::safe_path {

enum class Missing { Fail, Create };

// Opens the folder at an absolute path as an O_PATH descriptor, walking from "/" with
// O_NOFOLLOW|O_DIRECTORY at every component. "." and ".." components are refused. With
// Missing::Create, missing components are made with createMode (as the calling identity).
// An invalid descriptor on failure, with errno set.
tavrel::UniqueFd openDirectory(const std::string& path, Missing missing = Missing::Fail,
                               mode_t createMode = 0755);

// Decides whether a walk may enter a folder (an O_PATH descriptor and its status); the first
// call is for "/".
using FolderCheck = std::function<bool(int folder, const struct stat& status)>;

// Opens whatever the absolute path names as an O_PATH descriptor, walking from "/" without
// following a link at any component, the last included. Each folder is entered only when
// `mayEnter` (when given) accepts it, else EACCES. An invalid descriptor on failure, with errno
// set (ELOOP for a link).
tavrel::UniqueFd openWithoutLinks(const std::string& path, const FolderCheck& mayEnter);

// The parent folder and last component of an absolute path; none when the path is relative,
// "/" or its last component is not a safe name.
std::optional<std::pair<std::string, std::string>> splitParent(const std::string& path);

// Whether two descriptors (or a descriptor and a stat) name the same file.
bool sameFile(const struct stat& a, const struct stat& b);
bool sameFile(int descriptor, const struct stat& known);

// Reads a whole regular file in a folder: opened without following a link and without blocking
// (a FIFO or device cannot hang the reader), at most maxSize bytes. None when missing, not
// regular, too large or unreadable; errno tells which.
std::optional<std::string> readRegularFileAt(int folder, const std::string& name,
                                             std::size_t maxSize);

// Replaces the file `name` in the open folder atomically: a fresh temporary file in the same
// folder (never following a link), written, synced, then renamed over the name. False with errno
// set on failure; the temporary file is removed then.
bool writeFileAtomicallyAt(int folder, const std::string& name, std::string_view bytes,
                           mode_t mode);

} // namespace scankit::safe_path

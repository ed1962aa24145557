// The scan definitions the scheduler reads at each reload: every "*.plist" file of the system
// scan folder, then of the scan folder of every local account, with what each says about its
// schedule.
//
// A user's folder is that user's to write, and the scheduler runs as root: in a user's folder
// the owner of a scan is that folder's user whatever its file says, and files are used only when
// they are regular files (not links, not FIFOs or devices) owned by that user or by root, of at
// most scankit::kLargestScanDefinition bytes, read through the folder walked without following
// links. Local accounts are the password database's users with a uid of at least UID_MIN
// ("/etc/login.defs", 1000 when it says nothing); their folders are under the root prefix.
//
// For: the scheduler's reload. Not for: loading a scan to run it (the scan kit).
//
// Threads: free functions; getpwent is used, so one caller at a time (the main thread).
#pragma once

#include "platform/plist/value.h"

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavrel::scheduler {

// A scan folder and whose it is.
struct ScanFolder {
    std::string path;                // resolved
    std::optional<uid_t> folderUser; // none for the system folder
};

// A definition file that reads as a dictionary and passed the folder's checks.
struct ScanDefinitionFile {
    std::string path;
    std::optional<uid_t> folderUser;
    pl::Dictionary definition;
};

// The system folder, then one folder per local account in the password database's order.
std::vector<ScanFolder> scanFolderPaths();

// The usable definition files of those folders, in folder order and then in the order the
// folder lists them. Files that fail a check are skipped; `skipped` (when given) hears why.
std::vector<ScanDefinitionFile> scanDefinitionFiles(
    const std::vector<ScanFolder>& folders,
    const std::function<void(const std::string& path, const std::string& why)>& skipped = {});

// The lowest uid of local accounts.
uid_t firstLocalAccountUid();

} // namespace tavrel::scheduler

// QDMFileManager: file operations the scan server and the executors do for threats and scans:
// existence as the calling identity, the infected-files folder, and moving or removing infected
// files.
//
// Infected files usually sit in folders their owners control, and the caller is often root. So
// every operation walks the path one component at a time without following links
// (safe_path.h), acts on the checked folder descriptors (unlinkat, renameat2), and checks again
// just before acting that the path still leads to the folders it checked. The infected-files
// folder must be a real folder owned by the acting identity (root: owned by root, mode 0700).
// A move across file systems copies content, mode, owner and times, then unlinks the original.
//
// Threads: any thread; the manager keeps no state.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace scankit {

class QDMFileManager {
  public:
    static QDMFileManager& defaultManager();

    // Whether something (a link too) is at the path, as the calling identity can see it.
    bool fileExistsAtPath(const std::string& path) const;
    // Makes the infected-files folder (and missing parents) as the acting identity; false when
    // it cannot be made, is a link or not a folder, or belongs to someone else.
    bool ensureTransferFolderExists(const std::string& folder) const;
    // Removes a file (never a folder); false when it cannot, or the path changed underneath.
    bool removeFileAtPath(const std::string& path) const;
    // Moves a regular file into the folder (made by ensureTransferFolderExists) keeping its
    // mode, owner and times; a name already taken there gets " 1", " 2", ... appended. The new
    // path, or none on failure (nothing moved then).
    std::optional<std::string>
    movePreservingPermissionsToFolderNewPath(const std::string& path,
                                             const std::string& folder) const;
    // The last component of the path ("/" for the root).
    std::string displayNameAtPath(const std::string& path) const;
    // Kept for callers of the interface; nothing to prepare on this platform.
    void beginFilesystemAccess() const {}
    void endFilesystemAccess() const {}

    // Tests: runs after the paths were checked and before acting on them, so a test can swap a
    // folder for a link in that window. Empty to clear.
    static void setCheckedHookForTesting(std::function<void()> hook);
};

} // namespace scankit

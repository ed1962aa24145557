// QDMFileManager: file operations the scan server does for threats and scans: checks made as the
// calling user, the infected-files folder, and moving or removing infected files.
//
// Declared only: the behaviour comes with the scan server; nothing here is built yet, and no
// source file defines these members.
#pragma once

#include <optional>
#include <string>

namespace scankit {

class QDMFileManager {
  public:
    static QDMFileManager& defaultManager();

    // Whether the file exists, as seen by the calling user.
    bool fileExistsAtPath(const std::string& path) const;
    // Makes sure the infected-files folder exists; false when it cannot.
    bool ensureTransferFolderExists(const std::string& folder) const;
    bool removeFileAtPath(const std::string& path) const;
    // Moves the file into the folder keeping its permissions; the new path, or none on failure.
    std::optional<std::string>
    movePreservingPermissionsToFolderNewPath(const std::string& path,
                                             const std::string& folder) const;
    std::string displayNameAtPath(const std::string& path) const;
    void beginFilesystemAccess() const;
    void endFilesystemAccess() const;
};

} // namespace scankit

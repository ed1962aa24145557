/*
 * Decides whether a downloaded package folder may be installed. It opens the signed manifest,
 * checks the listed files one by one against the folder, then checks the installer package for
 * anything the manifest does not list. The paths gathered in the first pass feed that last check,
 * so the order matters. A failure, thrown or returned, ends as 0.
 */
#include "autoupdate/verify/gw_verify_package.h"

#include "autoupdate/verify/file_digest.h"
#include "autoupdate/verify/verification_tool.h"

#include <set>
#include <string>

namespace tavrel {

int gw_verify_package(const char* packageFolder, const char* installFolder) {
    if (packageFolder == nullptr || installFolder == nullptr) {
        return 0;
    }
    const std::string package = std::string(packageFolder) + "/";
    const std::string install = std::string(installFolder) + "/";
    try {
        VerificationTool::verify manifest;
        manifest.open(package + std::string(kManifestName), install + std::string(kTrustAnchorName),
                      install + std::string(kRevocationListName));
        bool specialEntrySeen = false;
        std::set<std::string> listed;
        for (auto file = manifest.files_begin(); file != manifest.files_end(); ++file) {
            // Whole paths are compared, so "X/" followed by the special path does not count.
            specialEntrySeen = specialEntrySeen || file->path == kSpecialEntry;
            if (file->verify_file(package) != 0) {
                return 0;
            }
            listed.insert(file->path);
        }
        if (!specialEntrySeen) {
            return 0;
        }
        return VerificationTool::holdsOnlyListedFiles(package, std::string(kInstallerPackage),
                                                      listed)
                   ? 1
                   : 0;
    } catch (...) {
        return 0;
    }
}

} // namespace tavrel

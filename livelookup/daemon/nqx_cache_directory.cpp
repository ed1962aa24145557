/*
 * Finds, prepares and deletes the lookup cache folder. The path depends on the effective user: a
 * fixed place for root, otherwise one below the user's cache or home folder. Preparing creates the
 * folder and accepts it only as a real directory of this user with owner-only access, else it
 * falls back to the working directory. Deleting uses the same computed path and so doesn't touch
 * that fallback.
 */
#include "livelookup/daemon/nqx_cache_directory.h"

#include "platform/paths/paths.h"
#include "platform/posix/unique_fd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tavrel {
namespace {

constexpr mode_t kCacheDirectoryMode = 0700;

// Whether `path` is, without following a link, a folder owned by this process's user; it is then
// given kCacheDirectoryMode.
bool isOurFolder(const std::string& path) {
    // Opened once, so that the owner check and the mode change apply to the same folder even if
    // the path is replaced in between. A link as the last component makes the open fail.
    const UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!folder || ::fstat(folder.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::geteuid()) {
        return false;
    }
    // The mask includes the set-id and sticky bits, so a folder with mode 02700 is reset to 0700
    // as well.
    return (status.st_mode & 07777) == kCacheDirectoryMode ||
           ::fchmod(folder.get(), kCacheDirectoryMode) == 0;
}

std::string workingDirectory() {
    // The overload with an error code doesn't throw, for instance when the working directory has
    // been deleted.
    std::error_code error;
    const std::filesystem::path current = std::filesystem::current_path(error);
    return error ? std::string("/") : current.string();
}

} // namespace

std::string nqxCacheDirectoryPath() {
    if (::geteuid() == 0) {
        return paths::resolve(kNqxLocalCacheDirectory);
    }
    const char* cacheHome = std::getenv("XDG_CACHE_HOME");
    // Relative values are ignored, here and for HOME, since they would depend on the working
    // directory. Without a usable value the path is empty, which callers must check.
    if (cacheHome != nullptr && cacheHome[0] == '/') {
        return std::string(cacheHome) + "/" + kNqxCacheFolderName;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        return {};
    }
    return std::string(home) + "/.cache/" + kNqxCacheFolderName;
}

std::string getNQXCacheDirectory(bool* failed) {
    const std::string path = nqxCacheDirectoryPath();
    bool usable = false;
    if (!path.empty()) {
        std::error_code ignored;
        // A failure here can be ignored: without the parent the `mkdir` below fails too.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
        // EEXIST also covers a file or a link at that path, so an existing entry still has to pass
        // `isOurFolder`.
        if (::mkdir(path.c_str(), kCacheDirectoryMode) != 0 && errno != EEXIST) {
            usable = false;
        } else {
            usable = isOurFolder(path);
        }
    }
    if (usable) {
        return path;
    }
    // Only ever set to true, so the caller has to initialise it to false.
    if (failed != nullptr) {
        *failed = true;
    }
    return workingDirectory();
}

int deleteNQXCacheDirectory(std::FILE* out) {
    const std::string path = nqxCacheDirectoryPath();
    struct stat status {};
    // `lstat` doesn't follow a link, so a link at the path counts as not found. Having nothing to
    // delete is a success, exit status 0.
    if (path.empty() || ::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        std::fprintf(out, "\nCache path not found\n");
        return 0;
    }
    std::fprintf(out, "\nAttempting to delete the cache file found at\n\t%s\n", path.c_str());
    std::error_code error;
    // remove_all removes links, never what they lead to.
    std::filesystem::remove_all(path, error);
    if (error) {
        std::fprintf(out, "\nFailed: %s\n", error.message().c_str());
        return 1;
    }
    std::fprintf(out, "\nSucceeded\n");
    return 0;
}

} // namespace tavrel

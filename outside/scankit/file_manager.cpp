/*
 * Removes and moves files through folder descriptors it holds open, and makes the folder that
 * moved files go to. Removing and moving share one order: split the path, open the folders, run
 * the test hook, confirm that each path still leads to its open folder, and only then act relative
 * to the descriptors. A move is a rename where possible and a copy followed by an unlink when the
 * two folders lie on different file systems. The test hook is the only state shared between
 * threads, and a mutex guards it.
 */
#include "outside/scankit/file_manager.h"

#include "outside/scankit/safe_path.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace scankit {

namespace {

constexpr mode_t kRootTransferFolderMode = 0700;
// Names tried in the infected-files folder before giving up.
constexpr int kMostNameVariants = 1000;

std::mutex hookMutex;
std::function<void()> checkedHook;

void runCheckedHook() {
    std::function<void()> hook;
    {
        // The hook is copied under the lock and called after it is released, so a hook that calls
        // the setter does not deadlock on this non-recursive mutex.
        std::lock_guard lock(hookMutex);
        hook = checkedHook;
    }
    if (hook) {
        hook();
    }
}

// The folder a path leads to now is still the one held open.
bool stillLeadsTo(const std::string& path, int held) {
    // The path is walked afresh and the result compared with the held folder; a path that can no
    // longer be opened counts as changed.
    const tavrel::UniqueFd again = safe_path::openDirectory(path);
    struct stat info {};
    return again && ::fstat(again.get(), &info) == 0 && safe_path::sameFile(held, info);
}

// The infected-files folder, opened and checked: a folder (never a link) owned by the acting
// identity.
tavrel::UniqueFd openTransferFolder(const std::string& folder) {
    tavrel::UniqueFd opened = safe_path::openDirectory(folder);
    struct stat info {};
    // The checks read the open descriptor, not the path, so the folder checked is the one used
    // later. An empty descriptor means refusal.
    if (!opened || ::fstat(opened.get(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid()) {
        return {};
    }
    return opened;
}

// For "a.bin" the names run "a.bin", "a.bin 1", "a.bin 2"; the number follows the extension.
std::string variantName(const std::string& name, int variant) {
    return variant == 0 ? name : name + " " + std::to_string(variant);
}

bool copyContent(int from, int to) {
    for (;;) {
        // With a null offset sendfile advances the source's own file position, so each round goes
        // on where the last one stopped, by at most 1 MiB. A result of 0 is the end of the file.
        const ssize_t sent = ::sendfile(to, from, nullptr, 1 << 20);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (sent == 0) {
            return true;
        }
    }
}

// Across file systems: copy into the folder under a fresh name, keep mode, owner and times,
// then unlink the original if it is still the file that was copied. The new name, or none.
std::optional<std::string> copyThenUnlink(int sourceFolder, const std::string& name,
                                          const struct stat& checked, int targetFolder) {
    tavrel::UniqueFd source(::openat(sourceFolder, name.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat info {};
    // The name is opened a second time here, so the file must prove to be the one the caller
    // checked before anything is copied.
    if (!source || ::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        !safe_path::sameFile(info, checked)) {
        return std::nullopt;
    }
    for (int variant = 0; variant < kMostNameVariants; ++variant) {
        const std::string candidate = variantName(name, variant);
        // O_EXCL tests and claims the name in one step, so an existing file is not overwritten.
        // Mode 0600 keeps the content private until the owner and mode are set.
        tavrel::UniqueFd target(::openat(targetFolder, candidate.c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                         0600));
        if (!target) {
            if (errno == EEXIST) {
                continue;
            }
            return std::nullopt;
        }
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
        struct stat still {};
        // The order matters, and the first failure ends the chain. The owner comes before the mode
        // because chown can clear the set-user-ID bits, the times come after the writing that
        // would change them, and fsync comes before the original is unlinked.
        const bool copied =
            copyContent(source.get(), target.get()) &&
            ::fchown(target.get(), info.st_uid, info.st_gid) == 0 &&
            ::fchmod(target.get(), info.st_mode & 07777) == 0 &&
            ::futimens(target.get(), times) == 0 && ::fsync(target.get()) == 0 &&
            ::fstatat(sourceFolder, name.c_str(), &still, AT_SYMLINK_NOFOLLOW) == 0 &&
            safe_path::sameFile(still, checked) && ::unlinkat(sourceFolder, name.c_str(), 0) == 0;
        // Unlinking the original is the last link of the chain, so after any failure the original
        // has not been removed by this function and only the copy has to go.
        if (!copied) {
            ::unlinkat(targetFolder, candidate.c_str(), 0);
            return std::nullopt;
        }
        return candidate;
    }
    return std::nullopt;
}

} // namespace

QDMFileManager& QDMFileManager::defaultManager() {
    static QDMFileManager manager;
    return manager;
}

void QDMFileManager::setCheckedHookForTesting(std::function<void()> hook) {
    std::lock_guard lock(hookMutex);
    checkedHook = std::move(hook);
}

bool QDMFileManager::fileExistsAtPath(const std::string& path) const {
    struct stat info {};
    return !path.empty() && ::fstatat(AT_FDCWD, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

bool QDMFileManager::ensureTransferFolderExists(const std::string& folder) const {
    const auto parts = safe_path::splitParent(folder);
    if (!parts) {
        return false;
    }
    const tavrel::UniqueFd parent =
        safe_path::openDirectory(parts->first, safe_path::Missing::Create, 0755);
    if (!parent) {
        return false;
    }
    // A folder left from an earlier call is fine. EEXIST may also mean a link or a file, which the
    // open below refuses.
    if (::mkdirat(parent.get(), parts->second.c_str(), kRootTransferFolderMode) != 0 &&
        errno != EEXIST) {
        return false;
    }
    tavrel::UniqueFd opened(::openat(parent.get(), parts->second.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!opened || ::fstat(opened.get(), &info) != 0 || info.st_uid != ::geteuid()) {
        return false;
    }
    // Root keeps infected files where no one else can reach them.
    return ::geteuid() != 0 || ::fchmod(opened.get(), kRootTransferFolderMode) == 0;
}

bool QDMFileManager::removeFileAtPath(const std::string& path) const {
    const auto parts = safe_path::splitParent(path);
    if (!parts) {
        return false;
    }
    const tavrel::UniqueFd parent = safe_path::openDirectory(parts->first);
    if (!parent) {
        return false;
    }
    runCheckedHook();
    // With flags 0 unlinkat refuses a folder, which keeps this to files.
    return stillLeadsTo(parts->first, parent.get()) &&
           ::unlinkat(parent.get(), parts->second.c_str(), 0) == 0;
}

std::optional<std::string>
QDMFileManager::movePreservingPermissionsToFolderNewPath(const std::string& path,
                                                         const std::string& folder) const {
    const auto parts = safe_path::splitParent(path);
    if (!parts) {
        return std::nullopt;
    }
    const tavrel::UniqueFd sourceFolder = safe_path::openDirectory(parts->first);
    const tavrel::UniqueFd targetFolder = openTransferFolder(folder);
    struct stat checked {};
    if (!sourceFolder || !targetFolder ||
        ::fstatat(sourceFolder.get(), parts->second.c_str(), &checked, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(checked.st_mode)) {
        return std::nullopt;
    }
    runCheckedHook();
    if (!stillLeadsTo(parts->first, sourceFolder.get()) ||
        !stillLeadsTo(folder, targetFolder.get())) {
        return std::nullopt;
    }
    const std::string& name = parts->second;
    std::string folderPath = folder;
    while (folderPath.size() > 1 && folderPath.back() == '/') {
        folderPath.pop_back();
    }
    // The folder "/q/" was trimmed to "/q" and gives "/q/a"; the root keeps its slash and needs no
    // separator, or the result would be "//a".
    const std::string separator = folderPath == "/" ? "" : "/";
    for (int variant = 0; variant < kMostNameVariants; ++variant) {
        const std::string candidate = variantName(name, variant);
        // RENAME_NOREPLACE makes the kernel refuse a taken name, with no gap between test and
        // move. A rename keeps the same inode, and with it the mode, owner and times.
        if (::renameat2(sourceFolder.get(), name.c_str(), targetFolder.get(), candidate.c_str(),
                        RENAME_NOREPLACE) == 0) {
            return folderPath + separator + candidate;
        }
        if (errno == EEXIST) {
            continue;
        }
        if (errno != EXDEV) {
            return std::nullopt;
        }
        // The copy looks for a free name itself, so the returned path uses its answer and not the
        // candidate of this loop.
        const auto copied = copyThenUnlink(sourceFolder.get(), name, checked, targetFolder.get());
        if (!copied) {
            return std::nullopt;
        }
        return folderPath + separator + *copied;
    }
    return std::nullopt;
}

std::string QDMFileManager::displayNameAtPath(const std::string& path) const {
    std::string trimmed = path;
    // "/a/b/" gives "b" and "///" gives "/"; a text without any slash comes back as it is.
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    const std::size_t slash = trimmed.rfind('/');
    if (trimmed == "/" || slash == std::string::npos) {
        return trimmed;
    }
    return trimmed.substr(slash + 1);
}

} // namespace scankit

/*
 * Finds a mount by path and id in the mount table, unmounts it, and tidies up its folder if that
 * lies in the mounts folder. unmountVolume ties the other functions together: it trims the path,
 * looks up the topmost mount and only then unmounts. The table is read afresh on each call.
 */
#include "outside/helpers/looseway/share_mounts.h"

#include "platform/paths/paths.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::sharemounts {

std::optional<std::string> mountsFolder() {
    const std::string folder = paths::resolve(paths::kShareMountsDir);
    if (paths::ensureDirectory(folder, 0, 0, 0700) == paths::CreateResult::Failed) {
        return std::nullopt;
    }
    struct stat status {};
    // A folder that already existed may have another owner or mode, so it is checked again. lstat
    // makes a link fail the directory test, and 0750 fails because 0750 & 077 is 050.
    if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != 0 ||
        (status.st_mode & 077) != 0) {
        return std::nullopt;
    }
    return folder;
}

bool isMountPoint(std::string_view folder, std::string_view path) {
    // The size test comes before the index, which keeps path[folder.size()] in range. For "/a/b",
    // "/a/b/x" goes on to the component check while "/a/bcd" stops at the missing slash.
    if (!path.starts_with(folder) || path.size() <= folder.size() + 1 ||
        path[folder.size()] != '/') {
        return false;
    }
    return paths::isSafeComponent(path.substr(folder.size() + 1));
}

std::optional<kernel::host::MountEntry>
topMountAt(const std::vector<kernel::host::MountEntry>& entries, std::string_view path) {
    // Later mounts stand later in the table, so the search runs backwards and the first match is
    // the one on top.
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        if (entry->mountPoint == path) {
            return *entry;
        }
    }
    return std::nullopt;
}

std::string withoutTrailingSlashes(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) {
        path.remove_suffix(1);
    }
    return std::string(path);
}

bool unmountVolume(std::string_view point, std::uint64_t id) {
    const std::string path = withoutTrailingSlashes(point);
    const std::optional<kernel::host::MountEntry> mount =
        topMountAt(kernel::host::readMountInfo(), path);
    if (!mount || mount->id != id || umount2(path.c_str(), UMOUNT_NOFOLLOW) != 0) {
        return false;
    }
    // Only our own mount points go: a volume mounted elsewhere keeps the folder it was given.
    const std::optional<std::string> folder = mountsFolder();
    // The result is already settled here: a failing rmdir, for instance on a folder that is not
    // empty, still counts as unmounted.
    if (folder && isMountPoint(*folder, path)) {
        rmdir(path.c_str());
    }
    return true;
}

} // namespace tavrel::sharemounts

/*
 * Turns a scope path into a checked open folder plus a last name, then hands on the regular files
 * found from there. A folder is read in two passes, first its files and then its subfolders, which
 * are opened relative to the parent's descriptor and walked by recursion. The device and inode
 * pairs of folders already walked are kept in the walker across calls, so overlapping scope paths
 * do not list a folder again. The visitor steers the walk by its answers and is told of paths that
 * cannot be opened.
 */
#include "outside/scankit/scope_walker.h"

#include "outside/scankit/safe_path.h"
#include "outside/scankit/scan_item.h"
#include "platform/posix/bounded_read.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace scankit {

namespace {

// Deeper folders are not entered: each level holds one descriptor.
constexpr int kDeepestFolder = 256;
constexpr std::size_t kLargestMountTable = 16 * 1024 * 1024;

std::string joined(const std::string& folder, const std::string& name) {
    // Avoids a double slash under the root: "/" and "etc" give "/etc", while "/usr" and "lib" give
    // "/usr/lib".
    return folder == "/" ? "/" + name : folder + "/" + name;
}

} // namespace

ScopeWalker::ScopeWalker(ScopePathLinks links) : links_(links) {
    const tavrel::BoundedRead table = tavrel::readRegularFile(
        "/proc/self/mounts", kLargestMountTable, tavrel::LinkPolicy::Follow);
    // Without a mount table the set of local devices stays empty, and the walk then keeps to the
    // device of each scope path.
    if (!table) {
        return;
    }
    for (const std::string& point : localMountPointsFromMountTable(std::string_view(
             reinterpret_cast<const char*>(table.bytes.data()), table.bytes.size()))) {
        struct stat info {};
        if (::stat(point.c_str(), &info) == 0) {
            localDevices_.insert(info.st_dev);
        }
    }
}

// The device is checked before the folder is marked as visited, so a folder refused here is not
// recorded as walked.
bool ScopeWalker::mayEnter(dev_t parentDevice, const struct stat& info) {
    if (info.st_dev != parentDevice && !localDevices_.contains(info.st_dev)) {
        return false;
    }
    // The insertion tests and marks in one step: it reports false when the pair was already there.
    return visited_.insert({info.st_dev, info.st_ino}).second;
}

std::optional<ScopeWalker::ScopeEntry> ScopeWalker::entryWithoutLinks(const std::string& path,
                                                                      const Visitor& visitor) {
    ScopeEntry entry;
    // A path of slashes alone has no last name to split off, so the root is opened as its own
    // folder under the name "."; "///" is reported as "/".
    if (path.find_first_not_of('/') == std::string::npos && !path.empty()) {
        entry.folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        entry.name = ".";
        entry.path = "/";
    } else if (const auto parts = safe_path::splitParent(path)) {
        entry.folder = safe_path::openDirectory(parts->first);
        entry.name = parts->second;
        entry.path = joined(parts->first, parts->second);
    } else {
        // No system call has failed on this branch, so the error is set by hand for the report
        // below, which the still empty folder triggers.
        errno = EINVAL;
    }
    if (!entry.folder ||
        ::fstatat(entry.folder.get(), entry.name.c_str(), &entry.info, AT_SYMLINK_NOFOLLOW) != 0) {
        visitor.unreadable(path, errno);
        return std::nullopt;
    }
    if (S_ISLNK(entry.info.st_mode)) {
        visitor.unreadable(path, ELOOP);
        return std::nullopt;
    }
    return entry;
}

void ScopeWalker::walk(const std::string& scopePath, const Visitor& visitor) {
    // The skip question is put twice: here for the path as given, before anything is opened, and
    // later for the resolved one, so a rule on the real location also holds for a scope named
    // through a link.
    if (visitor.skip && visitor.skip(scopePath)) {
        return;
    }
    std::optional<ScopeEntry> entry;
    if (links_ == ScopePathLinks::Follow) {
        char resolved[PATH_MAX];
        if (::realpath(scopePath.c_str(), resolved) == nullptr) {
            visitor.unreadable(scopePath, errno);
            return;
        }
        // The resolved path should hold no links, so it goes through the same strict opening; a
        // link put into it since then is refused.
        entry = entryWithoutLinks(resolved, visitor);
    } else {
        entry = entryWithoutLinks(scopePath, visitor);
    }
    if (!entry || (visitor.skip && visitor.skip(entry->path))) {
        return;
    }
    if (S_ISREG(entry->info.st_mode)) {
        if (visitor.keepGoing()) {
            visitor.file(entry->folder.get(), entry->name, entry->path);
        }
        return;
    }
    if (!S_ISDIR(entry->info.st_mode)) {
        return;
    }
    // The entry may have been replaced since its type was read, so the flags insist again on a
    // folder that is not a link.
    const int folder = ::openat(entry->folder.get(), entry->name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (folder < 0 || ::fstat(folder, &info) != 0) {
        visitor.unreadable(entry->path, errno);
        if (folder >= 0) {
            ::close(folder);
        }
        return;
    }
    // The scope folder is checked for repetition but not for its device: naming a path on a
    // network file system is enough to enter it.
    if (!visited_.insert({info.st_dev, info.st_ino}).second) {
        ::close(folder);
        return;
    }
    walkFolder(folder, entry->path, info.st_dev, 0, visitor);
}

// Takes ownership of `folder`.
void ScopeWalker::walkFolder(int folder, const std::string& path, dev_t device, int depth,
                             const Visitor& visitor) {
    // On success the listing owns the descriptor, which stays usable for the calls below until
    // closedir closes both.
    DIR* listing = ::fdopendir(folder);
    if (listing == nullptr) {
        visitor.unreadable(path, errno);
        ::close(folder);
        return;
    }
    std::vector<std::string> folders;
    while (visitor.keepGoing()) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        unsigned char type = entry->d_type;
        // Some file systems leave the type out of the listing; it is then read from the entry
        // itself. Whatever is neither file nor folder becomes DT_LNK, which both branches below
        // ignore.
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            type = S_ISREG(info.st_mode) ? DT_REG : S_ISDIR(info.st_mode) ? DT_DIR : DT_LNK;
        }
        if (visitor.skip && visitor.skip(joined(path, name))) {
            continue;
        }
        if (type == DT_REG) {
            visitor.file(folder, name, joined(path, name));
        } else if (type == DT_DIR) {
            folders.push_back(name);
        }
    }
    // Folders after files: one listing is open at a time per level.
    for (const std::string& name : folders) {
        if (!visitor.keepGoing()) {
            break;
        }
        const std::string childPath = joined(path, name);
        const int child =
            ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            // These three errors mean the name has become a link, is no longer a folder or has
            // vanished since the listing, so they are not reported.
            if (errno != ELOOP && errno != ENOTDIR && errno != ENOENT) {
                visitor.unreadable(childPath, errno);
            }
            continue;
        }
        struct stat info {};
        // The scope folder has depth 0, so the deepest one walked has depth 255. mayEnter comes
        // last because it marks the folder as visited.
        if (depth + 1 >= kDeepestFolder || ::fstat(child, &info) != 0 || !mayEnter(device, info)) {
            ::close(child);
            continue;
        }
        walkFolder(child, childPath, info.st_dev, depth + 1, visitor);
    }
    ::closedir(listing);
}

} // namespace scankit

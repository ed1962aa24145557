/*
 * Turns the suite's absolute paths into paths on the machine and makes the folders they name. The
 * prefix is read from the environment at each call, so a changed TAVREL_ROOT counts from the next
 * call on. ensureDirectory wants a path already resolved, while ensureRootOnlyDirectory resolves
 * its argument itself and would add the prefix twice to a resolved one. Both create folders
 * through makeOne.
 */
#include "platform/paths/paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::paths {

std::string rootPrefix() {
    const char* root = std::getenv("TAVREL_ROOT");
    if (root == nullptr) {
        return {};
    }
    std::string prefix(root);
    // "/tmp/t1//" becomes "/tmp/t1" and "/" becomes "", so appending a path that starts with '/'
    // does not double the slash.
    while (!prefix.empty() && prefix.back() == '/') {
        prefix.pop_back();
    }
    return prefix;
}

bool runsAsRootOfPrefix() {
    if (::geteuid() == 0) {
        return true;
    }
    const std::string root = rootPrefix();
    struct stat status {};
    // An empty prefix is ruled out first: on the real root nothing but effective uid 0 qualifies.
    return !root.empty() && ::stat(root.c_str(), &status) == 0 && status.st_uid == ::geteuid();
}

std::string resolve(std::string_view absolutePath) {
    std::string prefix = rootPrefix();
    // Nothing is put between the two parts, so absolutePath has to bring its own leading '/'.
    prefix.append(absolutePath);
    return prefix;
}

bool isSafeComponent(std::string_view name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") {
        return false;
    }
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string joinChecked(std::string_view folder, std::string_view name) {
    if (!isSafeComponent(name)) {
        return {};
    }
    std::string joined(folder);
    if (joined.empty() || joined.back() != '/') {
        joined.push_back('/');
    }
    joined.append(name);
    return joined;
}

namespace {

// Tries mkdir before looking, so a folder that another process makes meanwhile counts as present,
// as does a link to a folder. *created is written only when mkdir succeeds; callers start it at
// false.
bool makeOne(const std::string& path, mode_t mode, bool* created, std::string* errorText) {
    if (mkdir(path.c_str(), mode) == 0) {
        *created = true;
        return true;
    }
    struct stat info {};
    if (errno == EEXIST && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return true;
    }
    if (errorText != nullptr) {
        *errorText = "cannot create " + path + ": " + std::strerror(errno);
    }
    return false;
}

} // namespace

CreateResult ensureDirectory(const std::string& resolvedPath, uid_t owner, gid_t group, mode_t mode,
                             std::string* errorText) {
    if (resolvedPath.empty() || resolvedPath.front() != '/') {
        if (errorText != nullptr) {
            *errorText = "not an absolute path: " + resolvedPath;
        }
        return CreateResult::Failed;
    }
    bool created = false;
    // Starts at 1 to pass over the leading slash: "/a/b/notify" gives "/a", then "/a/b". Parents
    // that exist keep their mode.
    for (size_t slash = resolvedPath.find('/', 1); slash != std::string::npos;
         slash = resolvedPath.find('/', slash + 1)) {
        bool parentCreated = false;
        if (!makeOne(resolvedPath.substr(0, slash), 0755, &parentCreated, errorText)) {
            return CreateResult::Failed;
        }
    }
    if (!makeOne(resolvedPath, mode, &created, errorText)) {
        return CreateResult::Failed;
    }
    // mkdir applies the umask; the folder's mode is part of its contract (e.g. a sticky 1777).
    if (chmod(resolvedPath.c_str(), mode) != 0 ||
        (geteuid() == 0 && chown(resolvedPath.c_str(), owner, group) != 0)) {
        if (errorText != nullptr) {
            *errorText =
                "cannot set owner or mode of " + resolvedPath + ": " + std::strerror(errno);
        }
        return CreateResult::Failed;
    }
    return created ? CreateResult::Created : CreateResult::Existed;
}

std::string ensureRootOnlyDirectory(std::string_view absolutePath, std::string* errorText) {
    const std::string folder = resolve(absolutePath);
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        if (errorText != nullptr) {
            *errorText = "not a folder below the root: " + folder;
        }
        return {};
    }
    struct stat info {};
    // lstat, so that a link fails the S_ISDIR test below, wherever it points.
    if (lstat(folder.c_str(), &info) != 0) {
        // Made by this process with mkdir alone, so that it is its own, whoever raced for it.
        bool created = false;
        // ensureDirectory sets owner and mode even on a folder it finds, so it gets the parent
        // alone; the last component goes through makeOne, which leaves an existing folder as it
        // is.
        const std::string parent = folder.substr(0, slash);
        if (errno != ENOENT ||
            ensureDirectory(parent, 0, 0, 0755, errorText) == CreateResult::Failed ||
            !makeOne(folder, 0755, &created, errorText) || lstat(folder.c_str(), &info) != 0) {
            if (errorText != nullptr && errorText->empty()) {
                *errorText = "cannot create " + folder + ": " + std::strerror(errno);
            }
            return {};
        }
    }
    // Checked for a folder just made too, because makeOne also accepts one that appeared in
    // between. Of mode 0777 the mask leaves 022, which is refused; of 0755 it leaves 0.
    if (!S_ISDIR(info.st_mode) || (info.st_uid != 0 && info.st_uid != geteuid()) ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        if (errorText != nullptr) {
            *errorText = "the folder " + folder + " is not a folder only root may write";
        }
        return {};
    }
    return folder;
}

} // namespace tavrel::paths

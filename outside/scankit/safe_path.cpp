/*
 * Opens absolute paths from "/" one component at a time, and reads or replaces single files inside
 * a folder that is already open. Both path openers are thin fronts to one walk, which holds a
 * descriptor of the folder reached so far and resolves each next name against it, so a folder
 * renamed or swapped behind the walk cannot redirect it. The file functions take such a folder
 * descriptor and a plain name. Failures of opening, reading and writing leave their reason in
 * errno.
 */
#include "outside/scankit/safe_path.h"

#include "platform/paths/paths.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace scankit::safe_path {

namespace {

// Directory demands a folder at the end of the path, while Any also accepts a plain file there.
enum class Last { Directory, Any };

// The walk of openDirectory and openWithoutLinks: every component but the last is a folder.
tavrel::UniqueFd walk(const std::string& path, Missing missing, mode_t createMode, Last last,
                      const FolderCheck& mayEnter) {
    if (path.empty() || path.front() != '/') {
        errno = EINVAL;
        return {};
    }
    tavrel::UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::size_t at = 0;
    while (current && at < path.size()) {
        // The check sees each folder just before a name is looked up in it. For "/a/b" it sees "/"
        // and a but not b; for "/a/b/" the trailing slash gives one more turn, in which it sees b
        // as well.
        if (mayEnter) {
            struct stat status {};
            if (::fstat(current.get(), &status) != 0) {
                return {};
            }
            if (!S_ISDIR(status.st_mode) || !mayEnter(current.get(), status)) {
                errno = S_ISDIR(status.st_mode) ? EACCES : ENOTDIR;
                return {};
            }
        }
        const std::size_t start = path.find_first_not_of('/', at);
        if (start == std::string::npos) {
            break;
        }
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string name = path.substr(start, end - start);
        at = end;
        if (!tavrel::paths::isSafeComponent(name)) {
            errno = EINVAL;
            return {};
        }
        // Trailing slashes do not count as a further component: in "/a/b//" b is still the last
        // one.
        const bool final = path.find_first_not_of('/', end) == std::string::npos;
        const int flags =
            O_PATH | O_NOFOLLOW | O_CLOEXEC | (final && last == Last::Any ? 0 : O_DIRECTORY);
        int next = ::openat(current.get(), name.c_str(), flags);
        if (next < 0 && errno == ENOENT && missing == Missing::Create) {
            // EEXIST is accepted because another process may have made the folder since the failed
            // open. The second open uses the same flags, so whatever is there now must still be a
            // folder.
            if (::mkdirat(current.get(), name.c_str(), createMode) != 0 && errno != EEXIST) {
                return {};
            }
            next = ::openat(current.get(), name.c_str(), flags);
        }
        if (next < 0) {
            // A link in the path answers ENOTDIR with O_PATH|O_NOFOLLOW|O_DIRECTORY; say so.
            struct stat info {};
            if (::fstatat(current.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(info.st_mode)) {
                errno = ELOOP;
            }
            return {};
        }
        current.reset(next);
    }
    return current;
}

} // namespace

tavrel::UniqueFd openDirectory(const std::string& path, Missing missing, mode_t createMode) {
    return walk(path, missing, createMode, Last::Directory, {});
}

tavrel::UniqueFd openWithoutLinks(const std::string& path, const FolderCheck& mayEnter) {
    return walk(path, Missing::Fail, 0, Last::Any, mayEnter);
}

std::optional<std::pair<std::string, std::string>> splitParent(const std::string& path) {
    if (path.empty() || path.front() != '/') {
        return std::nullopt;
    }
    // "/a/b//" is cut to "/a/b" and gives "/a" and "b"; "/b" gives "/" and "b". The search for a
    // slash cannot fail, as the path starts with one.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    const std::size_t slash = trimmed.rfind('/');
    std::string name = trimmed.substr(slash + 1);
    if (!tavrel::paths::isSafeComponent(name)) {
        return std::nullopt;
    }
    std::string parent = slash == 0 ? "/" : trimmed.substr(0, slash);
    return std::make_pair(std::move(parent), std::move(name));
}

// Inode numbers are unique only within one file system, so the device must match too.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A descriptor whose status cannot be read counts as a different file.
bool sameFile(int descriptor, const struct stat& known) {
    struct stat info {};
    return ::fstat(descriptor, &info) == 0 && sameFile(info, known);
}

std::optional<std::string> readRegularFileAt(int folder, const std::string& name,
                                             std::size_t maxSize) {
    tavrel::UniqueFd file(
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return std::nullopt;
    }
    // The type is checked on the open descriptor, so it holds for the very file that is read
    // below, even if the name is replaced meanwhile.
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL; // not a regular file
        return std::nullopt;
    }
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (count == 0) {
            return bytes;
        }
        // The limit is kept on the bytes actually read and not on the size in the status, so a
        // file that grows during the read is still cut off. With a maxSize of 20000, reads of
        // 16384 and 3616 bytes pass, and one more byte gives EFBIG.
        if (bytes.size() + static_cast<std::size_t>(count) > maxSize) {
            errno = EFBIG;
            return std::nullopt;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

bool writeFileAtomicallyAt(int folder, const std::string& name, std::string_view bytes,
                           mode_t mode) {
    // O_PATH descriptors cannot be written through: make the temporary file by name in the
    // folder, with a random suffix and O_EXCL so nothing already there is reused.
    std::string temporary;
    tavrel::UniqueFd file;
    for (int attempt = 0; attempt < 100 && !file; ++attempt) {
        temporary = "." + name + "." + std::to_string(::getpid()) + "." +
                    std::to_string(static_cast<unsigned>(::random()));
        file.reset(::openat(folder, temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        // Only a name already taken is worth another try with a new suffix; other errors would
        // come back each time.
        if (!file && errno != EEXIST) {
            return false;
        }
    }
    if (!file) {
        return false;
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(file.get(), bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        written += static_cast<std::size_t>(count);
    }
    // The order matters. fchmod sets the exact mode, since the one given at creation is reduced by
    // the umask (0664 under 022 becomes 0644). The data is synced and the file closed before the
    // rename, so an error from either leaves the old file under the name.
    const bool complete = written == bytes.size() && ::fchmod(file.get(), mode) == 0 &&
                          ::fsync(file.get()) == 0 && file.close() == 0 &&
                          ::renameat(folder, temporary.c_str(), folder, name.c_str()) == 0;
    if (!complete) {
        // unlinkat may overwrite errno, and the caller needs the error of the step that failed.
        const int error = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        errno = error;
    }
    return complete;
}

} // namespace scankit::safe_path

/*
 * Creates folder trees with chosen attributes and replaces a file by a copy of another. Both
 * public operations stop at the first failing step and report it through fail or failWithErrno,
 * which fill the caller's FileError. Steps already done are not rolled back, so folders created
 * before a failure remain.
 */
#include "foundation/categories/file_manager_extensions.h"

#include "platform/plist/atomic_file.h"
#include "platform/posix/unique_fd.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tavrel::NSFileManagerExtensions {
namespace {

using tavrel::UniqueFd;

// Returns false in every case, so a caller can report and leave in one statement; a null error
// drops the details.
bool fail(FileError* error, const std::string& message, const std::string& path, long code) {
    if (error != nullptr) {
        *error = errorWithMessage(message, path, code);
    }
    return false;
}

bool failWithErrno(FileError* error, const std::string& what, const std::string& path) {
    // Saved first, because building the message may itself change errno.
    const int code = errno;
    return fail(error, what + ": " + std::strerror(code), path, code);
}

// Appends until end of file. On failure, bytes keeps what was read so far and errno tells the
// reason.
bool readAll(int fd, std::vector<std::uint8_t>& bytes) {
    std::uint8_t chunk[64 * 1024];
    for (;;) {
        const ssize_t count = read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return false;
        }
        if (count == 0) {
            return true;
        }
        bytes.insert(bytes.end(), chunk, chunk + count);
    }
}

// Owner first: changing the owner clears set-id bits, which the mode then restores.
bool applyAttributes(int fd, const struct stat& source) {
    const timespec times[2] = {source.st_atim, source.st_mtim};
    return fchown(fd, source.st_uid, source.st_gid) == 0 &&
           fchmod(fd, source.st_mode & 07777) == 0 && futimens(fd, times) == 0;
}

bool createOneDirectory(const std::string& path, const FileAttributes& attributes,
                        FileError* error) {
    // Private until the attributes are in place, so that nobody sees it with other ones.
    const mode_t initial = attributes.permissions ? 0700 : 0777;
    // Creating first and looking only on EEXIST leaves no gap between a check and the mkdir: a
    // folder that another process makes meanwhile counts as success.
    if (mkdir(path.c_str(), initial) != 0) {
        if (errno != EEXIST) {
            return failWithErrno(error, "Cannot create folder", path);
        }
        struct stat existing {};
        // stat follows links, so a link to a folder is accepted as a folder.
        if (stat(path.c_str(), &existing) != 0) {
            return failWithErrno(error, "Cannot examine folder", path);
        }
        if (!S_ISDIR(existing.st_mode)) {
            return fail(error, "Not a folder", path, ENOTDIR);
        }
        return true;
    }
    // An id of -1 tells chown to leave that one unchanged, so owner and group can be given
    // separately.
    if ((attributes.owner || attributes.group) &&
        chown(path.c_str(), attributes.owner.value_or(static_cast<uid_t>(-1)),
              attributes.group.value_or(static_cast<gid_t>(-1))) != 0) {
        return failWithErrno(error, "Cannot set the folder's owner", path);
    }
    // mkdir's mode is reduced by the umask; chmod's is not, so the folder gets exactly the
    // requested bits.
    if (attributes.permissions && chmod(path.c_str(), *attributes.permissions) != 0) {
        return failWithErrno(error, "Cannot set the folder's permissions", path);
    }
    return true;
}

} // namespace

FileError errorWithMessage(std::string message, std::string path, long code) {
    return FileError{std::string(kErrorDomain), code, std::move(message), std::move(path)};
}

bool createDeepDirectoryAtPath(const std::string& path, const FileAttributes& attributes,
                               FileError* error) {
    if (path.empty()) {
        return fail(error, "Cannot create folder: empty path", path, ENOENT);
    }
    // Every prefix that ends before a '/', then the whole path; repeated slashes are harmless.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        // In "/a//b" the slash at 2 creates "/a", and the one at 3 is skipped because it would
        // name the same folder again. The search starts at 1, so the root itself is not attempted.
        if (path[slash - 1] == '/') {
            continue;
        }
        if (!createOneDirectory(path.substr(0, slash), attributes, error)) {
            return false;
        }
    }
    // With a trailing slash, as in "a/b/", the loop has already created "a/b".
    return path.back() == '/' || createOneDirectory(path, attributes, error);
}

bool copyAndOverwriteItemAtPath(const std::string& source, const std::string& destination,
                                FileError* error) {
    const UniqueFd input(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat sourceStatus {};
    // Taken from the open descriptor, so the type check and the attributes belong to the very file
    // that is read. Taken before reading, so the access time is the one from before this copy.
    if (!input || fstat(input.get(), &sourceStatus) != 0) {
        return failWithErrno(error, "Cannot open the file to copy", source);
    }
    if (!S_ISREG(sourceStatus.st_mode)) {
        return fail(error, "Not a regular file", source, EINVAL);
    }
    std::vector<std::uint8_t> bytes;
    if (!readAll(input.get(), bytes)) {
        return failWithErrno(error, "Cannot read the file to copy", source);
    }

    // Only the plain permission bits go in here; set-id and sticky bits follow in applyAttributes,
    // once the owner is right.
    const pl::WriteResult written =
        pl::writeFileAtomically(destination, bytes, sourceStatus.st_mode & 0777);
    // The write result is reported by its text, so EIO serves as a general code.
    if (!written) {
        return fail(error, "Cannot write the copy: " + written.error, destination, EIO);
    }

    // By descriptor and without following links, so that the attributes land on the file just
    // renamed into place and nowhere else.
    const UniqueFd output(open(destination.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!output || !applyAttributes(output.get(), sourceStatus)) {
        return failWithErrno(error, "Cannot give the copy the original's attributes", destination);
    }
    return true;
}

} // namespace tavrel::NSFileManagerExtensions

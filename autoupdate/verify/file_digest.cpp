/*
 * Checks files on disk against a list of paths, sizes and digests, and checks a folder tree for
 * entries outside that list. Both checks open the package folder once and reach everything else
 * relative to that descriptor, so a link in the path makes them fail instead of leading elsewhere.
 * The single-file check goes from type and size to the digest, and the tree check recurses folder
 * by folder. Any error on the way counts as a failed check, never as a match.
 */
#include "autoupdate/verify/file_digest.h"

#include "autoupdate/verify/verification_tool_crypto.h"
#include "platform/posix/unique_fd.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace tavrel::VerificationTool {
namespace {

using VerificationToolCrypto::MdCtxPtr;

// Large reads keep the digest at the speed of the disk cache, not of the system calls.
constexpr std::size_t kReadBytes = std::size_t{256} << 10;

// Opens path below the folder descriptor without following any link and without leaving it.
int openBeneath(int folder, const std::string& path, int flags) {
    // Starts zeroed because openat2 rejects a mode without a create flag.
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
    // O_NOFOLLOW covers only the last part of a path; these flags cover every part, and also
    // refuse absolute paths and a ".." that climbs out of the folder.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how));
}

// Lists one folder completely, then descends. relative is the folder's path as the list spells it,
// so "pkg" and an entry "a" are looked up as "pkg/a". The descriptor must be freshly opened,
// because the duplicate shares its read position.
bool walk(int folder, const std::string& relative, const std::set<std::string>& listed) {
    // closedir closes the descriptor it was given, while folder belongs to the caller and is still
    // needed below for fstatat and the subfolders.
    UniqueFd handle(::dup(folder));
    if (handle.get() < 0) {
        return false;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(handle.get()), ::closedir);
    if (!entries) {
        return false;
    }
    // The directory stream owns the descriptor from here on; without the release it would be
    // closed twice.
    handle.release();
    std::vector<std::string> subfolders;
    // readdir returns null both at the end and on an error, and only errno tells them apart after
    // the loop.
    errno = 0;
    while (const dirent* entry = ::readdir(entries.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat status {};
        if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return false;
        }
        const std::string path = relative + "/" + name;
        if (S_ISDIR(status.st_mode)) {
            subfolders.push_back(name);
        } else if (!S_ISREG(status.st_mode) || listed.count(path) == 0) {
            return false; // a link, device, pipe or socket, or a file nobody signed for
        }
    }
    if (errno != 0) {
        return false;
    }
    for (const std::string& name : subfolders) {
        // Opened anew by name, so a folder replaced by a link since the listing is refused. Each
        // level keeps its descriptors open until its subfolders are done.
        UniqueFd child(openBeneath(folder, name, O_RDONLY | O_DIRECTORY));
        if (child.get() < 0 || !walk(child.get(), relative + "/" + name, listed)) {
            return false;
        }
    }
    return true;
}

} // namespace

// Reads from the current position, so the descriptor has to stand at the start of the file.
std::string fileDigest(int fd, std::size_t hexDigits) {
    const EVP_MD* algorithm =
        hexDigits == 64 ? EVP_sha256() : (hexDigits == 40 ? EVP_sha1() : nullptr);
    MdCtxPtr context(EVP_MD_CTX_new());
    if (algorithm == nullptr || !context ||
        EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1) {
        return "";
    }
    std::vector<unsigned char> buffer(kReadBytes);
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        // A signal interrupted the read before any data arrived; nothing is lost by trying again.
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return "";
        }
        if (count == 0) {
            break;
        }
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count)) != 1) {
            return "";
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        return "";
    }
    return VerificationToolCrypto::hex(
        std::string_view(reinterpret_cast<const char*>(digest), length));
}

FileCheck checkListedFile(const std::string& folder, const std::string& path, std::uint32_t size,
                          const std::string& digest) {
    const UniqueFd base(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (base.get() < 0) {
        return FileCheck::Missing;
    }
    // Non-blocking, so that a pipe put in a file's place cannot hold the update worker.
    const UniqueFd file(openBeneath(base.get(), path, O_RDONLY | O_NONBLOCK));
    if (file.get() < 0) {
        // ENOTDIR means a file stands where the path needs a folder, so nothing can be at the
        // path. Other failures, such as a link on the way (ELOOP), count as a mismatch.
        return errno == ENOENT || errno == ENOTDIR ? FileCheck::Missing : FileCheck::Mismatch;
    }
    struct stat status {};
    // Compared before the digest, so a file of the wrong size is never read. The comparison is 64
    // bits wide: a file of 4294967306 bytes does not pass for one of 10.
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) != size) {
        return FileCheck::Mismatch;
    }
    const std::string actual = fileDigest(file.get(), digest.size());
    // A listed digest of another length, even an empty one, makes fileDigest return "", and the
    // first test keeps "" from matching "".
    return !actual.empty() && actual == digest ? FileCheck::Matches : FileCheck::Mismatch;
}

bool holdsOnlyListedFiles(const std::string& folder, const std::string& subfolder,
                          const std::set<std::string>& listed) {
    const UniqueFd base(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (base.get() < 0) {
        return false;
    }
    const UniqueFd start(openBeneath(base.get(), subfolder, O_RDONLY | O_DIRECTORY));
    // subfolder also starts the paths looked up in listed. A listed file that is absent goes
    // unnoticed here; checkListedFile reports it.
    return start.get() >= 0 && walk(start.get(), subfolder, listed);
}

} // namespace tavrel::VerificationTool

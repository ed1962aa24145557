/*
 * Works in two passes: scanFolderPaths names the folders, then scanDefinitionFiles lists each one
 * and hands the matching names to readDefinition. A folder's folderUser travels from the first
 * pass into each result, and its presence decides whether the owner check applies. Type, owner and
 * size are checked on the descriptor that is then read, so a file swapped under the same name in
 * between can't slip past. A folder or file that can't be used is passed over and the rest still
 * load.
 */
#include "scanserver/scheduler/scan_definition_files.h"

#include "outside/scankit/safe_path.h"
#include "outside/scankit/scan_definitions.h"
#include "platform/plist/codec.h"
#include "platform/posix/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::scheduler {
namespace {

constexpr uid_t kDefaultFirstLocalAccountUid = 1000;

// Reads one definition through the open folder; none with *why when it may not be used.
std::optional<pl::Dictionary> readDefinition(int folder, const std::string& name,
                                             std::optional<uid_t> folderUser, std::string* why) {
    // Without following a link, and without waiting on a FIFO or device put in its place.
    const UniqueFd file(
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file) {
        *why = errno == ELOOP ? "a link" : std::strerror(errno);
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        *why = "not a regular file";
        return std::nullopt;
    }
    // The system folder has no folderUser, so ownership isn't checked there. In the folder of uid
    // 1000, files of uid 1000 and of root pass, while one of uid 1001 is refused.
    if (folderUser && info.st_uid != *folderUser && info.st_uid != 0) {
        *why = "owned by another user";
        return std::nullopt;
    }
    // Tested before the buffer is allocated, so a file's size can't make it larger than the limit.
    if (info.st_size < 0 ||
        static_cast<std::uint64_t>(info.st_size) > scankit::kLargestScanDefinition) {
        *why = "too large";
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t filled = 0;
    // A read may return less than asked, so filled marks where the next one continues. Bytes added
    // to the file after fstat are not read, as the loop stops at the size taken then.
    while (filled < bytes.size()) {
        const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    // Cuts the zero bytes left over when reading ended early: if 40 bytes were expected and 10
    // arrived, the decoder sees 10.
    bytes.resize(filled);
    pl::DecodeResult decoded = pl::decode(std::string_view(bytes));
    if (!decoded || !decoded.value->isDictionary()) {
        *why = "not a dictionary";
        return std::nullopt;
    }
    return std::move(*decoded.value->ifDictionary());
}

} // namespace

uid_t firstLocalAccountUid() {
    std::ifstream defaults("/etc/login.defs");
    std::string line;
    while (std::getline(defaults, line)) {
        std::istringstream fields(line);
        std::string key;
        long value = -1;
        // The first positive value wins. "UID_MIN 500" gives 500, while "#UID_MIN 500" doesn't
        // match because its first word is "#UID_MIN".
        if (fields >> key && key == "UID_MIN" && fields >> value && value > 0) {
            return static_cast<uid_t>(value);
        }
    }
    return kDefaultFirstLocalAccountUid;
}

std::vector<ScanFolder> scanFolderPaths() {
    std::vector<ScanFolder> folders{{scankit::systemScanFolder(), std::nullopt}};
    const uid_t first = firstLocalAccountUid();
    // Accounts may share a uid; the set lets each uid in once, so no definition is loaded twice on
    // that account, and the vector keeps the database's order.
    std::set<uid_t> seen;
    std::vector<uid_t> users;
    ::setpwent();
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    while (::getpwent_r(&entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        if (found->pw_uid >= first && seen.insert(found->pw_uid).second) {
            users.push_back(found->pw_uid);
        }
    }
    ::endpwent();
    // Folders are looked up only after endpwent, so nothing userScanFolder does can disturb the
    // walk through the accounts. An account for which it gives no folder is left out.
    for (const uid_t user : users) {
        if (auto folder = scankit::userScanFolder(user)) {
            folders.push_back({std::move(*folder), user});
        }
    }
    return folders;
}

std::vector<ScanDefinitionFile>
scanDefinitionFiles(const std::vector<ScanFolder>& folders,
                    const std::function<void(const std::string&, const std::string&)>& skipped) {
    std::vector<ScanDefinitionFile> files;
    for (const ScanFolder& folder : folders) {
        const UniqueFd path = scankit::safe_path::openDirectory(folder.path);
        if (!path) {
            continue; // missing, or reached through a link
        }
        const int listing = ::openat(path.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* directory = listing < 0 ? nullptr : ::fdopendir(listing);
        if (directory == nullptr) {
            // fdopendir takes over the descriptor only when it succeeds; after a failure it must
            // be closed here. On success closedir closes it.
            if (listing >= 0) {
                ::close(listing);
            }
            continue;
        }
        while (const dirent* entry = ::readdir(directory)) {
            const std::string name = entry->d_name;
            // The extension exactly as written: "X.PLIST" is not a definition.
            if (name.size() <= scankit::kScanDefinitionExtension.size() ||
                !name.ends_with(scankit::kScanDefinitionExtension)) {
                // A name that is nothing but the extension ends up here too, because the size test
                // is "<=".
                continue;
            }
            std::string why;
            // Opened relative to the folder being listed, not through filePath, so a folder
            // replaced at that path meanwhile makes no difference.
            auto definition = readDefinition(::dirfd(directory), name, folder.folderUser, &why);
            const std::string filePath = folder.path + "/" + name;
            if (!definition) {
                if (skipped) {
                    skipped(filePath, why);
                }
                continue;
            }
            files.push_back({filePath, folder.folderUser, std::move(*definition)});
        }
        ::closedir(directory);
    }
    return files;
}

} // namespace tavrel::scheduler

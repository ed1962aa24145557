/*
 * Finds, lists, saves and removes scan definitions, one file per scan, named by the scan's
 * identifier plus an extension. There is a system folder and one folder in each user's home; a
 * scan's group and owner decide which one it is saved to. Loading tries the system folder, then
 * the user's, then the built-in default. Files are reached through an open folder descriptor
 * instead of a full path, and the identifier is checked before it becomes a file name. Loading
 * raises exceptions, while saving and removing return false.
 */
#include "outside/scankit/scan_definitions.h"

#include "outside/scankit/safe_path.h"
#include "outside/scankit/scan.h"
#include "outside/scankit/scan_archive.h"
#include "outside/scankit/scan_keys.h"
#include "platform/ipc/exception.h"
#include "platform/paths/paths.h"
#include "platform/plist/codec.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

namespace scankit {

namespace {

constexpr std::string_view kUserScanFolder = "/Library/Application Support/Tavrel Anti-Virus/Scans";
constexpr std::string_view kDefaultScanName = "Scan This Mac";
constexpr std::string_view kContextualScanName = "Contextual Scan";

// Being noreturn, this lets scanWithIdentifierForUID end without a return statement.
[[noreturn]] void cannotLoad(const std::string& identifier, const std::string& reason) {
    throw ns::Exception(NSInvalidUnarchiveOperationException,
                        "scan " + identifier + " cannot be loaded: " + reason);
}

} // namespace

// An unknown uid makes getpwuid_r return 0 with a null result, so both are tested. A record too
// big for the buffer, or a home that is not an absolute path, also counts as no home. The strings
// in the entry point into the local buffer, so the folder is copied out before returning.
std::optional<std::string> homeFolderOf(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

namespace {

// The scan of a definition file in a folder; none when there is no such file. Raises for files
// that are there but cannot be used.
std::shared_ptr<QDMScan> readDefinition(const std::string& folder, const std::string& identifier) {
    const tavrel::UniqueFd directory = safe_path::openDirectory(folder);
    if (!directory) {
        // Only a missing folder counts as "not here" and lets the caller try the next place. Other
        // errors raise, so an unreadable folder is not mistaken for an absent scan.
        if (errno == ENOENT) {
            return nullptr;
        }
        cannotLoad(identifier, "folder " + folder + ": " + std::strerror(errno));
    }
    const std::string fileName = identifier + std::string(kScanDefinitionExtension);
    const auto bytes =
        safe_path::readRegularFileAt(directory.get(), fileName, kLargestScanDefinition);
    if (!bytes) {
        // The same split applies to the file: absent gives null, while a link, a special file or
        // an oversized one stops the whole lookup.
        if (errno == ENOENT) {
            return nullptr;
        }
        cannotLoad(identifier, errno == ELOOP    ? "definition is a link"
                               : errno == EINVAL ? "definition is not a regular file"
                               : errno == EFBIG  ? "definition is too large"
                                                 : std::strerror(errno));
    }
    const pl::DecodeResult decoded = pl::decode(std::string_view(*bytes));
    if (!decoded || !decoded.value->isDictionary()) {
        cannotLoad(identifier, "definition is not a dictionary");
    }
    auto scan = QDMScan::scan();
    scan->initWithCoder(*decoded.value->ifDictionary());
    // The file name and the stored identifier must agree, because saveScan and removeScanFromDisk
    // build the file name from the stored one. A copy under a new name would otherwise be saved
    // back over the original.
    if (scan->identifier() != identifier) {
        cannotLoad(identifier, "definition holds another identifier");
    }
    return scan;
}

// Any group other than system, the default group included, goes by the owner's uid. The result is
// empty when that owner has no usable home.
std::optional<std::string> folderForScan(const QDMScan& scan) {
    if (scan.group() == QDMScanGroupSystem) {
        return systemScanFolder();
    }
    return userScanFolder(scan.ownerUID());
}

} // namespace

std::string systemScanFolder() {
    return tavrel::paths::resolve(tavrel::paths::kScansDir);
}

std::optional<std::string> userScanFolder(uid_t uid) {
    const auto home = homeFolderOf(uid);
    if (!home) {
        return std::nullopt;
    }
    std::string folder = *home;
    // Trailing slashes go first, so "/Users/x//" becomes "/Users/x". The loop leaves a lone "/",
    // which is then swapped for an empty text because the appended folder already starts with a
    // slash.
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return tavrel::paths::resolve((folder == "/" ? "" : folder) + std::string(kUserScanFolder));
}

// The length counts the extension too, since the whole file name must fit in 255 bytes. Names with
// a leading dot are refused.
bool isValidScanIdentifier(const std::string& identifier) {
    return tavrel::paths::isSafeComponent(identifier) && identifier.front() != '.' &&
           identifier.size() + kScanDefinitionExtension.size() <= 255;
}

// A folder that is missing or cannot be opened gives an empty list, not an error. Contents are not
// read, so a listed identifier may still fail to load.
std::vector<std::string> scanIdentifiersInFolder(const std::string& folder) {
    std::vector<std::string> identifiers;
    const tavrel::UniqueFd path = safe_path::openDirectory(folder);
    if (!path) {
        return identifiers;
    }
    // fdopendir takes over the descriptor it is given, and closedir closes it. A second descriptor
    // is opened for that, because the first belongs to its UniqueFd and would otherwise be closed
    // twice.
    const int listing = ::openat(path.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* directory = listing < 0 ? nullptr : ::fdopendir(listing);
    if (directory == nullptr) {
        // When fdopendir fails it has not taken the descriptor, so it must be closed here.
        if (listing >= 0) {
            ::close(listing);
        }
        return identifiers;
    }
    while (const dirent* entry = ::readdir(directory)) {
        // Copied because the next readdir call may overwrite the entry.
        const std::string name = entry->d_name;
        // A file named by the extension alone is skipped as well, since its identifier would be
        // empty.
        if (name.size() <= kScanDefinitionExtension.size() ||
            !name.ends_with(kScanDefinitionExtension)) {
            continue;
        }
        const std::string identifier =
            name.substr(0, name.size() - kScanDefinitionExtension.size());
        struct stat info {};
        // The entry itself is examined without following links, so a link to a definition is not
        // listed; readDefinition refuses links too.
        if (isValidScanIdentifier(identifier) &&
            ::fstatat(::dirfd(directory), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode)) {
            identifiers.push_back(identifier);
        }
    }
    ::closedir(directory);
    // readdir promises no order; sorting keeps the list stable between calls.
    std::sort(identifiers.begin(), identifiers.end());
    return identifiers;
}

std::string QDMScan::defaultScanName() {
    return std::string(kDefaultScanName);
}

std::string QDMScan::defaultScanIdentifier() {
    return std::string(kDefaultScanName);
}

// Built in memory and not written to disk. Its identifier is the same text as its name, so
// changing the name constant also changes the identifier that lookups compare with.
std::shared_ptr<QDMScan> QDMScan::defaultScan() {
    auto scan = QDMScan::scan();
    scan->setIdentifier(defaultScanIdentifier());
    scan->setName(defaultScanName());
    scan->setGroup(QDMScanGroupDefault);
    scan->setOwnerUID(0);
    scan->scope().setAllLocalVolumes(true);
    return scan;
}

// Sets no identifier here; the scan belongs to the calling process's user and is marked transient.
std::shared_ptr<QDMScan> QDMScan::rightClickScan() {
    auto scan = QDMScan::scan();
    scan->setName(std::string(kContextualScanName));
    scan->setGroup(QDMScanGroupUser);
    scan->setOwnerUID(::getuid());
    scan->scope().setTransient(true);
    return scan;
}

std::shared_ptr<QDMScan> QDMScan::scanWithIdentifier(const std::string& identifier) {
    return scanWithIdentifierForUID(identifier, ::getuid());
}

// The order decides which scan wins: a user's definition cannot replace a system one with the same
// identifier, but either replaces the built-in default. A definition that exists but is unusable
// raises at once, without trying later places. A uid without a home skips the middle step.
std::shared_ptr<QDMScan> QDMScan::scanWithIdentifierForUID(const std::string& identifier,
                                                           uid_t uid) {
    if (!isValidScanIdentifier(identifier)) {
        throw ns::Exception(ns::NSInvalidArgumentException,
                            "invalid scan identifier: " + identifier);
    }
    if (auto scan = readDefinition(systemScanFolder(), identifier)) {
        return scan;
    }
    if (const auto folder = userScanFolder(uid)) {
        if (auto scan = readDefinition(*folder, identifier)) {
            return scan;
        }
    }
    if (identifier == defaultScanIdentifier()) {
        return defaultScan();
    }
    cannotLoad(identifier, "no such scan");
}

std::vector<std::string> QDMScan::systemScanIdentifiers() {
    return scanIdentifiersInFolder(systemScanFolder());
}

std::vector<std::string> QDMScan::userScanIdentifiers() {
    const auto folder = userScanFolder(::getuid());
    return folder ? scanIdentifiersInFolder(*folder) : std::vector<std::string>{};
}

// Follows the lookup order, listing an identifier found in both folders once. System A, C and user
// B, C give A, C, B, so the joined list is not sorted as a whole. The built-in default appears
// only if it has a file.
std::vector<std::string> QDMScan::allScanIdentifiers() {
    std::vector<std::string> identifiers = systemScanIdentifiers();
    for (std::string& identifier : userScanIdentifiers()) {
        if (std::find(identifiers.begin(), identifiers.end(), identifier) == identifiers.end()) {
            identifiers.push_back(std::move(identifier));
        }
    }
    return identifiers;
}

bool QDMScan::saveScan(std::string* error) const {
    const std::string id = identifier();
    const auto folder = folderForScan(*this);
    // Returns false so that each failure below can leave in one statement; a null error pointer
    // drops the reason.
    auto fail = [error](std::string reason) {
        if (error != nullptr) {
            *error = std::move(reason);
        }
        return false;
    };
    if (!isValidScanIdentifier(id)) {
        return fail("invalid scan identifier");
    }
    if (!folder) {
        return fail("the scan's owner has no home folder");
    }
    // The owner's folder may be changed by the owner while root saves: write through the
    // folder walked without links, never through its path again.
    const tavrel::UniqueFd directory =
        safe_path::openDirectory(*folder, safe_path::Missing::Create, 0755);
    if (!directory) {
        return fail("cannot make " + *folder + ": " + std::strerror(errno));
    }
    pl::Dictionary coder;
    encodeWithCoder(coder);
    const pl::EncodeResult encoded = pl::encode(pl::Value(std::move(coder)), pl::Format::Xml);
    // Encoding finishes before the file is touched, so a scan that cannot be encoded leaves an
    // earlier definition in place. The folder may already have been created by then.
    if (!encoded) {
        return fail(encoded.error);
    }
    if (!safe_path::writeFileAtomicallyAt(
            directory.get(), id + std::string(kScanDefinitionExtension),
            std::string_view(reinterpret_cast<const char*>(encoded.bytes->data()),
                             encoded.bytes->size()),
            0644)) {
        return fail("cannot write the definition: " + std::string(std::strerror(errno)));
    }
    return true;
}

bool QDMScan::removeScanFromDisk() const {
    const std::string id = identifier();
    const auto folder = folderForScan(*this);
    if (!isValidScanIdentifier(id) || !folder) {
        return false;
    }
    // The unlink is relative to the opened folder, so a path swapped after opening does not
    // redirect it. A definition that is already gone also gives false.
    const tavrel::UniqueFd directory = safe_path::openDirectory(*folder);
    return directory && ::unlinkat(directory.get(),
                                   (id + std::string(kScanDefinitionExtension)).c_str(), 0) == 0;
}

} // namespace scankit

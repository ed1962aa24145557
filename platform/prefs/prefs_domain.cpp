/*
 * Serves one preference file through a cache: values_ is the file's dictionary with the unwritten
 * changes of pending_ laid over it. Reads and changes take the mutex and call refreshLocked(),
 * which reads the file again when its identity differs from the recorded one. synchronize() does
 * the same merge, writes the result and records the new file's identity, so its own write does not
 * cause another read. fileContents() goes round both the cache and the lock.
 */
#include "platform/prefs/prefs_domain.h"

#include "platform/log/client.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/plist/codec.h"
#include "platform/posix/bounded_read.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tavrel::prefs {
namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kFolderMode = 0755;

// Both fields empty means that there was nothing to read; refreshLocked() then takes the domain as
// empty and logs nothing.
struct FileRead {
    std::optional<pl::Dictionary> dictionary; // set when the file held one
    std::string error;                        // set when a present file could not be used
};

std::string folderOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// Reads the domain's file without following a link in its place and without blocking on a FIFO.
// `status` receives the opened file's status. Missing or non-regular files give no error.
FileRead readDictionaryFile(const std::string& path, struct stat* status) {
    using Outcome = BoundedRead::Outcome;
    FileRead result;
    BoundedRead read = readRegularFile(path, pl::kMaxInputSize, LinkPolicy::DoNotFollow);
    *status = read.status;
    switch (read.outcome) {
    case Outcome::Missing:
    case Outcome::NotRegular:
        return result;
    case Outcome::TooLarge:
        result.error = "cannot read " + path + ": too large";
        return result;
    case Outcome::Failed:
        result.error = "cannot read " + path + ": " + read.error;
        return result;
    case Outcome::Read:
        break;
    }
    pl::DecodeResult decoded = pl::decode(std::span<const std::uint8_t>(read.bytes));
    if (!decoded) {
        result.error = "cannot read " + path + ": " + decoded.error;
        return result;
    }
    if (pl::Dictionary* dictionary = decoded.value->ifDictionary()) {
        result.dictionary = std::move(*dictionary);
    } else {
        result.error = "cannot read " + path + ": not a dictionary";
    }
    return result;
}

} // namespace

// Two absent files are equal whatever their other fields hold. For present ones the nanoseconds
// matter: an in-place edit that keeps inode and size shows in the modification time alone.
bool PrefsDomain::FileIdentity::operator==(const FileIdentity& other) const {
    if (present != other.present) {
        return false;
    }
    return !present ||
           (device == other.device && inode == other.inode && size == other.size &&
            modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec);
}

// path_ is built from domain_, which works because domain_ is declared first. An empty name is
// tested by itself, since it would give the file name .plist.
PrefsDomain::PrefsDomain(std::string domain)
    : domain_(std::move(domain)),
      path_(paths::joinChecked(paths::resolve(paths::kPreferencesDir), domain_ + ".plist")) {
    if (domain_.empty() || path_.empty()) {
        throw std::invalid_argument("not a preference domain name: " + domain_);
    }
}

PrefsDomain::FileIdentity PrefsDomain::identityOf(const std::string& path) {
    FileIdentity identity;
    struct stat status {};
    // lstat, not stat: a symbolic link must count as absent, as it does in readDictionaryFile(),
    // and not take its target's identity.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return identity;
    }
    identity.present = true;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.size = status.st_size;
    identity.modified = status.st_mtim;
    return identity;
}

void PrefsDomain::refreshLocked() {
    if (loaded_ && identityOf(path_) == identity_) {
        return;
    }
    FileIdentity identity;
    struct stat status {};
    FileRead read = readDictionaryFile(path_, &status);
    // The identity comes from the opened file's own status. Should the path be replaced after the
    // read, the next lstat differs and the new file is read.
    if (read.dictionary || !read.error.empty()) {
        identity.present = true;
        identity.device = status.st_dev;
        identity.inode = status.st_ino;
        identity.size = status.st_size;
        identity.modified = status.st_mtim;
    }
    if (!read.error.empty()) {
        // Logged once per version of the file: the identity below stops a second read.
        log::log(nullptr, log::Level::Error, read.error);
    }
    identity_ = identity;
    loaded_ = true;
    values_ = read.dictionary ? std::move(*read.dictionary) : pl::Dictionary{};
    // Lays the unwritten changes back over the fresh contents. A file {A: 1, B: 2} with A pending
    // removal and C pending as 3 gives {B: 2, C: 3}.
    for (const auto& [key, change] : pending_) {
        if (change) {
            values_.insert_or_assign(key, *change);
        } else if (auto found = values_.find(key); found != values_.end()) {
            values_.erase(found);
        }
    }
}

std::optional<pl::Value> PrefsDomain::get(std::string_view key) {
    std::lock_guard lock(mutex_);
    refreshLocked();
    auto found = values_.find(key);
    if (found == values_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void PrefsDomain::set(std::string_view key, pl::Value value) {
    // remove() takes the mutex itself and std::mutex is not recursive, so this hand-over comes
    // before the lock.
    if (value.isNull()) {
        remove(key);
        return;
    }
    std::lock_guard lock(mutex_);
    refreshLocked();
    values_.insert_or_assign(std::string(key), value);
    pending_.insert_or_assign(std::string(key), std::move(value));
}

void PrefsDomain::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    refreshLocked();
    if (auto found = values_.find(key); found != values_.end()) {
        values_.erase(found);
    }
    // Recorded even when the key is absent now, so that it is also removed if another writer adds
    // it before synchronize().
    pending_.insert_or_assign(std::string(key), std::nullopt);
}

pl::Dictionary PrefsDomain::snapshot() {
    std::lock_guard lock(mutex_);
    refreshLocked();
    return values_;
}

bool PrefsDomain::synchronize(std::string* error) {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) {
        return true;
    }
    refreshLocked();
    const std::string folder = folderOf(path_);
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0 &&
        paths::ensureDirectory(folder, 0, 0, kFolderMode, error) == paths::CreateResult::Failed) {
        return false;
    }
    pl::WriteResult written = pl::writeFile(path_, pl::Value(values_), pl::Format::Xml, kFileMode);
    if (!written) {
        if (error != nullptr) {
            *error = written.error;
        }
        return false;
    }
    pending_.clear();
    // The ownership change below does not disturb this identity: it alters neither inode, size nor
    // modification time.
    identity_ = identityOf(path_);
    // Giving a file to root takes root's rights, so other users skip this.
    if (::geteuid() == 0 && ::fchownat(AT_FDCWD, path_.c_str(), 0, 0, AT_SYMLINK_NOFOLLOW) != 0) {
        if (error != nullptr) {
            *error = "cannot give " + path_ + " to root: " + std::strerror(errno);
        }
        return false;
    }
    return true;
}

// Uses nothing but the constant path_, so it needs no lock. A read error is dropped without a log
// entry.
std::optional<pl::Dictionary> PrefsDomain::fileContents() const {
    struct stat status {};
    FileRead read = readDictionaryFile(path_, &status);
    return std::move(read.dictionary);
}

} // namespace tavrel::prefs

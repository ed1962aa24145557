/*
 * Reads and writes the property list that maps right names to definitions. Nothing is cached:
 * getRight and setRight both load the whole file through readRights, and setRight puts one entry
 * into that copy and writes all of it back. A file that cannot be used reads as an empty
 * dictionary, so getRight answers Undefined for it.
 */
#include "platform/security/rights_database.h"

#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/plist/codec.h"
#include "platform/posix/unique_fd.h"

#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tavrel::security {

namespace {

constexpr std::string_view kRightsKey = "rights";
// No rights database comes near this.
constexpr off_t kLargestDatabase = 1024 * 1024;

// Held from read to write in setRight. Without it, two threads setting A and B could both start
// from the old file, and the later write would drop the other's right.
std::mutex writerMutex;

// The database's rights, or an empty dictionary when the file is missing or not trusted.
pl::Dictionary readRights() {
    const std::string path = paths::resolve(kRightsDatabasePath);
    // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
    // hanging on a FIFO. The tests below use the open descriptor, so they apply to the very file
    // that is read. Mode 0644 passes the 022 mask, 0664 does not.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        (info.st_uid != 0 && info.st_uid != ::geteuid()) || (info.st_mode & 022) != 0 ||
        info.st_size > kLargestDatabase) {
        return {};
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const ssize_t count = ::read(file.get(), bytes.data() + offset, bytes.size() - offset);
        // A read may return less than asked, hence the loop; 0 here means the file is now shorter
        // than fstat said.
        if (count <= 0) {
            return {};
        }
        offset += static_cast<std::size_t>(count);
    }
    pl::DecodeResult decoded = pl::decode(std::span<const std::uint8_t>(bytes));
    if (!decoded) {
        return {};
    }
    const pl::Value* rights = decoded.value->find(kRightsKey);
    // Returned as a copy, because rights points into decoded, which ends with this function.
    return rights != nullptr && rights->isDictionary() ? *rights->ifDictionary() : pl::Dictionary{};
}

} // namespace

RightsStatus getRight(std::string_view right, pl::Value* definition) {
    const pl::Dictionary rights = readRights();
    const auto found = rights.find(right);
    if (found == rights.end()) {
        return RightsStatus::Undefined;
    }
    // A null definition makes the call a plain test of existence.
    if (definition != nullptr) {
        *definition = found->second;
    }
    return RightsStatus::Success;
}

RightsStatus setRight(std::string_view right, const pl::Value& definition, std::string* error) {
    std::lock_guard lock(writerMutex);
    pl::Dictionary rights = readRights();
    rights[std::string(right)] = definition;
    const std::string path = paths::resolve(kRightsDatabasePath);
    const std::string folder = path.substr(0, path.rfind('/'));
    if (paths::ensureDirectory(folder, 0, 0, 0755, error) == paths::CreateResult::Failed) {
        return RightsStatus::Failed;
    }
    const pl::WriteResult written =
        pl::writeFile(path, pl::Value(pl::Dictionary{{std::string(kRightsKey), std::move(rights)}}),
                      pl::Format::Binary, 0644);
    if (!written) {
        if (error != nullptr) {
            *error = written.error;
        }
        return RightsStatus::Failed;
    }
    return RightsStatus::Success;
}

} // namespace tavrel::security

/*
 * Reads one settings file, accepting it only if root owns it. The path is examined first without
 * opening it, then the file is read and its owner and inode are compared with that first look, and
 * only then are the bytes decoded.
 */
#include "scanserver/mailprefs/settings_file.h"

#include "platform/log/client.h"
#include "platform/paths/paths.h"
#include "platform/plist/codec.h"
#include "platform/posix/bounded_read.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::mailprefs {
namespace {

// Settings files are a few kilobytes; this bound only keeps a planted giant file from being read.
constexpr std::size_t kMaxSettingsFileSize = 8 * 1024 * 1024;

void deleteForeignFile(const std::string& path) {
    // A file that has already gone counts as deleted, not as a failure.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        log::log(nullptr, log::Level::Error,
                 "Cannot delete \"" + path + "\": " + std::strerror(errno));
        return;
    }
    log::log(nullptr, log::Level::Error,
             "Deleted preferences file \"" + path + "\" because it was not owned by root.");
}

} // namespace

std::optional<pl::Dictionary> readRootOwnedSettings(std::string_view suitePath,
                                                    ForeignFile foreign) {
    const std::string path = paths::resolve(suitePath);
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    // lstat describes a link itself, so a symbolic link fails this test even when root owns its
    // target; unlink then removes the link and leaves the target.
    if (!S_ISREG(status.st_mode) || status.st_uid != 0) {
        if (foreign == ForeignFile::Delete) {
            deleteForeignFile(path);
        }
        return std::nullopt;
    }
    BoundedRead read = readRegularFile(path, kMaxSettingsFileSize, LinkPolicy::DoNotFollow);
    // The file may have been swapped between the two looks: the descriptor's owner decides.
    if (!read || read.status.st_uid != 0 || read.status.st_ino != status.st_ino) {
        return std::nullopt;
    }
    // Contents that do not decode to a dictionary are refused but stay on disk, even with
    // ForeignFile::Delete.
    pl::DecodeResult decoded = pl::decode(read.bytes);
    if (!decoded || !decoded.value->isDictionary()) {
        return std::nullopt;
    }
    return std::move(*decoded.value->ifDictionary());
}

} // namespace tavrel::mailprefs

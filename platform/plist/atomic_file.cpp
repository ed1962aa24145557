/*
 * Writes property lists by replacing the whole file, and reads them back with a size limit. A
 * write goes to a temp file beside the target, which is given its mode, synced, closed and renamed
 * over the target before the folder is synced; that order keeps a half-written file from appearing
 * under the target's name. Each failing step returns at once with a text naming the target and the
 * step, and TempFile clears up whatever was not renamed.
 */
#include "platform/plist/atomic_file.h"

#include "platform/posix/bounded_read.h"
#include "platform/posix/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace pl {
namespace {

using tavrel::UniqueFd;

// Removes the temp file unless the rename consumed it.
class TempFile {
  public:
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    // A copy would unlink the file when destroyed, while the original still needs it.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (!committed_) {
            ::unlink(path_.c_str());
        }
    }
    const std::string& path() const { return path_; }
    void commit() { committed_ = true; }

  private:
    std::string path_;
    bool committed_ = false;
};

std::string describe(const std::filesystem::path& path, const char* step, int error) {
    return "cannot write " + path.string() + ": " + step + ": " +
           std::generic_category().message(error);
}

// write may take fewer bytes than offered: if it takes 4 of 10, the loop goes on with the other 6.
// An interrupted call is repeated; on other errors errno is left for the caller to report. Empty
// input succeeds without a write.
bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace

WriteResult writeFileAtomically(const std::filesystem::path& path,
                                std::span<const std::uint8_t> bytes, mode_t mode) {
    WriteResult result;
    std::filesystem::path folder = path.parent_path();
    // A bare file name has no parent path; "." lets the folder be opened for syncing at the end.
    if (folder.empty()) {
        folder = ".";
    }
    // Same folder as the target, so that the rename stays on one file system and is atomic.
    std::string name = ".";
    name += path.filename().string();
    name += ".XXXXXX";
    // For "/a/x.plist" this is "/a/.x.plist.XXXXXX". mkostemp overwrites the X's in place, so
    // pattern afterwards holds the real name.
    std::string pattern = (folder / name).string();
    UniqueFd file(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!file) {
        result.error = describe(path, "creating temp file", errno);
        return result;
    }
    // Built only once the file exists, so a failed creation unlinks nothing.
    TempFile temp(pattern);
    if (!writeAll(file.get(), bytes)) {
        result.error = describe(path, "writing", errno);
        return result;
    }
    // fchmod is not subject to the umask, and coming before the rename it spares readers a target
    // with the temp file's mode.
    if (::fchmod(file.get(), mode) != 0) {
        result.error = describe(path, "setting mode", errno);
        return result;
    }
    // The data must be on disk before the name points to it, or a crash could leave the target
    // incomplete.
    if (::fsync(file.get()) != 0) {
        result.error = describe(path, "syncing", errno);
        return result;
    }
    if (file.close() != 0) {
        result.error = describe(path, "closing", errno);
        return result;
    }
    if (::rename(temp.path().c_str(), path.c_str()) != 0) {
        result.error = describe(path, "renaming", errno);
        return result;
    }
    // From here on the temp name is gone, so a failure below must not try to remove it.
    temp.commit();
    // The rename is durable only once the folder itself is synced.
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // This failure answers ok == false although the target already holds the new bytes, as the
    // message says.
    if (!directory || ::fsync(directory.get()) != 0) {
        result.error = describe(path, "replaced, but syncing its folder failed", errno);
        return result;
    }
    result.ok = true;
    return result;
}

WriteResult writeFile(const std::filesystem::path& path, const Value& value, Format format,
                      mode_t mode) {
    // Encoding comes first, so a value that cannot be encoded leaves the disk untouched.
    EncodeResult encoded = encode(value, format);
    if (!encoded) {
        WriteResult result;
        result.error = "cannot write " + path.string() + ": " + encoded.error;
        return result;
    }
    return writeFileAtomically(path, *encoded.bytes, mode);
}

DecodeResult readFile(const std::filesystem::path& path) {
    using Outcome = tavrel::BoundedRead::Outcome;
    tavrel::BoundedRead read =
        tavrel::readRegularFile(path, kMaxInputSize, tavrel::LinkPolicy::Follow);
    DecodeResult result;
    switch (read.outcome) {
    case Outcome::Read:
        result = decode(std::span<const std::uint8_t>(read.bytes));
        break;
    case Outcome::Missing:
        result.error = "opening: " + std::generic_category().message(ENOENT);
        break;
    case Outcome::NotRegular:
        result.error = "not a regular file";
        break;
    case Outcome::TooLarge:
        result.error = "larger than " + std::to_string(kMaxInputSize) + " bytes";
        break;
    case Outcome::Failed:
        result.error = read.error;
        break;
    }
    // Puts the same start on decoding errors and reading errors, as in "cannot read /a/x.plist:
    // not a regular file".
    if (!result) {
        result.error = "cannot read " + path.string() + ": " + result.error;
    }
    return result;
}

} // namespace pl

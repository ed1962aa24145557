/*
 * Reads a file in two looks: lstat on the path decides whether to open it at all, then the status
 * that came back with the bytes must show the same file and pass the same owner and mode test. The
 * property-list reader builds on this, resolving a suite path, decoding the bytes and turning a
 * refusal into a log line. No state is kept between calls.
 */
#include "platform/trustedfile/trusted_file.h"

#include "platform/paths/paths.h"
#include "platform/plist/codec.h"
#include "platform/posix/bounded_read.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel {
namespace {

// Only the two write bits count: 0644 has neither and passes, 0660 has the group's and fails.
bool trustedOwnerAndMode(const struct stat& status) {
    const bool owner = status.st_uid == 0 || status.st_uid == ::geteuid();
    return owner && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

TrustedFileRead withOutcome(TrustedFileRead::Outcome outcome, std::string error = {}) {
    TrustedFileRead read;
    read.outcome = outcome;
    read.error = std::move(error);
    return read;
}

} // namespace

TrustedFileRead readTrustedFile(const std::string& path, std::size_t maxSize) {
    using Outcome = TrustedFileRead::Outcome;
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0) {
        // Only ENOENT counts as missing; another error, such as a folder that may not be searched,
        // is a failure with the system's text.
        return errno == ENOENT ? withOutcome(Outcome::Missing)
                               : withOutcome(Outcome::Failed, std::strerror(errno));
    }
    // Tested before owner and mode, because a link's own mode on Linux is 0777 and would be
    // reported as Untrusted.
    if (!S_ISREG(before.st_mode)) {
        return withOutcome(Outcome::NotRegular);
    }
    if (!trustedOwnerAndMode(before)) {
        return withOutcome(Outcome::Untrusted);
    }
    BoundedRead read = readRegularFile(path, maxSize, LinkPolicy::DoNotFollow);
    switch (read.outcome) {
    case BoundedRead::Outcome::Read:
        break;
    case BoundedRead::Outcome::Missing:
        // Gone, or a link put in its place since lstat.
        return withOutcome(Outcome::NotRegular);
    case BoundedRead::Outcome::NotRegular:
        return withOutcome(Outcome::NotRegular);
    case BoundedRead::Outcome::TooLarge:
        return withOutcome(Outcome::TooLarge);
    case BoundedRead::Outcome::Failed:
        return withOutcome(Outcome::Failed, read.error);
    }
    // Device and inode together identify the file. Owner and mode are tested again because chown
    // and chmod leave both numbers unchanged.
    if (read.status.st_dev != before.st_dev || read.status.st_ino != before.st_ino ||
        !trustedOwnerAndMode(read.status)) {
        return withOutcome(Outcome::Untrusted);
    }
    TrustedFileRead result = withOutcome(Outcome::Read);
    result.bytes = std::move(read.bytes);
    return result;
}

std::string describeRefusal(const TrustedFileRead& read) {
    switch (read.outcome) {
    case TrustedFileRead::Outcome::Read:
    case TrustedFileRead::Outcome::Missing:
        return {};
    case TrustedFileRead::Outcome::NotRegular:
        return "not a regular file";
    case TrustedFileRead::Outcome::Untrusted:
        return "not owned by root, or writable by others";
    case TrustedFileRead::Outcome::TooLarge:
        return "too large";
    case TrustedFileRead::Outcome::Failed:
        return read.error;
    }
    // Reached only by a value outside the enumeration; having no default case lets the compiler
    // point out an outcome added later.
    return "unknown";
}

std::optional<pl::Dictionary> readTrustedDictionary(std::string_view suitePath,
                                                    std::string& refusal) {
    // Cleared first, so a string reused by the caller cannot carry an earlier refusal.
    refusal.clear();
    const std::string path = paths::resolve(suitePath);
    TrustedFileRead read = readTrustedFile(path, pl::kMaxInputSize);
    if (!read) {
        if (read.outcome != TrustedFileRead::Outcome::Missing) {
            refusal = "Ignoring " + path + ": " + describeRefusal(read);
        }
        return std::nullopt;
    }
    pl::DecodeResult decoded = pl::decode(std::span<const std::uint8_t>(read.bytes));
    // A file that was read but holds no dictionary gives nullopt with an empty refusal, the same
    // answer as a missing file.
    if (!decoded || !decoded.value->isDictionary()) {
        return std::nullopt;
    }
    return std::move(*decoded.value->ifDictionary());
}

} // namespace tavrel

// Files that other programs leave for a daemon to act on (the configuration daemon's
// pre-configuration file, remote-management files and customer-ID file, and the like for the
// other daemons), read only when the daemon can trust whoever wrote them.
//
// A file is read only when lstat shows a regular file owned by root (or, for a daemon that runs
// unprivileged under a root prefix of its own, by the daemon's own user) that neither its group
// nor others may write. It is then opened without following a link and without blocking, and
// fstat must show the same file under the same rules: a file swapped in between is refused.
// A FIFO, link, device or folder in the file's place is never opened, so it cannot hang or
// redirect the daemon.
//
// Not for: the daemon's own files (preferences, keychain), which it writes itself.
//
// Threads: any; nothing is shared.
#pragma once

#include "platform/plist/value.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

struct TrustedFileRead {
    enum class Outcome {
        Read,       // bytes holds the whole file
        Missing,    // no such file
        NotRegular, // a FIFO, link, device, socket or folder in the file's place
        Untrusted,  // a regular file of another owner, or writable by group or others
        TooLarge,   // more than the bound
        Failed,     // could not be read: see error
    };
    Outcome outcome = Outcome::Failed;
    std::vector<std::uint8_t> bytes;
    std::string error;
    explicit operator bool() const { return outcome == Outcome::Read; }
};

// Reads the file at `path` (resolved) under the rules above.
TrustedFileRead readTrustedFile(const std::string& path, std::size_t maxSize);

// Why a file was not read, for a log line: "" when it was read or is missing.
std::string describeRefusal(const TrustedFileRead& read);

// The dictionary of a trusted property-list file (a suite path); nullopt when it is missing,
// refused, or not a dictionary. A refusal also sets `refusal` to the line the caller logs,
// "Ignoring <path>: <why>"; it stays empty otherwise.
std::optional<pl::Dictionary> readTrustedDictionary(std::string_view suitePath,
                                                    std::string& refusal);

} // namespace tavrel

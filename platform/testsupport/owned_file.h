// Files with a chosen owner and mode, for tests of code that trusts files by who wrote them.
//
// Not for: production code. Threads: any.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tavrel::testing {

// Writes a file (making folders) and gives it this owner and mode; throws std::system_error
// when it cannot, which fails the calling test.
void writeFileWithOwner(const std::string& path, std::string_view bytes, uid_t owner, mode_t mode);

// A user other than root and this process's, for files of another owner; nullopt without one
// (only root can give a file away).
std::optional<uid_t> otherUser();

} // namespace tavrel::testing

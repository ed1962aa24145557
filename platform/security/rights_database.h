// The rights database: the definitions of named authorization rights ("com.tavrel.cleanup" ->
// {"class": "user", "group": "admin", ...}), the stand-in for the platform's authorization
// database. One binary property list, {"rights": {name: definition}}, root-owned, mode 0644,
// under the root prefix at kRightsDatabasePath; replaced atomically on every set.
//
// For: reading and defining rights. Not for: deciding whether a caller holds one
// (authorization.h).
//
// A file that is not owned by root (or by this process's own user, for tests run unprivileged
// under a temporary root), or that others may write, is not trusted: it reads as no rights.
//
// Threads: any; a set serialises on a mutex of the process (one writer, the scan server).
#pragma once

#include "platform/plist/value.h"

#include <optional>
#include <string>
#include <string_view>

namespace tavrel::security {

inline constexpr std::string_view kRightsDatabasePath =
    "/Library/Tavrel Anti-Virus/AuthorizationRights.plist";

enum class RightsStatus {
    Success,
    Undefined, // the database does not define the right (the platform's errAuthorizationDenied)
    Failed,    // the database cannot be written
};

// The definition of a right: a dictionary, or a rule name as a text ("is-admin").
RightsStatus getRight(std::string_view right, pl::Value* definition = nullptr);
RightsStatus setRight(std::string_view right, const pl::Value& definition,
                      std::string* error = nullptr);

} // namespace tavrel::security

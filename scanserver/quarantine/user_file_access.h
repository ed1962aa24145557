// What the root scan server decides about files for a user who is not root, without asking a
// process of that user (which the user controls): whether the user may read a file, and whether a
// file is the user's own. Paths are walked from "/" one component at a time without following
// links, and each answer is taken from the descriptor the walk opened, so a link or a rename
// swapped in meanwhile can only make the answer "no".
//
// For: the quarantine list's per-user masking and the threat reports of users' workers.
// Not for: root (root reads everything), access checks of the calling process (faccessat).
// Threads: free functions, any thread.
#pragma once

#include "platform/process/process.h"

#include <string>
#include <sys/types.h>

namespace tavrel::quarantine {

// Whether `user` (uid, primary group and supplementary groups) may read the file at the absolute
// path: every folder on the way searchable and the file readable for that user by owner, mode and
// POSIX access ACL, as the kernel would judge it. A link anywhere in the path, a file that is not
// regular, or a path that cannot be walked answers false.
bool userMayReadFile(const std::string& path, const process::Identity& user);

// The identity the user's processes have: the account's groups, with `gid` first; a user without
// an account has `gid` alone.
process::Identity identityOfUser(uid_t uid, gid_t gid);

// Whether the regular file at the absolute path, reached without following links, belongs to
// `uid`.
bool fileIsOwnedBy(const std::string& path, uid_t uid);

} // namespace tavrel::quarantine

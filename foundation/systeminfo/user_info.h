// GJXUserInfo: whether a user belongs to the administrators' group, which the desktop programs
// ask before they offer scheduling or destructive scans.
//
// Not for: authorising anything a daemon does; daemons decide from the caller's kernel-verified
// credentials (platform/security).
#pragma once

#include <sys/types.h>

namespace tavrel {

class GJXUserInfo {
  public:
    // isMemberOfAdminForUid for the real user id of the process.
    static bool isMemberOfAdmin();
    // True only when the administrators' group exists, the user exists and is a member; false on
    // any failure.
    static bool isMemberOfAdminForUid(uid_t uid);
};

} // namespace tavrel

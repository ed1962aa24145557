/*
 * Both questions end in one sysinfo lookup by uid, so their answers cannot follow different rules.
 */
#include "foundation/systeminfo/user_info.h"

#include "platform/sysinfo/sysinfo.h"

#include <unistd.h>

namespace tavrel {

bool GJXUserInfo::isMemberOfAdmin() {
    return isMemberOfAdminForUid(getuid());
}

bool GJXUserInfo::isMemberOfAdminForUid(uid_t uid) {
    return sysinfo::isUserInAdminGroup(uid);
}

} // namespace tavrel

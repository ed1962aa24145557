/*
 * Decides what a caller may do, from its user, group and process ids. The rules build on each
 * other: reading credentials needs what changing settings needs, and whoever may register defaults
 * passes both without the authorization backend being asked.
 */
#include "configd/core/caller_identity.h"

#include "platform/security/authorization.h"
#include "platform/security/rights_database.h"
#include "platform/sysinfo/sysinfo.h"

#include <unistd.h>

namespace tavrel {

CallerIdentity CallerIdentity::thisProcess() {
    return CallerIdentity{::geteuid(), ::getegid(), ::getpid()};
}

bool mayRegisterDefaults(const CallerIdentity& caller) {
    return caller.uid == 0 || caller.uid == ::geteuid();
}

bool mayChangeSettings(const CallerIdentity& caller) {
    if (mayRegisterDefaults(caller)) {
        return true;
    }
    // Asked first because a right without a rule cannot be checked; group membership stands in for
    // it.
    if (security::getRight(kPreferencesRight) == security::RightsStatus::Undefined) {
        return sysinfo::isUserInAdminGroup(caller.uid);
    }
    return security::checkRight(
               kPreferencesRight, security::AuthorizationCaller{caller.pid, caller.uid, caller.gid},
               security::Interaction::NotAllowed) == security::AuthorizationStatus::Success;
}

bool mayReadCredentials(const CallerIdentity& caller) {
    return mayChangeSettings(caller);
}

} // namespace tavrel

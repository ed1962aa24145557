#include "configd/core/caller_identity.h"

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
    return mayRegisterDefaults(caller) || sysinfo::isUserInAdminGroup(caller.uid);
}

bool mayReadCredentials(const CallerIdentity& caller) {
    return mayChangeSettings(caller);
}

} // namespace tavrel

// The suite's connection tokens: 16 bytes derived from the machine's boot time that clients attach
// to every request (systemProfileData) and servers to every reply (clientProfileData). Each end
// accepts only the other kind, so a token proves that the peer carries the suite's tables and runs
// on a machine with the same boot time.
//
// That is all a token proves: any local user can compute it. Who the peer really is comes from the
// kernel (peer credentials, platform/ipc); the tokens stay as the suite's protocol check.
//
// Not for: deciding what a peer may do.
#pragma once

#include "platform/plist/value.h"

namespace tavrel {

// The machine's boot time in whole seconds since the epoch; -1.0, with "sysctl: " and the reason
// printed on standard error, when it cannot be read. Read once per process; a failed read is
// tried again at the next call. Any thread.
double systemBootTime();

// The token clients send with every request (and servers accept). Built anew at each call.
pl::Data systemProfileData();

// The token servers send with every reply (and clients accept). Built anew at each call.
pl::Data clientProfileData();

enum class KVQProfileKind {
    System, // systemProfileData
    Client, // clientProfileData
};

inline constexpr std::size_t kKVQProfileDataLength = 16;

// The token of that kind for a given boot time: what the functions above answer for the boot
// time read now. Pure; any thread.
pl::Data KVQProfileDataForBootTime(KVQProfileKind kind, double bootTime);

// Whether data is the token of that kind for the boot time read now, byte for byte. Builds no
// token: every message received is checked. Any thread.
bool isProfileData(KVQProfileKind kind, const pl::Data& data);

} // namespace tavrel

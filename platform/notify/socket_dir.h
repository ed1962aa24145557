// The rendezvous folder of distributed notifications ("/var/run/com.tavrel/notify" under the
// root prefix): where it is, how it is made ready, and how observer sockets in it are named.
// Shared by the posting side (broadcast.h) and the receiving side (observer_socket.h).
//
// The folder is sticky and writable by everyone, so that every user's processes can observe
// and post while none can remove or replace another user's socket.
//
// Not for: sending or receiving.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tavrel::notify {

// The folder, resolved under the root prefix in force now.
std::string notifyDirectory();

// Makes `directory` (resolved) a sticky, world-writable folder, creating it and its parents when
// missing (owned by root when run as root). False with errorText when it cannot be made so, for
// example when it exists with another mode and belongs to someone else.
bool prepareNotifyDirectory(const std::string& directory, std::string* errorText = nullptr);

// A fresh socket name for process `pid`: "<pid>.<16 random hex digits>". Posters read the pid to
// tell a socket whose owner may still be starting from one whose owner is gone; the random part
// keeps a process that reuses a pid clear of its predecessor's leftovers. Throws
// std::runtime_error when the system has no randomness to give.
std::string makeSocketName(pid_t pid);

// The pid in a name shaped like makeSocketName's; nullopt for every other name.
std::optional<pid_t> socketOwnerPid(std::string_view name);

} // namespace tavrel::notify

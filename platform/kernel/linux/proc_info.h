// What the Linux host learns about a process from /proc: its short name and its effective user.
// A process may exit at any moment, so every answer allows for one that has gone.
// Not for: the host's own credentials, or processes of another pid namespace.
#pragma once

#include "platform/kernel/types.h"

#include <optional>
#include <string>

namespace tavrel::kernel::host {

// /proc/<pid>/comm without its newline; empty when the process is gone.
std::string processShortName(Pid pid);

// The effective uid from /proc/<pid>/status; nothing when the process is gone.
std::optional<Uid> processEffectiveUid(Pid pid);

} // namespace tavrel::kernel::host

// The on-access kernel extension "com.tavrel.kext.kvq": it holds reads and executions of
// regular files until a connected on-access daemon has scanned them, and denies those the
// daemon finds infected; everything else it defers to the system's own decision.
//
// The host loads it onto a Kernel with kvq_start. The extension then registers its kernel
// control "com.tavrel.kext.kvq" (one connection per daemon worker), its sysctl node
// "machdep.kvq" (the daemon's commands) and, while activated, a listener on the vnode scope;
// from then on the host reaches it only through those callbacks, on any of its threads.
//
// Threads and locks: the extension has no threads of its own. One mutex guards all entry
// lists, entries, exclusions, path rules and options; it is released for file I/O and while a
// check sleeps. A reader-writer lock is held shared by each command and exclusively by unload.
// A third mutex serialises activation and deactivation. Order: reader-writer lock, then the
// activation mutex, then the entry mutex.
// Not for: the wire formats (kvq_wire.h), the daemon's side of the conversation.
#pragma once

#include "platform/kernel/kernel.h"

#include <memory>

namespace tavrel::kvq {

struct kvq_extension;

struct kvq_extension_free {
    void operator()(kvq_extension* extension) const;
};
using kvq_extension_ptr = std::unique_ptr<kvq_extension, kvq_extension_free>;

// Load entry point: 0 and the loaded extension, or the failure (then nothing stays
// registered). The listener is not active after load.
int kvq_start(kernel::Kernel& kernel, kvq_extension_ptr& extension);

// Unload entry point: 0 when unloaded; EBUSY while a daemon is connected, or the kernel's
// refusal to deregister the control, and the extension stays loaded. After 0 the host delivers
// no new callbacks, and destroys the extension once the callbacks in progress have returned.
// Destroying a loaded extension without unloading withdraws its registrations.
int kvq_stop(kvq_extension& extension);

} // namespace tavrel::kvq

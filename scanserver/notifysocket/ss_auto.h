// The network watcher (`ss_auto_*`): each change of the machine's IPv4 addresses or routes wakes
// the mail-settings thread (ss_worker_trigger), as the mail relay may have become reachable or
// another one may be configured for the new network.
//
// Not for: anything else about the network (platform/netconfig).
// Threads: the main thread; the changes arrive on the loop given to init.
#pragma once

#include "platform/netconfig/network_change.h"
#include "platform/runloop/run_loop.h"

#include <memory>

namespace tavrel {

// Watches the kernel's changes on `loop`; a failure ends the process with status 22.
void ss_auto_init(RunLoop& loop);
// Watches a source given instead (tests hand in a manual source).
void ss_auto_init_with(std::unique_ptr<netconfig::NetworkChangeSource> source);
void ss_auto_destroy();
// The change handler: wakes the mail-settings thread.
void ss_auto_network();

} // namespace tavrel

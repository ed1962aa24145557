// A forked child of the test that plays a local user: it drops to the plain user (kPlainUserId,
// no supplementary groups) and runs a body that goes on until the test stops it, such as a
// process holding a lock or a stream of connections. The test goes on once the body says it is
// ready.
// Threads: fork from a test's main thread, before it starts threads of its own.
#pragma once

#include <functional>
#include <sys/types.h>

namespace tavrel::testing {

// The child's pid once its body called `ready`; -1 when it never did (the child is then gone).
// `asRoot` runs in the child before the drop, for what only root may set (limits, say).
pid_t startAsPlainUser(const std::function<void(const std::function<void()>& ready)>& body,
                       const std::function<void()>& asRoot = {});

// Kills the child and reaps it.
void stopChild(pid_t pid);

} // namespace tavrel::testing

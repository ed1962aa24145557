// The process's descriptor limit, for daemons that hold a descriptor per client: the default soft
// limit (often 1024) lies far below the hard one, and a daemon out of descriptors turns callers
// away.
// Threads: any (the limit is the process's).
#pragma once

namespace tavrel {

// Raises the soft limit on open descriptors to the hard limit; false (errno set) when it could
// not be raised.
bool raiseDescriptorLimit();

} // namespace tavrel

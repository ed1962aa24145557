#include "platform/posix/thread_scheduling.h"

#include <sched.h>

namespace tavrel {

bool setThreadScheduling(ThreadScheduling scheduling) {
    const sched_param none{};
    // Linux applies the policy of pid 0 to the calling thread alone.
    return ::sched_setscheduler(
               0, scheduling == ThreadScheduling::Batch ? SCHED_BATCH : SCHED_OTHER, &none) == 0;
}

} // namespace tavrel

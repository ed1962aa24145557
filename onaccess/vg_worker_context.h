// The per-worker record of the on-access worker pool: what one worker thread owns (its engine
// instance, its stream object, its kernel-control connection) and the flags the pool and the
// engine's callbacks share with it. This header holds the fields the engine binding reads and
// writes; the pool keeps its own beside them.
// Threads: owned by one worker thread; `stopping` and `aborted` are shared under `stateMutex`.
#pragma once

#include "outside/orvex/orvex_abi.h"

#include <pthread.h>

namespace tavrel::onaccess {

struct CIOrvexStream2;

struct vg_worker_context {
    int slot = 0;
    OrvexEngine* engine = nullptr;
    CIOrvexStream2* stream = nullptr;

    // Scan settings copied in from the preferences.
    bool fullScan = false;
    bool scanNonMac = true;
    bool scanArchives = false;
    bool nimbrel = true;
    bool appControl = false;

    pthread_mutex_t stateMutex = PTHREAD_MUTEX_INITIALIZER;
    bool stopping = false; // set by the pool while the service stops or disables scanning
    bool aborted = false;  // set when a callback answered stop
};

} // namespace tavrel::onaccess

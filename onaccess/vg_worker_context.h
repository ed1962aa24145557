// The per-worker record of the on-access worker pool: what one worker thread owns (its engine
// instance, its stream object, its control pipe, the request it is checking) and the flags the
// pool, the check and the engine's callbacks share with it.
//
// Locks: `stateMutex` guards the settings copies, `settingsChanged`, `stopping`, `aborted`,
// `lastActivity` and the increment of `scanned`, and is held around every call into the
// clean-file cache. `checkMutex` is held by the worker for the whole of a check and guards
// `disabled` and, for a disable, the reading and resetting of `scanned`. Order: the pool's
// mutex, then `checkMutex`, then `stateMutex`.
// Threads: owned by one worker thread; the pool reaches it from the main thread and from other
// workers (growth and retirement) under the locks above.
#pragma once

#include "kext/onaccess/kvq_wire.h"
#include "outside/orvex/orvex_abi.h"

#include <chrono>
#include <cstdint>
#include <pthread.h>

namespace tavrel::onaccess {

struct CIOrvexStream2;

struct vg_worker_context {
    int slot = 0;
    int pipeRead = -1;  // readable when the pool wants the worker to exit
    int pipeWrite = -1; // the pool's stop writes one byte here
    OrvexEngine* engine = nullptr;
    CIOrvexStream2* stream = nullptr;

    // Settings copied in from the preferences.
    bool disinfect = false;
    bool settingsChanged = false;
    bool fullScan = false;
    bool scanNonMac = true;
    bool scanArchives = false;
    bool scanExtendedAttributes = false;
    bool nimbrel = true;
    bool appControl = false;
    bool detectButDontBlock = false;

    pthread_mutex_t stateMutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t checkMutex = PTHREAD_MUTEX_INITIALIZER;
    bool aborted = false;      // set when a callback answered stop
    bool stopping = false;     // set by the pool while the service stops or disables scanning
    bool disabled = false;     // set while scanning is disabled: checks are allowed unscanned
    bool connected = false;    // the worker holds a live kernel-control connection
    std::uint32_t scanned = 0; // engine scans since the last disable
    std::chrono::steady_clock::time_point lastActivity{};

    // The last scan request received, and its size.
    alignas(8) std::uint8_t request[kvq::KVQ_SCAN_REQUEST_MAX_SIZE] = {};
    std::size_t requestSize = 0;
};

} // namespace tavrel::onaccess

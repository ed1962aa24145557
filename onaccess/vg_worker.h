// The on-access daemon's worker pool: the threads that answer the on-access extension's file
// checks, each with its own kernel-control connection, engine instance and control pipe.
//
// Start loads the extension when it is missing (retrying every 60 s), excludes the daemon's own
// file accesses from interception and starts the minimum number of workers ("WorkerThreads");
// the pool grows by one worker, up to "MaxWorkerThreads", whenever a check arrives while every
// worker is busy, and a worker that waited 300 s without a check retires while the pool is
// above its minimum. Both sizes are read once, at start. The stop deactivates the extension,
// wakes every worker through its pipe, joins them and removes the exclusion.
//
// When a worker's connection ends (the extension's host died), the daemon goes on: the first
// worker to see it loads the extension again as at start and excludes the daemon again; every
// worker then reconnects, and the first to be connected calls the `extensionCameBack` hook, so
// the control can send the configuration again (the extension refuses to be activated while no
// daemon is connected).
//
// Short of descriptors, memory or threads, the pool goes on with what it has: a worker it cannot
// start or connect beyond the minimum leaves (the busy workers answer the check), a worker of the
// minimum that cannot connect tries again every second, and the shortage is logged once, until a
// worker connects again. Only the start (on the main thread) ends the process when it
// cannot make its workers.
//
// Not for: the check of one file (vg_worker_check.h), the daemon's control and its sockets.
// Threads: start, wait and stop on the main thread; stopping, enable, disable, update and reset
// on the control's command thread (onaccess/vigimon/vg_ipc.h), one at a time, or on the main
// thread while no command runs; the rest on the worker threads. Locks, in the order they are
// taken: the pool's mutex `workerlck`, a worker's check mutex, that worker's state mutex
// (vg_worker_context.h). The extension reload has a mutex of its own, never held with any of
// those.
#pragma once

#include "onaccess/vg_event.h"
#include "onaccess/vg_prefs.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace tavrel::onaccess {

struct vg_worker_context;

// The settings each worker copies: "EnableDisinfect", "FullScan", "NonMacViruses",
// "InArchives", "InExtendedAttributes", "NimbrelEnabled", "ac:onAccess", "DetectButDontBlock".
struct vg_worker_settings {
    bool disinfect = false;
    bool fullScan = false;
    bool scanNonMac = true;
    bool scanArchives = false;
    bool scanExtendedAttributes = false;
    bool nimbrel = true;
    bool appControl = false;
    bool detectButDontBlock = false;
};

// The application-control lists a check reads: one snapshot per check, valid across a reload.
struct vg_worker_application_lists {
    vg_prefs_list allowed;       // "AllowedApplications"
    vg_prefs_list blocked;       // "BlockedApplications"
    vg_prefs_list blockedGroups; // "BlockedApplicationGroups"
};

// What the pool calls outside itself. Every member left empty takes its default: the
// preferences (vg_prefs.h), the extension's "machdep.kvq" node and loader, the steady clock,
// the event dispatcher (vg_notify.h) and the system log.
struct vg_worker_hooks {
    // "WorkerThreads" and "MaxWorkerThreads".
    std::function<std::int32_t()> minimumWorkers;
    std::function<std::int32_t()> maximumWorkers;
    std::function<vg_worker_settings()> settings;
    std::function<vg_worker_application_lists()> applicationLists;
    // One command record written to "machdep.kvq": 0 or the error number.
    std::function<int(std::uint32_t command)> sendCommand;
    // Loads "com.tavrel.kext.kvq": 0 or the error number.
    std::function<int()> loadExtension;
    // The pause between two failed loads at start (60 s).
    std::function<void(std::chrono::seconds)> sleep;
    std::function<std::chrono::steady_clock::time_point()> now;
    // How long a worker waits for a check before its retirement check (300 s).
    std::chrono::milliseconds waitTimeout = std::chrono::seconds(300);
    // How long vg_worker_wait waits for every worker to connect.
    std::chrono::milliseconds connectWait = std::chrono::seconds(30);
    // Called on a worker thread once the extension is back after its host went away and that
    // worker is connected to it.
    std::function<void()> extensionCameBack;
    std::function<void(std::string_view path, std::unique_ptr<vg_threat_descriptor> threats)>
        notifyVirus;
    std::function<void(std::string_view path, std::uint32_t engineResult)> notifyError;
    // The plain system-log call (not the daemon's log).
    std::function<void(std::string_view line)> systemLog;
};

// Before vg_worker_start; the hooks stay until the next call.
void vg_worker_set_hooks(vg_worker_hooks hooks);
const vg_worker_hooks& vg_worker_current_hooks();

void vg_worker_start();
// Waits until every worker of the minimum has connected to the extension, at most
// `connectWait`; false (and a debug entry) when some had not.
bool vg_worker_wait();
void vg_worker_stop();
void vg_worker_stopping(bool stopping);
void vg_worker_enable();
// The engine scans made since the last disable, summed over the workers.
std::uint32_t vg_worker_disable();
// The engine scans made since the last disable so far, summed over the workers, for the
// monitor while scanning runs.
std::uint32_t vg_worker_scanned();
void vg_worker_update();
// Reloads the virus data through the first worker's engine: false when the new data could not be
// loaded (the data in force stays). True when no worker runs: there is nothing to reload.
bool vg_worker_reset();

// Kext commands 3 and 4: exclude the daemon's own process from interception, and remove one
// such exclusion. They nest.
void vg_scan_send_disable();
void vg_scan_send_enable();

// The pool's counts, for the control's status and for tests.
struct vg_worker_counts {
    int minimum = 0;
    int maximum = 0;
    int live = 0;
    int active = 0;
    int connected = 0;
    int unjoined = 0; // retired threads whose handles wait for join_dead_threads
    std::uint64_t extensionReloads = 0;
    std::uint64_t loadAttempts = 0; // failed loads at start
    // Waits for work that timed out, each counted once its retirement check is done.
    std::uint64_t checkedTimeouts = 0;
};
vg_worker_counts vg_worker_get_counts();

// The current settings from the preferences.
vg_worker_settings vg_worker_settings_from_prefs();

} // namespace tavrel::onaccess

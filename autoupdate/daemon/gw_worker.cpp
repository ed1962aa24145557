/*
 * Carries out update requests on one thread, from a bounded queue guarded by a mutex. The thread
 * takes the front request, lets go of the mutex and passes the request to the run given at init,
 * so the main thread can queue more meanwhile. A stop goes ahead of waiting requests and also
 * raises an atomic flag that a run in progress can poll. The hooks and the run are read without a
 * lock, so both have to be set before the thread starts.
 */
#include "autoupdate/daemon/gw_worker.h"

#include "autoupdate/core/gw_exit.h"
#include "autoupdate/core/gw_prefs.h"
#include "autoupdate/core/gw_syslog.h"
#include "autoupdate/daemon/gw_ipc.h"
#include "clients/autoupdate/update_errors.h"
#include "platform/netconfig/ipv4_route.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <thread>

namespace tavrel::autoupdate {
namespace {

struct Request {
    bool stop = false;
    bool resume = false;
    std::optional<GWStatusRecord> record;
    std::int32_t trigger = kGWTriggerSystem;
    GWRunOrigin origin = GWRunOrigin::Schedule;
    GWPreferences prefs;
};

struct WorkerState {
    gw_worker_hooks hooks;
    GWRun run;        // set before the thread starts, then only read by it
    std::mutex mutex; // guards queue
    std::condition_variable wake;
    std::deque<Request> queue;
    std::thread thread;
    std::atomic<bool> stopAsked{false};
};

// Destroying a joinable std::thread ends the process through std::terminate, so gw_worker_destroy
// has to come before this static is destroyed at exit.
WorkerState& workerState() {
    static WorkerState instance;
    return instance;
}

bool hasIPv4Network() {
    const auto& hooks = workerState().hooks;
    return hooks.hasIPv4Network ? hooks.hasIPv4Network() : netconfig::hasIPv4DefaultRoute();
}

bool enqueue(Request request) {
    auto& s = workerState();
    {
        std::lock_guard lock(s.mutex);
        // The request being carried out has already left the queue and does not count: with one
        // running and five waiting, the next is refused.
        if (s.queue.size() >= kGWWorkerQueue) {
            return false;
        }
        s.queue.push_back(std::move(request));
    }
    s.wake.notify_one();
    return true;
}

void handle(const Request& request) {
    if (request.resume && request.record) {
        workerState().run.updating(*request.record);
        return;
    }
    // A request was looked at for a network when it was accepted: it is carried out.
    if (request.origin == GWRunOrigin::Schedule && !hasIPv4Network()) {
        gw_syslog(log::Level::Notice,
                  "gw_worker: the scheduled update was skipped: there is no IPv4 network");
        // The loop has already called gw_ipc_run_begins, so a skipped run still needs this report
        // without a record to end it.
        gw_ipc_update(nullptr, false);
        return;
    }
    workerState().run.perform(request.trigger, request.prefs);
}

// A run that threw ends failed, as a failure inside it would: its state reaches the clients and
// the status file, and its lock is let go. Nothing is reported for a run that had already ended.
void failThrownRun(const Request& request, std::string_view reason) {
    gw_syslog(log::Level::Error, "gw_worker: the update run failed: " + std::string(reason));
    if (gw_ipc_run_ended()) {
        return;
    }
    GWStatusRecord failed;
    std::memset(&failed, 0, sizeof failed);
    failed.trigger = request.trigger;
    // A resumed installation names its server in the record; a run without a record is put down to
    // the primary vendor server.
    failed.server.type = request.record ? request.record->server.type : kGWServerPrimaryVendor;
    failed.state = kGWStateUpdateError;
    failed.information.word = gw_word(GWUpdateError::CatalogueCacheFailed);
    gw_ipc_update(&failed, false);
}

void run() {
    ::prctl(PR_SET_NAME, "gw_worker");
    auto& s = workerState();
    for (;;) {
        Request request;
        {
            std::unique_lock lock(s.mutex);
            s.wake.wait(lock, [&] { return !s.queue.empty(); });
            request = std::move(s.queue.front());
            s.queue.pop_front();
        }
        if (request.stop) {
            return;
        }
        gw_ipc_run_begins();
        // An exception leaving a thread's function calls std::terminate, so whatever is thrown
        // here becomes a failed run and the loop goes on to the next request.
        try {
            handle(request);
        } catch (const std::exception& error) {
            failThrownRun(request, error.what());
        } catch (...) {
            failThrownRun(request, "an unknown exception");
        }
    }
}

} // namespace

void gw_worker_set_hooks(gw_worker_hooks hooks) {
    workerState().hooks = std::move(hooks);
}

void gw_worker_init(GWRun updateRun) {
    auto& s = workerState();
    s.run = std::move(updateRun);
    {
        std::lock_guard lock(s.mutex);
        s.queue.clear();
    }
    // Reset before the thread exists, or the runs of a worker started again would still see the
    // earlier stop.
    s.stopAsked = false;
    try {
        s.thread = std::thread(run);
    } catch (const std::system_error& error) {
        gw_fail_start(error.code().value(), "gw_worker_init pthread_create");
    }
}

bool gw_worker_has_ipv4_network() {
    return hasIPv4Network();
}

bool gw_worker_update(std::int32_t trigger, bool resume, const GWStatusRecord* record,
                      GWRunOrigin origin) {
    Request request;
    request.trigger = trigger;
    request.origin = origin;
    request.resume = resume;
    if (record != nullptr) {
        request.record = *record;
    }
    request.prefs = AutoUpdateCopyPreferences();
    return enqueue(std::move(request));
}

void gw_worker_stop() {
    if (!workerState().thread.joinable()) {
        return;
    }
    Request request;
    request.stop = true;
    // The stop must not be lost to a full queue: it goes in front of what waits.
    auto& s = workerState();
    {
        std::lock_guard lock(s.mutex);
        // The limit is not applied here, so six can wait for a moment. A run in progress is not
        // interrupted: the thread takes the stop once that run returns.
        s.queue.push_front(std::move(request));
    }
    s.stopAsked = true;
    s.wake.notify_one();
}

bool gw_worker_stop_asked() {
    return workerState().stopAsked;
}

void gw_worker_destroy() {
    gw_worker_stop();
    auto& s = workerState();
    if (s.thread.joinable()) {
        s.thread.join();
    }
    std::lock_guard lock(s.mutex);
    // Requests behind the stop may be left over, and so may a second stop if gw_worker_stop was
    // called earlier.
    s.queue.clear();
}

} // namespace tavrel::autoupdate

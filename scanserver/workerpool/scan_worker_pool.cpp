/*
 * Hands out workers by user and group and follows their processes to the end. A worker starts in
 * the active map, moves to the quitting map when told to quit while idle, and leaves either one
 * when its end is announced. A process not yet reaped then moves to endingProcesses_, where an
 * exit watch removes it. The timer and the exit watches run on the one loop, so the maps need no
 * lock, but that loop must run for ended workers to disappear.
 */
#include "scanserver/workerpool/scan_worker_pool.h"

#include "clients/scanserver/scan_server_constants.h"
#include "platform/log/client.h"
#include "scanserver/workerpool/daemon_log.h"

#include <csignal>
#include <string>

namespace tavrel::scanserver {

ScanWorkerPool::ScanWorkerPool(RunLoop& loop, RunLoop::Duration cleanupInterval) : loop_(loop) {
    timer_ = loop.addRepeatingTimer(cleanupInterval, [this] { cleanupWorkers(); });
}

ScanWorkerPool::~ScanWorkerPool() {
    // The timer and the observers capture this pool, so both go before anything else is taken
    // apart.
    timer_.remove();
    observations_.clear();
    for (process::ChildProcess& child : endingProcesses_) {
        process::reapWhenEnded(std::move(child), loop_);
    }
}

std::string ScanWorkerPool::dictionaryKeyForUser(uid_t uid, gid_t gid) {
    // The casts make ids above the int range negative: user 4294967294 with group 0 gives "-2:0".
    return std::to_string(static_cast<int>(uid)) + ":" + std::to_string(static_cast<int>(gid));
}

void ScanWorkerPool::observe(const std::shared_ptr<ScanWorker>& worker) {
    const ScanWorker* observed = worker.get();
    observations_[observed] = notify::LocalNotificationCenter::defaultCenter().addObserver(
        std::string(kScanWorkerDidTerminateNotification), observed,
        [this, observed](const notify::LocalNotification&) { removeScanWorker(observed); });
}

std::shared_ptr<ScanWorker> ScanWorkerPool::workerForUser(uid_t uid, gid_t gid) {
    const std::string key = dictionaryKeyForUser(uid, gid);
    if (const auto found = activeWorkerPool_.find(key); found != activeWorkerPool_.end()) {
        return found->second;
    }
    auto worker = std::make_shared<ScanWorker>();
    activeWorkerPool_[key] = worker;
    // Observing before the launch means that no announcement of the worker's end can be missed.
    observe(worker);
    // A failed launch announces the worker's end from the loop; the worker then leaves the pool.
    worker->launchWithUser(uid, gid);
    return worker;
}

void ScanWorkerPool::retireCurrentWorkers() {
    std::map<std::string, std::shared_ptr<ScanWorker>> retired;
    for (auto& [key, worker] : activeWorkerPool_) {
        // The new key, such as "<ScanWorker 0x... pid 812 uid 0 gid 0>", never matches "0:0", so
        // the next request starts a fresh worker while cleanup still finds this one. The address
        // in it keeps live workers' keys apart.
        retired[worker->description()] = std::move(worker);
    }
    activeWorkerPool_ = std::move(retired);
}

void ScanWorkerPool::cleanupWorkers() {
    static const pl::Dictionary quitMessage{
        {std::string(scanclient::kScanMessageTypeKey), scanclient::kScanWorkerQuitMessage}};
    for (auto entry = activeWorkerPool_.begin(); entry != activeWorkerPool_.end();) {
        if (entry->second->leaseCount() != 0) {
            ++entry;
            continue;
        }
        // Sent before the move, which leaves the entry's pointer empty.
        entry->second->sendMessage(quitMessage);
        quittingWorkerPool_[entry->first] = std::move(entry->second);
        entry = activeWorkerPool_.erase(entry);
    }
}

void ScanWorkerPool::quitAll() {
    cleanupWorkers();
    static const pl::Dictionary quitMessage{
        {std::string(scanclient::kScanMessageTypeKey), scanclient::kScanWorkerQuitMessage}};
    // Only leased workers are left here, since cleanupWorkers has just told the idle ones, so none
    // is told twice by this call.
    for (auto& [key, worker] : activeWorkerPool_) {
        worker->sendMessage(quitMessage);
    }
}

void ScanWorkerPool::quitAllAndWait(RunLoop::Duration limit) {
    quitAll();
    loop_.runUntil([this] { return !anyProcessRuns(); }, limit);
    for (auto* pool : {&activeWorkerPool_, &quittingWorkerPool_}) {
        for (auto& [key, worker] : *pool) {
            keepProcessOf(worker);
        }
    }
    for (process::ChildProcess& child : endingProcesses_) {
        // Watching stops first, because the watch's callback erases its entry from the list being
        // walked. The poll then spares a process that ended in the meantime from the kill. The
        // waits add up: with a limit of 5 s, three stuck processes can take this call to about 11
        // s.
        child.stopWatching();
        if (child.pollExit()) {
            continue;
        }
        const std::string worker = "ScanWorker: worker pid " + std::to_string(child.pid());
        serverLog(log::Level::Notice, worker + " did not quit: killed");
        child.signal(SIGKILL);
        // Bounded too: a process stuck in the kernel may not end even then.
        if (!child.waitForExit(kKilledWorkerReapLimit)) {
            serverLog(log::Level::Error, worker + " did not end when killed");
        }
    }
    endingProcesses_.clear();
}

void ScanWorkerPool::keepProcessOf(const std::shared_ptr<ScanWorker>& worker) {
    process::ChildProcess child = worker->takeProcess();
    if (!child) {
        return;
    }
    endingProcesses_.push_back(std::move(child));
    // A list iterator stays valid while other entries come and go, so the callback can keep it to
    // erase exactly its own process.
    const auto entry = std::prev(endingProcesses_.end());
    // Erasing from inside the watch's callback is safe: the callback holds what it uses.
    std::weak_ptr<ScanWorker> weak = worker;
    entry->watchExit(loop_, [this, entry, weak](process::ExitStatus status) {
        if (auto ended = weak.lock()) {
            ended->processEnded(status);
        }
        endingProcesses_.erase(entry);
    });
}

bool ScanWorkerPool::anyProcessRuns() const {
    if (!endingProcesses_.empty()) {
        return true;
    }
    for (const auto* pool : {&activeWorkerPool_, &quittingWorkerPool_}) {
        for (const auto& [key, worker] : *pool) {
            // Thread workers and failed launches have pid 0 and hold up no stop. A child whose
            // connection has ended also has pid 0, but removeScanWorker has by then moved its
            // process to endingProcesses_, checked above.
            if (worker->workerPID() != 0 && !worker->exitStatus()) {
                return true;
            }
        }
    }
    return false;
}

void ScanWorkerPool::removeScanWorker(const ScanWorker* worker) {
    // Keep the worker alive until this call is over: the notification comes from inside it.
    std::shared_ptr<ScanWorker> keep;
    for (auto* pool : {&activeWorkerPool_, &quittingWorkerPool_}) {
        for (auto entry = pool->begin(); entry != pool->end(); ++entry) {
            if (entry->second.get() == worker) {
                keep = entry->second;
                pool->erase(entry);
                // The erase invalidated the iterator, so this map's search must stop here.
                break;
            }
        }
    }
    observations_.erase(worker);
    if (keep) {
        keepProcessOf(keep);
    }
}

} // namespace tavrel::scanserver

/*
 * Hands jobs from the caller's thread to one background thread through a deque guarded by mutex_.
 * backgroundScanQueueJob makes sure the thread is up and then appends; run waits for work, scans
 * the front job without the lock, reports its end and only then removes it. threadStarted_ is true
 * from the moment run publishes its executor until it has left its loop, which tells startThread a
 * live thread from one that still has to be joined. stop and a null connection both end the loop
 * through the same condition.
 */
#include "scanserver/worker/background_scan_queue.h"

#include "clients/scanserver/scan_server_constants.h"
#include "outside/scankit/event_keys.h"
#include "outside/scankit/scan_keys.h"
#include "platform/log/client.h"
#include "platform/notify/local_center.h"
#include "scanserver/worker/adhoc_scan_executor.h"

#include <stdexcept>

namespace tavrel::scanworker {

BackgroundScanQueue::~BackgroundScanQueue() {
    stop();
}

void BackgroundScanQueue::setConnection(std::shared_ptr<scanclient::IPCConnection> connection) {
    std::lock_guard lock(mutex_);
    connection_ = std::move(connection);
    // An idle run has to be woken here, or it would sleep on without seeing that its connection
    // has gone.
    condition_.notify_all();
}

std::shared_ptr<scanclient::IPCConnection> BackgroundScanQueue::connection() const {
    std::lock_guard lock(mutex_);
    return connection_;
}

std::size_t BackgroundScanQueue::waitingJobCount() const {
    std::lock_guard lock(mutex_);
    return backgroundScanJobQueue_.size();
}

void BackgroundScanQueue::backgroundScanQueueJob(const pl::Dictionary& job) {
    // startThread takes mutex_ itself, so it has to come before the lock below.
    startThread();
    std::lock_guard lock(mutex_);
    backgroundScanJobQueue_.push_back(job);
    condition_.notify_all();
}

void BackgroundScanQueue::startThread() {
    std::unique_lock lock(mutex_);
    if (backgroundScanThread_.joinable() && threadStarted_) {
        return;
    }
    if (backgroundScanThread_.joinable()) {
        // A thread that ended (its connection went away earlier): collect it first.
        lock.unlock();
        backgroundScanThread_.join();
        lock.lock();
    }
    stopping_ = false;
    threadStarted_ = false;
    backgroundScanThread_ = std::thread([this] { run(); });
    // The wait releases the lock, which run needs in order to set threadStarted_; that is why the
    // thread can be created while the lock is held.
    if (!condition_.wait_for(lock, kBackgroundThreadStartWait, [this] { return threadStarted_; })) {
        throw std::logic_error("background scanning thread could not be started");
    }
}

void BackgroundScanQueue::stop() {
    std::shared_ptr<AdHocScanExecutor> scanning;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // This also drops the entry of the job being scanned, which is why run checks for an empty
        // queue before it pops.
        backgroundScanJobQueue_.clear();
        scanning = executor_;
        condition_.notify_all();
    }
    // Outside the lock: cancelling waits for an event being posted, whose relay takes the lock.
    if (scanning) {
        scanning->cancel();
    }
    if (backgroundScanThread_.joinable()) {
        backgroundScanThread_.join();
    }
}

void BackgroundScanQueue::relayEvent(const AdHocScanExecutor& executor,
                                     const pl::Dictionary& event) {
    const auto client = connection();
    if (!client) {
        return;
    }
    // ScanChild observes the same notifications, so the tag goes on a copy and not on the shared
    // event.
    pl::Dictionary copy = event;
    copy[pl::key(scanclient::kScanIdentifierKey)] = executor.serverIdentifier().value_or("");
    client->sendMessage(copy);
}

void BackgroundScanQueue::run() {
    auto executor = AdHocScanExecutor::create();
    const AdHocScanExecutor* sender = executor.get();
    auto observation = notify::LocalNotificationCenter::defaultCenter().addObserver(
        pl::key(scankit::QDMEventNotification), sender,
        [this, sender](const notify::LocalNotification& notification) {
            relayEvent(*sender, notification.userInfo);
        });
    {
        // Published after the observer is in place, so the first job's events are already relayed.
        std::lock_guard lock(mutex_);
        executor_ = executor;
        threadStarted_ = true;
        condition_.notify_all();
    }
    for (;;) {
        pl::Dictionary job;
        {
            std::unique_lock lock(mutex_);
            condition_.wait(lock, [this] {
                return stopping_ || !connection_ || !backgroundScanJobQueue_.empty();
            });
            if (stopping_ || !connection_) {
                break;
            }
            // The job stays first in the queue while it is scanned, so later ones wait behind it.
            job = backgroundScanJobQueue_.front();
        }
        // Scanned without the lock: relayEvent runs on this thread during the scan and takes
        // mutex_ through connection().
        const bool complete = executor->scanJob(job);
        const auto identifier = job.find(scanclient::kScanIdentifierKey);
        // Asked for afresh, as the connection may have been replaced or dropped during the scan;
        // without one the job ends unreported.
        if (const auto client = connection()) {
            client->sendMessage(pl::Dictionary{
                {pl::key(scanclient::kScanMessageTypeKey),
                 pl::key(scanclient::kScanMessageStopped)},
                {pl::key(scanclient::kScanIdentifierKey),
                 identifier == job.end() ? std::string() : identifier->second.stringOr("")},
                {pl::key(scanclient::kScanCompleteKey), complete ? 1 : 0}});
        }
        std::lock_guard lock(mutex_);
        if (!backgroundScanJobQueue_.empty()) {
            backgroundScanJobQueue_.pop_front();
        }
    }
    // The callback holds a plain pointer to the executor, so it is removed before the executor is
    // released.
    observation.reset();
    std::lock_guard lock(mutex_);
    executor_.reset();
    threadStarted_ = false;
}

} // namespace tavrel::scanworker

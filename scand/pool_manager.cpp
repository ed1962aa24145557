/*
 * Takes scan requests over IPC, turns each into a ZTKScanRequest and hands it to worker threads
 * through a queue guarded by the mutex of workAvailable_. A request sent as a property list is
 * built at once; one sent as a remote object first has its properties read by asynchronous calls
 * and is queued when the last answer is in. A result goes back through the request's deferred
 * reply if it has one, and is otherwise stored under uid and scan id and announced by a
 * notification. Shutdown keeps an order: stop the fetches, cancel the operations, wake the
 * sleeping workers, join the threads.
 */
#include "scand/pool_manager.h"

#include "clients/scand/scan_protocol.h"
#include "foundation/settingsclient/common_settings.h"
#include "foundation/settingsclient/settings_protocol.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/exception.h"
#include "platform/ipc/protocol_checker.h"
#include "platform/ipc/proxy.h"
#include "platform/runloop/thread_affinity.h"
#include "scand/scand_log.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <system_error>
#include <unistd.h>

namespace tavrel::scand {
namespace {

using log::Level;

// The checker's target: forwards to the pool while it lives, so that the service the pool owns
// does not keep the pool alive.
class PoolForwarder final : public ipc::DistantObject {
  public:
    explicit PoolForwarder(std::weak_ptr<ZTKPoolManager> pool) : pool_(std::move(pool)) {}
    ipc::Argument invoke(const std::string& selector, ipc::Arguments arguments,
                         const ipc::CallContext& context) override {
        // The locked pointer is held until invoke returns, so the pool cannot be destroyed in the
        // middle of a call.
        const auto pool = pool_.lock();
        if (pool == nullptr) {
            throw ns::Exception(ns::NSInvalidArgumentException, "scan pool stopped");
        }
        return pool->invoke(selector, std::move(arguments), context);
    }

  private:
    std::weak_ptr<ZTKPoolManager> pool_;
};

} // namespace

// ---- OperationQueue ----

OperationQueue::~OperationQueue() {
    // The threads use this object's members, so they have to be joined before it goes; cancelling
    // first lets those still waiting for a place leave without running.
    cancelAllOperations();
    waitUntilAllOperationsAreFinished();
}

// Each operation gets its thread at once, but main() starts only when fewer than
// kMaxConcurrentOperations run and its ticket is the lowest one waiting, so operations start in
// the order they were added.
void OperationQueue::addOperation(std::shared_ptr<ZTKScanOperation> operation) {
    std::lock_guard lock(mutex_);
    operations_.push_back(operation);
    // The new thread first needs mutex_, which is held until this method returns, so it finds its
    // ticket in waiting_ and its std::thread already stored in threads_.
    const std::uint64_t ticket = nextTicket_++;
    waiting_.insert(ticket);
    threads_.emplace_back([this, operation, ticket] {
        {
            std::unique_lock place(mutex_);
            // Reading *waiting_.begin() is valid because this ticket stays in the set until the
            // erase below. With tickets 4 and 5 waiting and one place free, 5 goes back to sleep
            // even if it wakes first.
            placeFree_.wait(place, [this, &operation, ticket] {
                return (running_ < kMaxConcurrentOperations && *waiting_.begin() == ticket) ||
                       cancelled_ || operation->isCancelled();
            });
            // Erased for a cancelled operation too: its ticket would otherwise stay the lowest and
            // hold back those behind it.
            waiting_.erase(ticket);
            const bool cancelled = cancelled_ || operation->isCancelled();
            if (!cancelled) {
                ++running_;
            }
            place.unlock();
            // The next in line may have a place now, or be the oldest waiting.
            placeFree_.notify_all();
            if (cancelled) {
                return;
            }
        }
        // Runs without mutex_, so that other operations can start and cancelAllOperations() can
        // reach this one meanwhile.
        operation->main();
        {
            std::lock_guard place(mutex_);
            --running_;
        }
        // Wakes all, since only the lowest ticket may take the place and a single wake-up could go
        // to another thread.
        placeFree_.notify_all();
    });
}

void OperationQueue::cancelAllOperations() {
    {
        std::lock_guard lock(mutex_);
        // Nothing here clears the flag again, so an operation added after this returns without
        // running main().
        cancelled_ = true;
        for (const auto& operation : operations_) {
            operation->cancel();
        }
    }
    placeFree_.notify_all();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // The threads are moved out and joined without the lock, because a finishing operation
        // needs mutex_ to give back its place; joining under it would deadlock. A second call
        // finds no threads left to join.
        threads.swap(threads_);
    }
    for (std::thread& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    std::lock_guard lock(mutex_);
    operations_.clear();
}

// Finished operations are counted as well, since they stay in the list until
// waitUntilAllOperationsAreFinished() clears it.
std::size_t OperationQueue::operationCount() const {
    std::lock_guard lock(mutex_);
    return operations_.size();
}

std::size_t OperationQueue::runningCount() const {
    std::lock_guard lock(mutex_);
    return running_;
}

// ---- ZTKPoolManager ----

ZTKPoolManager::ZTKPoolManager(PrivateTag, std::string name, std::int32_t type)
    : poolName_(std::move(name)), poolType_(type),
      authenticator_(std::make_shared<KVQConnectionAuthenticator>()),
      poolQueue_(std::make_shared<ZTKWorkQueue>()),
      workAvailable_(std::make_shared<PoolCondition>()) {}

// Repeats the steps of stopAllWorkers() without its log line and notification, for a pool that was
// not stopped before. After a stop, the fetch and thread lists are empty and the steps find
// nothing to wait for.
ZTKPoolManager::~ZTKPoolManager() {
    stopFetches();
    poolOperations_.cancelAllOperations();
    {
        // With the mutex held, the wake-up cannot fall between a worker's check made under that
        // mutex and its going to sleep.
        std::lock_guard lock(workAvailable_->mutex);
        workAvailable_->workAvailable.notify_all();
    }
    poolOperations_.waitUntilAllOperationsAreFinished();
}

// The checker's target needs a weak pointer to the pool, which exists only once make_shared has
// returned, so this set-up cannot be in the constructor. Returns nullptr when the name cannot be
// registered; a failed settings observer is only logged, and the pool goes on with the setting
// read here.
std::shared_ptr<ZTKPoolManager>
ZTKPoolManager::initWithPoolName(RunLoop& loop, const std::string& name, std::int32_t type) {
    auto pool = std::make_shared<ZTKPoolManager>(PrivateTag{}, name, type);
    pool->protocolChecker_ = std::make_shared<ipc::ProtocolChecker>(
        std::make_shared<PoolForwarder>(pool), ZTKScanProtocol());
    std::string error;
    pool->poolConnection_ =
        ipc::Server::registerName(loop, name, pool->protocolChecker_, pool, &error);
    if (pool->poolConnection_ == nullptr) {
        scand_log(Level::Error, "Failed to register pool %s", name.c_str());
        return nullptr;
    }
    // Read before the pool is returned and so before it has workers, as startWorkers() copies the
    // value into each worker's control.
    pool->nimbrel_ = pool->getNimbrelSetting();
    std::weak_ptr<ZTKPoolManager> weak = pool;
    // The callback holds the pool weakly: the pool keeps the observer, and a strong pointer in it
    // could keep the pool alive for good. The two uids given are the ones mayControl() accepts.
    pool->settingsObserver_ = notify::DistributedNotificationCenter::defaultCenter().addObserver(
        KVQGlobalSettingsDidChangeNotification, {},
        [weak](const notify::DistributedNotification& notification) {
            if (const auto self = weak.lock()) {
                self->handleGlobalSettingsDidChange(notification);
            }
        },
        notify::ObserverOptions{std::vector<uid_t>{0, ::geteuid()}}, &error);
    if (!pool->settingsObserver_) {
        scand_log(Level::Error, "Pool %s cannot observe settings changes: %s", name.c_str(),
                  error.c_str());
    }
    return pool;
}

void ZTKPoolManager::setWorkerLimitsMin(std::int64_t minimum, std::int64_t maximum) {
    minThreads_ = minimum;
    maxThreads_ = maximum;
}

// A missing key counts as no workers to start, or as no engine to load.
void ZTKPoolManager::startWithInfo(const pl::Dictionary& info) {
    const auto count = info.find("workersToStart");
    const auto load = info.find("shouldInitEngine");
    startWorkers(count == info.end() ? 0 : count->second.integerOr(0),
                 load != info.end() && load->second.boolOr(false));
}

// With initEngine the first worker of this call is the data loader, so a count of 3 gives one
// loader and two plain workers. A count of zero or less starts none. Main thread only, as
// controls_ has no lock of its own.
bool ZTKPoolManager::startWorkers(std::int64_t count, bool initEngine) {
    mainThread_.check();
    for (std::int64_t i = 0; i < count; ++i) {
        // One control per worker, with the queue and the condition shared by the whole pool. The
        // pool keeps the control in controls_ so that applyGlobalOptions() can reach the worker
        // later.
        auto control = std::make_shared<WorkerControl>();
        const bool loader = i == 0 && initEngine;
        control->loaddata = loader;
        control->queue = poolQueue_;
        control->condition = workAvailable_;
        control->poolType = poolType_;
        control->nimbrel = nimbrel_ ? 1 : 0;
        controls_.push_back(control);
        // The worker gets the pool as a weak pointer, since the pool's operation queue owns the
        // worker and a strong one would close a cycle.
        auto worker = std::make_shared<ZTKScanOperation>(control, weak_from_this());
        if (loader) {
            // The settings client is made here, on the main thread, so that it hears the
            // settings service restart and the worker can publish its version again.
            worker->setSettingsClient(
                KVQGlobalSettingsClient::commonSettingsClientWithDelegate(worker));
        }
        // Last step for each worker: its thread may run main() as soon as it is added, so the
        // control and the settings client must be in place by then.
        poolOperations_.addOperation(std::move(worker));
    }
    // Half of the workers that may run at once: a plain user whose requesters stall its reads
    // leaves the rest to everyone else.
    const std::size_t running = std::min(controls_.size(), kMaxConcurrentOperations);
    std::lock_guard lock(workAvailable_->mutex);
    // controls_ includes workers of earlier calls. Five running workers give a share of 2; a
    // single one gives 1 / 2 = 0, which the max lifts to 1, as a share of 0 would leave a plain
    // user no worker.
    workAvailable_->userShare = std::max<std::size_t>(1, running / 2);
    return true;
}

void ZTKPoolManager::stopAllWorkers() {
    scand_log(Level::Info, "Pool %s stopping all workers", poolName_.c_str());
    // Posted before the steps below, so that word of the shutdown goes out ahead of the join,
    // which lasts until the worker threads have ended.
    notify::DistributedNotificationCenter::defaultCenter().post(kScanServerShutdownNotification);
    stopFetches();
    poolOperations_.cancelAllOperations();
    {
        std::lock_guard lock(workAvailable_->mutex);
        workAvailable_->workAvailable.notify_all();
    }
    poolOperations_.waitUntilAllOperationsAreFinished();
}

// Used once at set-up, where the value is needed before going on; later changes are read with
// boolForKeyAsync().
bool ZTKPoolManager::getNimbrelSetting() {
    return KVQGlobalSettingsClient::commonSettingsClientWithDelegate({})->boolForKey(
        std::string(commonsettings::kNimbrelEnabledKey));
}

std::string ZTKPoolManager::description() const {
    char text[512];
    // A long pool name is cut, not overrun: snprintf writes at most 511 characters and the
    // terminator.
    std::snprintf(text, sizeof text, "Pool: %s operations: %ld (%ld/%ld) work requests: %ld",
                  poolName_.c_str(), static_cast<long>(poolOperations_.operationCount()),
                  static_cast<long>(minThreads_), static_cast<long>(maxThreads_),
                  static_cast<long>(poolQueue_->numberOfElements()));
    return text;
}

// True for root and for the user this service runs as. Besides the control calls, this decides who
// is exempt from the request limits in checkRequestRoomLocked().
bool ZTKPoolManager::mayControl(const ipc::CallContext& context) {
    return context.caller.uid == 0 || context.caller.uid == ::geteuid();
}

// The target of PoolForwarder. Arguments are read with at(), so a call with too few of them ends
// in an exception instead of a read past the end.
ipc::Argument ZTKPoolManager::invoke(const std::string& selector, ipc::Arguments arguments,
                                     const ipc::CallContext& context) {
    if (selector == kScanSelector) {
        scan(std::move(arguments.at(0)), context);
        return {};
    }
    if (selector == kScanForResultsSelector) {
        scanWhole(arguments.at(0).takeValue(), context, Answer::WithResult);
        return {};
    }
    if (selector == kUpdateDataSelector) {
        return updateData(context);
    }
    if (selector == kSetGlobalOptionsSelector) {
        const std::string* setting = arguments.at(1).value().ifString();
        return setGlobalOptionsForSetting(arguments.at(0).value(),
                                          setting == nullptr ? std::string() : *setting, context);
    }
    if (selector == kGetScanResultsSelector) {
        return getScanResultsForId(arguments.at(0), context);
    }
    throw ns::Exception(ns::NSInvalidArgumentException,
                        ipc::unrecognizedSelectorReason("ZTKPoolManager", selector));
}

void ZTKPoolManager::scan(ipc::Argument request, const ipc::CallContext& context) {
    // A plain value is the whole request as a property list; an object is the requester's own
    // request, whose properties still have to be asked for.
    if (!request.isObject()) {
        scanWhole(request.takeValue(), context, Answer::WhenQueued);
        return;
    }
    if (const auto proxy = std::dynamic_pointer_cast<ipc::Proxy>(request.object())) {
        proxy->setProtocolForProxy(&ZTKScanRequestProtocol());
    }
    // Without a connection there is none to record for stopFetches() or to close on a time-out, so
    // the properties are read directly.
    if (context.connection == nullptr) {
        fetchAndEnqueue(request.object(), context.caller.uid);
        return;
    }
    startFetch(request.object(), context.caller.uid, context);
}

// With WhenQueued, returning normally is the answer. With WithResult the reply is put off and
// handleWorkerScanResults() sends it with the result.
void ZTKPoolManager::scanWhole(pl::Value properties, const ipc::CallContext& context,
                               Answer answer) {
    std::shared_ptr<ZTKScanRequest> request;
    try {
        request = ZTKScanRequest::fromPropertyList(std::move(properties));
    } catch (const ns::Exception&) {
        // A requester that sends what no requester of ours sends is not heard again.
        if (context.connection != nullptr) {
            context.connection->invalidate();
        }
        throw;
    }
    const uid_t uid = context.caller.uid;
    {
        std::lock_guard lock(fetchMutex_);
        checkRequestRoomLocked(uid, context);
    }
    // The uid comes from the call's context, not from the property list, and is set before a
    // worker can see the request, because the result is later stored under it.
    request->requesterUid = uid;
    if (answer == Answer::WithResult) {
        request->resultReply = context.deferReply();
        if (request->resultReply == nullptr) {
            throw ns::Exception(ns::NSInvalidArgumentException,
                                "scanForResults: needs a requester that waits");
        }
    }
    // True means the request has been dealt with and must not be queued as well. It is lent by
    // reference, so on false this method still owns it and can queue it.
    if (ZTKScanOperation::scanWithIdleWorker(*workAvailable_, *poolQueue_, *request)) {
        return;
    }
    enqueue(std::move(request));
}

// The caller holds fetchMutex_, which guards fetches_ and fetchesStopped_. Throws when there is no
// room; a stopped pool refuses everyone, even those exempt from the limits.
void ZTKPoolManager::checkRequestRoomLocked(uid_t uid, const ipc::CallContext& context) const {
    if (fetchesStopped_) {
        throw ns::Exception(ns::NSInvalidArgumentException, "scan pool stopped");
    }
    if (mayControl(context)) {
        return;
    }
    const auto fetching = static_cast<std::size_t>(std::count_if(
        fetches_.begin(), fetches_.end(), [uid](const Fetch& fetch) { return fetch.uid == uid; }));
    // A fetch counts towards the queue limit because it becomes a queued request when it ends. If
    // that limit were 10, a user with 2 fetches and 8 queued requests would be refused, as 2 + 8
    // reaches it.
    if (fetching >= kMaxFetchesPerUser ||
        fetching + poolQueue_->numberOfElementsFrom(uid) >= kMaxQueuedRequestsPerUser) {
        throw ns::Exception(ns::NSInvalidArgumentException, "too many scan requests waiting");
    }
}

// The reading of one request's properties, sent without waiting on the main thread: the
// getters' answers as they come, and what to do once the last one is in.
struct ZTKPoolManager::RequestReading {
    // Weak, so that a reading under way does not keep the pool alive; finishReading() answers with
    // a failure if it is gone.
    std::weak_ptr<ZTKPoolManager> pool;
    std::uint64_t fetchId = 0;
    uid_t uid = 0;
    std::shared_ptr<ipc::Connection> connection;
    std::shared_ptr<ipc::DeferredReply> reply;
    // The request's proxy, kept until every getter is answered: the answers belong to it.
    std::shared_ptr<ipc::Proxy> request;
    // One slot per getter, at its index in propertyGetters(), so the order in which answers come
    // in does not matter.
    std::vector<ipc::Argument> answers;
    // Set by a getter that failed or could not be sent. Once it is set the request is not queued,
    // whatever the other getters answer.
    std::optional<ns::Exception> failure;
    // Getters not yet answered, and one more while they are being sent.
    std::size_t remaining = 0;
};

// Registers the fetch, sends the getters and returns; the callback that brings the count to zero
// runs finishReading(). Nothing locks the shared reading, so the callbacks must come on the thread
// that sends.
void ZTKPoolManager::startFetch(std::shared_ptr<ipc::DistantObject> remote, uid_t uid,
                                const ipc::CallContext& context) {
    const auto proxy = std::dynamic_pointer_cast<ipc::Proxy>(remote);
    if (proxy == nullptr) {
        // One of this process's own objects handed back: its properties need no waiting.
        fetchAndEnqueue(remote, uid);
        return;
    }
    auto reading = std::make_shared<RequestReading>();
    {
        // Check and entry happen under one lock: two calls cannot both take a user's last place,
        // and stopFetches() cannot slip in between and miss the new fetch.
        std::lock_guard lock(fetchMutex_);
        checkRequestRoomLocked(uid, context);
        reading->fetchId = ++lastFetchId_;
        fetches_.push_back(Fetch{reading->fetchId, uid, context.connection});
    }
    const std::vector<std::string>& getters = ZTKScanRequest::propertyGetters();
    reading->pool = weak_from_this();
    reading->uid = uid;
    reading->connection = context.connection;
    reading->request = proxy;
    // Answered once the request is queued, or with the failure.
    reading->reply = context.deferReply();
    reading->answers.resize(getters.size());
    // With 6 getters this starts at 7. Even if six answers came during the loop, the count would
    // stay at 1 until the decrement after it, so finishReading() runs once and not before the
    // sending is over.
    reading->remaining = getters.size() + 1;
    // Every getter goes out at once, and none is waited for: the requester answers them in
    // turn, and one who stalls holds neither this thread nor anyone else's requests. Each
    // answer is due within the connection's reply time-out.
    for (std::size_t index = 0; index < getters.size(); ++index) {
        try {
            proxy->sendAsync(getters[index], {}, [reading, index](ipc::CallOutcome outcome) {
                if (outcome.exception) {
                    if (!reading->failure) {
                        reading->failure = std::move(outcome.exception);
                    }
                } else {
                    reading->answers[index] = std::move(outcome.result);
                }
                if (--reading->remaining == 0) {
                    finishReading(*reading);
                }
            });
        } catch (const std::exception& failure) {
            const auto* named = dynamic_cast<const ns::Exception*>(&failure);
            reading->failure =
                named != nullptr ? *named : ns::Exception(ns::NSGenericException, failure.what());
            // Takes off the getter that could not be sent and those after it, as no answer will
            // come for them. With 6 getters and a failure at index 2, 7 loses 4 and leaves 3: two
            // sent getters and the loop's own one.
            reading->remaining -= getters.size() - index;
            break;
        }
    }
    if (--reading->remaining == 0) {
        finishReading(*reading);
    }
}

// Each path through here answers the deferred reply once, with success or failure, so that the
// requester is not left waiting.
void ZTKPoolManager::finishReading(RequestReading& reading) {
    reading.request.reset();
    const std::shared_ptr<ZTKPoolManager> pool = reading.pool.lock();
    if (pool != nullptr) {
        std::lock_guard lock(pool->fetchMutex_);
        // Done before the request is queued, so that it does not count both as a fetch and as a
        // queued request. Finds nothing if stopFetches() has already emptied the list.
        std::erase_if(pool->fetches_,
                      [&reading](const Fetch& fetch) { return fetch.id == reading.fetchId; });
    }
    if (reading.failure) {
        // A requester that let a property wait past its time-out is not heard again, as a call
        // that waited for it would have closed the connection.
        if (reading.failure->name == ns::NSPortTimeoutException) {
            reading.connection->invalidate();
        }
        reading.reply->fail(reading.failure->name, reading.failure->reason);
        return;
    }
    if (pool == nullptr) {
        reading.reply->fail(ns::NSInvalidArgumentException, "scan pool stopped");
        return;
    }
    try {
        std::shared_ptr<ZTKScanRequest> request =
            ZTKScanRequest::fromAnswers(std::move(reading.answers));
        pool->enqueueRead(std::move(request), reading.uid);
        // Sent after queueing, so a good answer means the request is in the queue. An
        // ns::Exception from building or queueing it becomes a failure reply instead.
        reading.reply->reply({});
    } catch (const ns::Exception& failure) {
        reading.reply->fail(failure.name, failure.reason);
    }
}

// Reads the properties within the call itself; taken for calls without a connection and for
// objects that are not proxies.
void ZTKPoolManager::fetchAndEnqueue(const std::shared_ptr<ipc::DistantObject>& remote, uid_t uid) {
    enqueueRead(ZTKScanRequest::fromRemote(*remote), uid);
}

void ZTKPoolManager::enqueueRead(std::shared_ptr<ZTKScanRequest> request, uid_t uid) {
    request->requesterUid = uid;
    // A stream object of this process is not a Proxy, so the cast gives null and no protocol is
    // set.
    if (const auto proxy = std::dynamic_pointer_cast<ipc::Proxy>(request->proxy)) {
        proxy->setProtocolForProxy(&ZTKStreamRequesterProtocol());
    }
    enqueue(std::move(request));
}

void ZTKPoolManager::enqueue(std::shared_ptr<ZTKScanRequest> request) {
    {
        // Adding under the condition's mutex keeps a worker that has just found the queue empty
        // under it from going to sleep and missing this request.
        std::lock_guard lock(workAvailable_->mutex);
        poolQueue_->enqueue(std::move(request));
    }
    // Every idle worker looks: one whose share of this uid is used up passes it over. Woken
    // after the lock is let go, so that a worker does not wake only to wait for it.
    workAvailable_->workAvailable.notify_all();
}

void ZTKPoolManager::stopFetches() {
    // The connections are collected under the lock and closed after it, because closing one can
    // fail its pending getters and lead to finishReading(), which takes fetchMutex_ itself.
    std::vector<std::shared_ptr<ipc::Connection>> connections;
    {
        std::lock_guard lock(fetchMutex_);
        fetchesStopped_ = true;
        for (const Fetch& fetch : fetches_) {
            connections.push_back(fetch.connection);
        }
        fetches_.clear();
    }
    // Ends the wait for the properties at once: the requester is told the call failed.
    for (const auto& connection : connections) {
        // No null check is needed: scan() calls startFetch() only for calls that have a
        // connection.
        connection->invalidate();
    }
}

bool ZTKPoolManager::updateData(const ipc::CallContext& context) {
    if (!mayControl(context)) {
        scand_log(Level::Error, "updateData refused for uid %u",
                  static_cast<unsigned>(context.caller.uid));
        return false;
    }
    scand_log(Level::Info, "Updating virus JDFs");
    mainThread_.check();
    // The answer waits for the reload, so that a caller hears when the new data did not load;
    // the data-loading worker may be in the other pool, and reloads for both.
    std::shared_ptr<ipc::DeferredReply> reply = context.deferReply();
    const bool asked = DataReloads::ask([reply](bool loaded) {
        if (reply != nullptr) {
            reply->reply(pl::Value(loaded));
        }
    });
    // No reload was asked for, so the reply is sent here; otherwise the caller would go on waiting
    // for it.
    if (!asked && reply != nullptr) {
        reply->reply(pl::Value(true));
    }
    return true;
}

// False means the caller may not control the pool. A setting other than kNimbrelSetting is
// accepted and changes nothing.
bool ZTKPoolManager::setGlobalOptionsForSetting(const pl::Value& value, const std::string& setting,
                                                const ipc::CallContext& context) {
    if (!mayControl(context)) {
        scand_log(Level::Error, "setGlobalOptions:forSetting: refused for uid %u",
                  static_cast<unsigned>(context.caller.uid));
        return false;
    }
    if (setting == kNimbrelSetting) {
        const auto number = value.ifInteger();
        const auto boolean = value.ifBool();
        // An integer is looked at first and reduced to 0 or 1, so 5 becomes 1. Failing that a
        // boolean is used, and a value that is neither gives 0.
        applyGlobalOptions(number ? (*number != 0 ? 1 : 0) : (boolean && *boolean ? 1 : 0));
    }
    return true;
}

void ZTKPoolManager::applyGlobalOptions(std::int64_t nimbrel) {
    mainThread_.check();
    for (const auto& control : controls_) {
        control->nimbrel = static_cast<std::int32_t>(nimbrel);
        // Raised after the value is stored: a worker that saw the flag first could pick up the old
        // setting.
        control->update = true;
    }
}

ipc::Argument ZTKPoolManager::getScanResultsForId(const ipc::Argument& scanId,
                                                  const ipc::CallContext& context) {
    const std::string* id = scanId.value().ifString();
    if (id == nullptr) {
        return {};
    }
    // Looked up under the caller's uid as well as the id, so one user's id does not lead to
    // another user's result. An unknown id gives an empty answer, not an exception.
    std::optional<pl::Dictionary> result = scanResults_.take(context.caller.uid, *id);
    if (!result) {
        return {};
    }
    return pl::Value(std::move(*result));
}

void ZTKPoolManager::handleGlobalSettingsDidChange(
    const notify::DistributedNotification& notification) {
    const auto key = notification.userInfo.find(KVQGlobalSettingsKeyModified);
    // Changes to other settings are ignored here. The notification is used only for the key's
    // name; the value is then asked of the settings service.
    if (key == notification.userInfo.end() ||
        key->second.stringOr("") != commonsettings::kNimbrelEnabledKey) {
        return;
    }
    // Read without waiting: this loop serves every client of the pool. The setting in force stays
    // until the answer comes, and when the read fails. The reader is the pool's, so its answer
    // never comes after the pool is gone.
    if (!nimbrelReader_) {
        nimbrelReader_ = KVQGlobalSettingsClient::commonSettingsClientWithDelegate({});
    }
    nimbrelReader_->boolForKeyAsync(std::string(commonsettings::kNimbrelEnabledKey),
                                    [this](std::optional<bool> current) {
                                        if (current) {
                                            applyNimbrelSetting(*current);
                                        }
                                    });
}

void ZTKPoolManager::applyNimbrelSetting(bool current) {
    mainThread_.check();
    // An unchanged value stops here, so workers are not told to update for nothing.
    if (current == nimbrel_) {
        return;
    }
    // Kept for workers started later; the call below passes the value to those that already exist.
    nimbrel_ = current;
    setGlobalOptionsForSetting(pl::Value(current ? 1 : 0), kNimbrelSetting,
                               ipc::CallContext::local());
}

bool ZTKPoolManager::connectionShouldMakeNewConnection(ipc::Server& parent,
                                                       ipc::Connection& newConnection) {
    // A requester that stalls in an answer (a request's properties, sendRequest:) holds a
    // worker or the main thread only this long.
    newConnection.setReplyTimeout(kRequesterReplyTimeout);
    // Whether the connection is accepted is the authenticator's decision; the pool itself adds
    // only the time-out.
    return authenticator_->connectionShouldMakeNewConnection(parent, newConnection);
}

pl::Data ZTKPoolManager::authenticationDataForComponents() {
    return authenticator_->authenticationDataForComponents();
}

bool ZTKPoolManager::authenticateComponentsWithData(const pl::Data& data) {
    return authenticator_->authenticateComponentsWithData(data);
}

void ZTKPoolManager::handleWorkerScanResults(ZTKScanOperation& /*worker*/,
                                             const ZTKScanRequest& request, pl::Dictionary result) {
    // This requester is still waiting in its call, so the result goes straight to it and is
    // neither stored nor announced.
    if (request.resultReply != nullptr) {
        request.resultReply->reply(pl::Value(std::move(result)));
        return;
    }
    // Stored before the notification is posted: a client that asks as soon as it hears of the
    // result has to find it.
    scanResults_.store(request.requesterUid, request.scanID, std::move(result));
    notify::DistributedNotificationCenter::defaultCenter().post(
        kScanResultsNotification, {}, pl::Dictionary{{kScanIdKey, pl::Value(request.scanID)}});
}

// Signals the whole process instead of calling stopAllWorkers(), which joins the worker threads: a
// worker that called it from its own thread would wait for itself.
void ZTKPoolManager::handleWorkerInitFailed(ZTKScanOperation& /*worker*/) {
    scand_log(Level::Error, "worker init failed... shutting down");
    ::kill(::getpid(), SIGINT);
}

} // namespace tavrel::scand

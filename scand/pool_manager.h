// ZTKPoolManager: one pool of engine workers published as a service ("TavrelOnDemandScan", type
// 0, or "TavrelWebScan", type 1) behind a protocol checker for ZTKScanProtocol and the suite's
// connection authenticator. It takes requests (`scan:`), keeps each result for its requester
// until fetched (`getScanResultsForId:`) or answers it to a requester that waits for it
// (`scanForResults:`), relays reloads (`updateData`) and live-lookup changes
// (`setGlobalOptions:forSetting:`, and the common setting "NimbrelEnabled") to its workers.
// `updateData` answers once the reload is done: NO when the new data did not load (the data in
// force stays and scanning goes on), YES at once while no data-loading worker runs.
//
// Who may do what: anyone who can connect may scan and fetch their own results (stored under the
// caller's kernel-verified uid and the scan id); reloads and live-lookup changes only root and
// the daemon's own uid; "NimbrelEnabled" changes are heard only from those senders.
//
// Each plain user may keep only a share of the workers busy (PoolCondition), and may have only
// so many requests read or waiting at once.
//
// Not for: scanning (scan_operation.h).
// Threads: created, called over IPC and stopped on the main thread (its run loop). `scan:` with a
// request by reference asks the request for all its properties at once without waiting, and
// queues it and answers the requester on the main thread when the answers are in, so that a
// requester who stalls holds neither the main thread nor the other clients; a request sent whole is
// scanned on the main thread as it comes, with the engine of an idle worker, or queued when none is
// idle (ZTKScanOperation::scanWithIdleWorker). Worker threads, and the main thread for what it
// scans, store and announce results, or answer a requester that waits (handleWorkerScanResults);
// workers ask for the daemon's end (handleWorkerInitFailed). Lock order: the pool condition's
// mutex, then the work queue's own lock; the result store's lock is never held with either; the
// fetches' lock is taken alone.
#pragma once

#include "foundation/distantobject/connection_authenticator.h"
#include "foundation/settingsclient/settings_client.h"
#include "platform/ipc/server.h"
#include "platform/notify/distributed_center.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"
#include "scand/scan_operation.h"
#include "scand/scan_results.h"

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::scand {

// At most this many workers of a pool run at once; the others wait for a free place.
inline constexpr std::size_t kMaxConcurrentOperations = 16;
// Requests one plain user may have waiting in a pool; more are refused.
inline constexpr std::size_t kMaxQueuedRequestsPerUser = 64;
// Requests of one plain user whose properties the pool may be reading at once; more are refused.
inline constexpr std::size_t kMaxFetchesPerUser = 8;
// How long a worker waits for a requester's answer to sendRequest:, and the pool for each
// property of a request, before the requester's connection is closed; whatever the requester
// sends meanwhile.
inline constexpr std::chrono::seconds kRequesterReplyTimeout{5};

// The pool's operation queue: each worker on a thread of its own, at most
// kMaxConcurrentOperations running main() at a time, given their places in the order they were
// added. The order matters: the first worker loads the virus data that the others wait for
// once running, so others taking every place first would wait for it for ever.
class OperationQueue {
  public:
    ~OperationQueue();
    void addOperation(std::shared_ptr<ZTKScanOperation> operation);
    void cancelAllOperations();
    void waitUntilAllOperationsAreFinished();
    std::size_t operationCount() const;
    // Workers that have entered main() and not yet left it.
    std::size_t runningCount() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable placeFree_;
    std::size_t running_ = 0;
    bool cancelled_ = false;
    // Tickets of the operations still waiting for a place, the oldest first.
    std::uint64_t nextTicket_ = 0;
    std::set<std::uint64_t> waiting_;
    std::vector<std::shared_ptr<ZTKScanOperation>> operations_;
    std::vector<std::thread> threads_;
};

class ZTKPoolManager final : public ipc::DistantObject,
                             public ipc::ConnectionDelegate,
                             public ScanWorkerObserver,
                             public std::enable_shared_from_this<ZTKPoolManager> {
    struct PrivateTag {};

  public:
    // initWithPoolName:withType: on the main thread's loop; nullptr after "Failed to register
    // pool %@".
    static std::shared_ptr<ZTKPoolManager> initWithPoolName(RunLoop& loop, const std::string& name,
                                                            std::int32_t type);
    ZTKPoolManager(PrivateTag, std::string name, std::int32_t type);
    ~ZTKPoolManager() override;

    void setWorkerLimitsMin(std::int64_t minimum, std::int64_t maximum);
    // {"workersToStart": number, "shouldInitEngine": boolean}
    void startWithInfo(const pl::Dictionary& info);
    bool startWorkers(std::int64_t count, bool initEngine);
    void stopAllWorkers();
    bool getNimbrelSetting();
    std::string description() const;

    const std::string& poolName() const { return poolName_; }
    std::int32_t poolType() const { return poolType_; }
    bool nimbrel() const { return nimbrel_; }
    const std::shared_ptr<ZTKWorkQueue>& poolQueue() const { return poolQueue_; }
    ScanResultStore& scanResults() { return scanResults_; }

    // ZTKScanProtocol, behind the protocol checker.
    ipc::Argument invoke(const std::string& selector, ipc::Arguments arguments,
                         const ipc::CallContext& context) override;

    // The connection authenticator's answers are the pool's.
    bool connectionShouldMakeNewConnection(ipc::Server& parent,
                                           ipc::Connection& newConnection) override;
    pl::Data authenticationDataForComponents() override;
    bool authenticateComponentsWithData(const pl::Data& data) override;

    void handleWorkerScanResults(ZTKScanOperation& worker, const ZTKScanRequest& request,
                                 pl::Dictionary result) override;
    void handleWorkerInitFailed(ZTKScanOperation& worker) override;

  private:
    // One request whose properties are being read.
    struct Fetch {
        std::uint64_t id;
        uid_t uid;
        std::shared_ptr<ipc::Connection> connection;
    };
    struct RequestReading;

    void scan(ipc::Argument request, const ipc::CallContext& context);
    // How a request sent whole is answered: once queued (scan:), or with its result once scanned
    // (scanForResults:).
    enum class Answer { WhenQueued, WithResult };
    // A request sent whole: queued at once; a malformed one is refused and its connection ended.
    void scanWhole(pl::Value properties, const ipc::CallContext& context, Answer answer);
    // Raises when the pool is stopping or a plain user `uid` has as many requests read or
    // waiting as it may; with fetchMutex_ held.
    void checkRequestRoomLocked(uid_t uid, const ipc::CallContext& context) const;
    void enqueue(std::shared_ptr<ZTKScanRequest> request);
    // Reads a request by waiting for each property, and queues it; raises what the reading
    // raises (for a call made in process, or an object of this process's own handed back).
    void fetchAndEnqueue(const std::shared_ptr<ipc::DistantObject>& remote, uid_t uid);
    void enqueueRead(std::shared_ptr<ZTKScanRequest> request, uid_t uid);
    // Asks a remote request for its properties without waiting; the answers queue it and
    // answer the requester on the main thread (finishReading).
    void startFetch(std::shared_ptr<ipc::DistantObject> remote, uid_t uid,
                    const ipc::CallContext& context);
    static void finishReading(RequestReading& reading);
    void stopFetches();
    bool updateData(const ipc::CallContext& context);
    bool setGlobalOptionsForSetting(const pl::Value& value, const std::string& setting,
                                    const ipc::CallContext& context);
    ipc::Argument getScanResultsForId(const ipc::Argument& scanId, const ipc::CallContext& context);
    void handleGlobalSettingsDidChange(const notify::DistributedNotification& notification);
    void applyNimbrelSetting(bool current);
    void applyGlobalOptions(std::int64_t nimbrel);
    static bool mayControl(const ipc::CallContext& context);

    std::string poolName_;
    std::int32_t poolType_;
    std::unique_ptr<ipc::Server> poolConnection_;
    std::shared_ptr<ipc::DistantObject> protocolChecker_;
    std::shared_ptr<KVQConnectionAuthenticator> authenticator_;
    std::int64_t minThreads_ = 0;
    std::int64_t maxThreads_ = 0;
    std::shared_ptr<ZTKWorkQueue> poolQueue_;
    OperationQueue poolOperations_;
    std::shared_ptr<PoolCondition> workAvailable_;
    std::vector<std::shared_ptr<WorkerControl>> controls_; // main thread only
    ThreadAffinity mainThread_;
    ScanResultStore scanResults_;
    std::mutex fetchMutex_; // guards fetches_, lastFetchId_ and fetchesStopped_
    std::list<Fetch> fetches_;
    std::uint64_t lastFetchId_ = 0;
    bool fetchesStopped_ = false;
    bool nimbrel_ = false;
    std::shared_ptr<KVQGlobalSettingsClient> nimbrelReader_; // main thread only
    notify::DistributedNotificationCenter::Registration settingsObserver_;
};

} // namespace tavrel::scand

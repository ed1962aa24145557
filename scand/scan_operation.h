// ZTKScanOperation: one worker of a pool. It owns an engine instance set up for its pool's kind
// of content, takes requests from the pool's work queue one at a time, scans them (a stream read
// from the requester, or a buffer), and hands the scan result dictionary to its pool. The
// data-loading worker (the first worker of the first pool) also loads the virus data, publishes
// "OrvexVersion" to the common settings, and reloads when a pool asks (DataReloads).
//
// Not for: receiving requests or keeping results (pool_manager.h).
// Threads: main() runs on the worker's own thread for the daemon's life; while it waits for a
// request, the pool's main thread may borrow its engine for one request (scanWithIdleWorker),
// and the worker takes nothing until it is given back. The control block is
// written by the main thread (setGlobalOptions:forSetting:) and read by the worker between
// requests. globalSettingsServerDidRestart runs on the main thread (the settings client
// belongs to it) and republishes the version dictionary under its lock.
#pragma once

#include "clients/scand/scan_request.h"
#include "foundation/settingsclient/settings_client.h"
#include "scand/vg_orvex.h"
#include "scand/work_queue.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tavrel::scand {

class ZTKScanOperation;

// A whole buffer up to this size is scanned at once by the thread that read it when a worker is
// idle (ZTKScanOperation::scanWithIdleWorker): reading this much takes the engine less time than
// the hand-over to a worker's thread takes to wake it.
inline constexpr std::size_t kMaxScanAtOnceBytes = 1024 * 1024;

// The pool's condition, shared with its workers: `scan:` enqueues and workers dequeue holding it.
// It also keeps each plain user to a share of the workers, so that requesters who stall their
// reads cannot hold every worker.
struct PoolCondition {
    std::mutex mutex;
    std::condition_variable workAvailable;
    // Guarded by `mutex`.
    std::size_t userShare = 1;               // workers one plain uid may keep busy at once
    std::map<uid_t, std::size_t> busyByUser; // workers busy with each plain uid's requests
    std::vector<ZTKScanOperation*> idle;     // workers waiting for a request, to be lent

    // With `mutex` held: whether a worker may take a request of `uid` now.
    bool mayServe(uid_t uid) const;
    // With `mutex` held: a worker took, or is done with, a request of `uid`.
    void workerTook(uid_t uid);
    void workerDone(uid_t uid);
};

// A worker's control dictionary.
struct WorkerControl {
    std::shared_ptr<ZTKWorkQueue> queue;
    std::shared_ptr<PoolCondition> condition;
    std::int32_t poolType = 0;
    std::atomic<bool> loaddata{false}; // set at creation for the data-loading worker
    std::atomic<std::int32_t> nimbrel{0};
    std::atomic<bool> update{false};
};

// The reloads of the virus data asked of this process. Either pool may be asked (updateData);
// the data-loading worker reloads for the whole process and each asker hears whether the new
// data was loaded. A reload that fails leaves the data in force, and the workers go on with it.
// Threads: ask from the pools' main thread; the rest from the data-loading worker. Lock order:
// the loader's pool condition mutex, then the reloads' own.
class DataReloads {
  public:
    // Called once, on the data-loading worker's thread, with whether the data was loaded.
    using Answer = std::function<void(bool loaded)>;

    // False, `answer` dropped, when no data-loading worker runs: one that starts later loads the
    // data in force anyway.
    static bool ask(Answer answer);
    // The data-loading worker, from before its first load (a reload asked during that load is
    // not lost) until it ends; the answers still owed then are given as not loaded.
    static void attach(std::shared_ptr<WorkerControl> loader);
    static void detach();
    // With the loader's pool condition mutex held: whether a reload was asked since the last
    // one, and the answers it owes.
    static bool takeAsked(std::vector<Answer>& answers);
};

inline constexpr const char* kOrvexVersionKey = "OrvexVersion";
inline constexpr const char* kOrvexVersionSender = "com.tavrel.component.server";

class ZTKScanOperation;

// What a worker tells its pool ("ScanWorkerResultReady", "ScanWorkerOrvexError"); called on the
// worker's thread, or on the thread its engine is lent to.
class ScanWorkerObserver {
  public:
    virtual ~ScanWorkerObserver() = default;
    virtual void handleWorkerScanResults(ZTKScanOperation& worker, const ZTKScanRequest& request,
                                         pl::Dictionary result) = 0;
    virtual void handleWorkerInitFailed(ZTKScanOperation& worker) = 0;
};

class ZTKScanOperation final : public KVQGlobalSettingsClientDelegate {
  public:
    ZTKScanOperation(std::shared_ptr<WorkerControl> control,
                     std::weak_ptr<ScanWorkerObserver> observer);
    // The common settings client, for the data-loading worker only (made on the main thread so
    // that it hears the settings service restart there). Before the worker starts.
    void setSettingsClient(std::shared_ptr<KVQGlobalSettingsClient> settings);
    ~ZTKScanOperation() override;

    void main();
    void cancel() { cancelled_ = true; }

    // Scans `request`, sent whole, on the calling thread with the engine of a worker that waits
    // for work, and hands the result to the worker's pool as the worker would: true. The worker
    // waits until the scan is over. Does nothing (false) unless a worker is idle, no request
    // waits in the queue (it would be overtaken), the requester's share allows one more and the
    // request is a buffer of at most kMaxScanAtOnceBytes; false too, the request left for a
    // worker, when the engine would go further than reading the buffer (an archive to unpack,
    // a threat or an error to report). For the pool's main thread.
    static bool scanWithIdleWorker(PoolCondition& condition, const ZTKWorkQueue& queue,
                                   const ZTKScanRequest& request);
    bool isCancelled() const { return cancelled_; }

    const std::shared_ptr<WorkerControl>& controlDict() const { return control_; }
    std::optional<pl::Dictionary> versionDictionary() const;

    void globalSettingsServerDidRestart(KVQGlobalSettingsClient& client) override;

    // Whether a worker of this process could not set up its engine or load the virus data, so
    // that the daemon, which then stops, does not end as if it had been asked to.
    static bool anyWorkerFailedToStart();

  private:
    enum class WaitOutcome { Request, Cancelled, Failed };
    WaitOutcome waitForRequest(bool dataLoader, std::shared_ptr<ZTKScanRequest>& request);
    enum class Handled { Done, Failed, LeftForWorker };
    // Scans and hands the result on; on a lent engine (`lent`), stops at the engine's first
    // question and hands nothing on (LeftForWorker). Failed: the engine could not take the
    // request's settings.
    Handled handle(const ZTKScanRequest& request, bool lent = false);
    pl::Dictionary scan(const ZTKScanRequest& request);
    // The data-loading worker's reload: whether the new data was loaded.
    bool reloadData();
    void publish(pl::Dictionary dictionary);
    void initFailed();

    std::shared_ptr<WorkerControl> control_;
    std::weak_ptr<ScanWorkerObserver> observer_;
    std::shared_ptr<KVQGlobalSettingsClient> settings_;
    EngineContext context_;
    std::atomic<bool> cancelled_{false};
    // Guarded by the pool condition's mutex: the engine is lent to the pool's main thread, and
    // the lent engine could not take the request's settings (the worker then ends as failed).
    bool lent_ = false;
    bool failedWhileLent_ = false;
    bool wokenWhileLent_ = false; // woke while lent, so no longer asleep in the idle list
    mutable std::mutex versionMutex_;
    std::optional<pl::Dictionary> versionDictionary_;
};

// The result code and text of an engine answer (step k of a scan).
struct MappedResult {
    std::int64_t code;
    std::string text; // "" for 0 and 4 (the threat name is filled in by the caller)
};
MappedResult mapEngineResult(ORVEX_RESULT result);

} // namespace tavrel::scand

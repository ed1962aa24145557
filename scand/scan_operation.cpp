#include "scand/scan_operation.h"

#include "clients/scand/scan_protocol.h"
#include "foundation/logger/logger.h"
#include "outside/orvex/data_paths.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/proxy.h"
#include "platform/paths/paths.h"
#include "platform/runloop/run_loop.h"
#include "scand/scand_log.h"

#include <unistd.h>
#include <utility>
#include <vector>

namespace tavrel::scand {
namespace {

using log::Level;

constexpr std::size_t kMaxResultText = 511;

// The virus data is loaded once for the whole process, by the data-loading worker. Every other
// worker takes its first request only after that: a scan before the data is in answers "main
// data missing" and races the load.
class DataLoadLatch {
  public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            loaded_ = true;
        }
        loadedChanged_.notify_all();
    }
    // False when the worker was cancelled first.
    bool waitUntilLoaded(const ZTKScanOperation& worker) {
        std::unique_lock lock(mutex_);
        while (!loaded_) {
            if (worker.isCancelled()) {
                return false;
            }
            // Cancelling does not signal this latch: look again now and then.
            loadedChanged_.wait_for(lock, std::chrono::milliseconds(50));
        }
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable loadedChanged_;
    bool loaded_ = false;
};

DataLoadLatch& dataLoadLatch() {
    static DataLoadLatch latch;
    return latch;
}

struct DataReloadState {
    std::mutex mutex; // guards every field
    std::shared_ptr<WorkerControl> loader;
    bool asked = false;
    std::vector<DataReloads::Answer> answers;
};

DataReloadState& dataReloads() {
    static DataReloadState state;
    return state;
}

// A file request is worth scanning only while its requester can still answer.
bool requesterReachable(const ZTKScanRequest& request) {
    if (request.scanType == kScanTypeBuffer) {
        return true;
    }
    if (request.proxy == nullptr) {
        return false;
    }
    const auto remote = std::dynamic_pointer_cast<ipc::Proxy>(request.proxy);
    return remote == nullptr || remote->connection()->isValid();
}

std::int32_t archiveFlagOf(const ZTKScanRequest& request) {
    if (!request.scanOptions) {
        return -1;
    }
    const auto found = request.scanOptions->find(kScanOptionsArchive);
    if (found == request.scanOptions->end()) {
        return -1;
    }
    if (const auto number = found->second.ifInteger()) {
        return *number != 0 ? 1 : 0;
    }
    if (const auto boolean = found->second.ifBool()) {
        return *boolean ? 1 : 0;
    }
    return -1;
}

// Root and the daemon's own user are the suite itself: they are not held to a share.
bool sharedWithoutLimit(uid_t uid) {
    return uid == 0 || uid == ::geteuid();
}

// Gives the worker taken for a request back to its uid's share when the request is done.
class WorkerTaken {
  public:
    WorkerTaken(PoolCondition& condition, uid_t uid) : condition_(condition), uid_(uid) {}
    ~WorkerTaken() {
        // The suite's own requests hold no share, so nobody passed one over for theirs: waking
        // the idle workers would only have them look and sleep again.
        if (sharedWithoutLimit(uid_)) {
            return;
        }
        {
            std::lock_guard lock(condition_.mutex);
            condition_.workerDone(uid_);
        }
        // A worker that passed over this uid's requests may take one now.
        condition_.workAvailable.notify_all();
    }
    WorkerTaken(const WorkerTaken&) = delete;
    WorkerTaken& operator=(const WorkerTaken&) = delete;

  private:
    PoolCondition& condition_;
    uid_t uid_;
};

} // namespace

bool PoolCondition::mayServe(uid_t uid) const {
    if (sharedWithoutLimit(uid)) {
        return true;
    }
    const auto busy = busyByUser.find(uid);
    return busy == busyByUser.end() || busy->second < userShare;
}

void PoolCondition::workerTook(uid_t uid) {
    if (!sharedWithoutLimit(uid)) {
        ++busyByUser[uid];
    }
}

void PoolCondition::workerDone(uid_t uid) {
    const auto busy = busyByUser.find(uid);
    if (busy != busyByUser.end() && --busy->second == 0) {
        busyByUser.erase(busy);
    }
}

bool DataReloads::ask(Answer answer) {
    DataReloadState& state = dataReloads();
    std::shared_ptr<PoolCondition> condition;
    {
        std::lock_guard lock(state.mutex);
        if (state.loader == nullptr) {
            return false;
        }
        state.asked = true;
        state.answers.push_back(std::move(answer));
        condition = state.loader->condition;
    }
    // Taken so that the loader, which looks under this mutex before it waits, cannot miss it.
    std::lock_guard lock(condition->mutex);
    condition->workAvailable.notify_all();
    return true;
}

void DataReloads::attach(std::shared_ptr<WorkerControl> loader) {
    DataReloadState& state = dataReloads();
    std::lock_guard lock(state.mutex);
    state.loader = std::move(loader);
}

void DataReloads::detach() {
    DataReloadState& state = dataReloads();
    std::vector<Answer> owed;
    {
        std::lock_guard lock(state.mutex);
        state.loader.reset();
        state.asked = false;
        owed.swap(state.answers);
    }
    for (Answer& answer : owed) {
        answer(false);
    }
}

bool DataReloads::takeAsked(std::vector<Answer>& answers) {
    DataReloadState& state = dataReloads();
    std::lock_guard lock(state.mutex);
    answers.swap(state.answers);
    return std::exchange(state.asked, false);
}

MappedResult mapEngineResult(ORVEX_RESULT result) {
    switch (static_cast<std::uint32_t>(result)) {
    case 0:
        return {kScanResultClean, ""};
    case 0x40203u:
        return {kScanResultThreat, ""};
    case 0x80040212u:
        return {kScanResultEncrypted, "encrypted file"};
    case 0x8004021au:
        return {kScanResultCorrupted, "corrupted file"};
    case 0x80040231u:
        return {kScanResultZipBomb, "scan aborted, possible zip bomb"};
    default:
        // The engine's own code, as the 32-bit value it is.
        return {static_cast<std::int64_t>(static_cast<std::uint32_t>(result)), "internal error"};
    }
}

ZTKScanOperation::ZTKScanOperation(std::shared_ptr<WorkerControl> control,
                                   std::weak_ptr<ScanWorkerObserver> observer)
    : control_(std::move(control)), observer_(std::move(observer)) {}

void ZTKScanOperation::setSettingsClient(std::shared_ptr<KVQGlobalSettingsClient> settings) {
    std::lock_guard lock(versionMutex_);
    settings_ = std::move(settings);
}

ZTKScanOperation::~ZTKScanOperation() {
    vg_orvex_destroy(context_);
}

std::optional<pl::Dictionary> ZTKScanOperation::versionDictionary() const {
    std::lock_guard lock(versionMutex_);
    return versionDictionary_;
}

void ZTKScanOperation::publish(pl::Dictionary dictionary) {
    std::lock_guard lock(versionMutex_);
    versionDictionary_ = std::move(dictionary);
    if (settings_ == nullptr) {
        return;
    }
    // The settings client belongs to the main thread: the write is made there.
    RunLoop::main().post([settings = settings_, version = pl::Value(*versionDictionary_)] {
        settings->setObjectForKeySender(version, kOrvexVersionKey, kOrvexVersionSender);
    });
}

void ZTKScanOperation::globalSettingsServerDidRestart(KVQGlobalSettingsClient& /*client*/) {
    std::lock_guard lock(versionMutex_);
    if (versionDictionary_ && settings_ != nullptr) {
        settings_->setObjectForKeySender(pl::Value(*versionDictionary_), kOrvexVersionKey,
                                         kOrvexVersionSender);
    }
}

namespace {
std::atomic<bool> workerFailedToStart{false};
} // namespace

bool ZTKScanOperation::anyWorkerFailedToStart() {
    return workerFailedToStart.load();
}

void ZTKScanOperation::initFailed() {
    workerFailedToStart = true;
    if (const auto observer = observer_.lock()) {
        observer->handleWorkerInitFailed(*this);
    }
}

void ZTKScanOperation::main() {
    LoggerReference logger = LoggerReference::open(kLoggerIdent, kLoggerFacility);
    const bool dataLoader = control_->loaddata.exchange(false);
    struct ReloadsServed {
        bool loader;
        ~ReloadsServed() {
            if (loader) {
                DataReloads::detach();
            }
        }
    } reloadsServed{dataLoader};
    if (dataLoader) {
        DataReloads::attach(control_);
    }
    bool ready = false;
    if (dataLoader) {
        pl::Dictionary dictionary;
        ready = vg_orvex_init(context_, true, &dictionary);
        if (ready) {
            publish(std::move(dictionary));
            dataLoadLatch().open();
        }
    } else {
        ready = vg_orvex_init(context_, false, nullptr);
    }
    if (!ready) {
        scand_log(Level::Error, "Orvex initialization failed");
        initFailed();
        return;
    }
    context_.poolType = control_->poolType;
    context_.archive = control_->poolType == 1 ? 1 : 0;
    context_.appControl = 0;
    context_.nimbrel = control_->nimbrel.load();
    if (!vg_orvex_setoptions(context_)) {
        initFailed();
        return;
    }
    scand_log(Level::Info, "Worker thread with context %p starting up",
              static_cast<void*>(&context_));
    if (!dataLoader && !dataLoadLatch().waitUntilLoaded(*this)) {
        vg_orvex_destroy(context_);
        scand_log(Level::Info, "Cleaning up Orvex context %p", static_cast<void*>(&context_));
        return;
    }

    for (;;) {
        std::shared_ptr<ZTKScanRequest> request;
        switch (waitForRequest(dataLoader, request)) {
        case WaitOutcome::Cancelled:
            vg_orvex_destroy(context_);
            scand_log(Level::Info, "Cleaning up Orvex context %p", static_cast<void*>(&context_));
            return;
        case WaitOutcome::Failed:
            initFailed();
            return;
        case WaitOutcome::Request:
            break;
        }
        if (request == nullptr) {
            continue;
        }
        const WorkerTaken taken(*control_->condition, request->requesterUid);
        if (!requesterReachable(*request)) {
            continue;
        }
        if (handle(*request) == Handled::Failed) {
            initFailed();
            return;
        }
    }
}

// Waits for a request under the pool's condition. The data-loading worker looks at "loaddata"
// each time before it takes a request, so that a reload asked for under steady load is not
// put off until the queue runs dry.
ZTKScanOperation::WaitOutcome
ZTKScanOperation::waitForRequest(bool dataLoader, std::shared_ptr<ZTKScanRequest>& request) {
    std::unique_lock lock(control_->condition->mutex);
    for (;;) {
        // A lent engine is in use on another thread until it is given back, cancelled or not;
        // the borrower wakes this worker when it gives the engine back.
        if (lent_) {
            wokenWhileLent_ = true;
            control_->condition->workAvailable.wait(lock);
            continue;
        }
        if (failedWhileLent_) {
            return WaitOutcome::Failed;
        }
        if (isCancelled()) {
            return WaitOutcome::Cancelled;
        }
        if (std::vector<DataReloads::Answer> answers;
            dataLoader && DataReloads::takeAsked(answers)) {
            const bool loaded = reloadData();
            // Answered without the pool's mutex: an answer goes out to the asker's connection.
            lock.unlock();
            for (DataReloads::Answer& answer : answers) {
                answer(loaded);
            }
            lock.lock();
            continue;
        }
        PoolCondition& condition = *control_->condition;
        request = control_->queue->dequeueFirst([&condition](const ZTKScanRequest& waiting) {
            return condition.mayServe(waiting.requesterUid);
        });
        if (request != nullptr) {
            condition.workerTook(request->requesterUid);
            return WaitOutcome::Request;
        }
        condition.idle.push_back(this);
        condition.workAvailable.wait(lock);
        std::erase(condition.idle, this);
    }
}

// The engine keeps the data in force when the new data does not load: the workers go on
// scanning with it rather than leave the machine without a scanner.
bool ZTKScanOperation::reloadData() {
    scand_log(Level::Notice, "Thread %p updating virus data", static_cast<void*>(this));
    pl::Dictionary dictionary;
    if (vg_orvex_reset(context_, &dictionary) != 0) {
        scand_log(Level::Error,
                  "the virus data in %s could not be loaded; scans go on with the data in force",
                  paths::resolve(orvex::kContainerFolder).c_str());
        return false;
    }
    publish(std::move(dictionary));
    return true;
}

bool ZTKScanOperation::scanWithIdleWorker(PoolCondition& condition, const ZTKWorkQueue& queue,
                                          const ZTKScanRequest& request) {
    if (request.scanType != kScanTypeBuffer || request.networkBuffer.size() > kMaxScanAtOnceBytes) {
        return false;
    }
    ZTKScanOperation* worker = nullptr;
    {
        std::lock_guard lock(condition.mutex);
        if (condition.idle.empty() || queue.numberOfElements() != 0 ||
            !condition.mayServe(request.requesterUid)) {
            return false;
        }
        worker = condition.idle.back();
        condition.idle.pop_back();
        worker->lent_ = true;
        condition.workerTook(request.requesterUid);
    }
    // Given back however the scan ends (an exception goes back to the caller, whose request it
    // was), so that the worker never waits for good.
    struct GiveBack {
        PoolCondition& condition;
        ZTKScanOperation& worker;
        uid_t uid;
        bool failed = false;
        ~GiveBack() {
            // Workers that passed this uid's requests over look at the queue again, as does
            // this one when it is to end or has woken meanwhile (for a request, a reload or its
            // end) and now waits for its engine; one still asleep where it waited for work is
            // idle again as it is, and waking it would only have it look and sleep again.
            bool wake = failed || !sharedWithoutLimit(uid);
            {
                std::lock_guard lock(condition.mutex);
                worker.lent_ = false;
                worker.failedWhileLent_ = failed;
                condition.workerDone(uid);
                if (std::exchange(worker.wokenWhileLent_, false)) {
                    wake = true;
                } else if (!failed) {
                    condition.idle.push_back(&worker);
                }
            }
            if (wake) {
                condition.workAvailable.notify_all();
            }
        }
    } giveBack{condition, *worker, request.requesterUid};
    const Handled handled = worker->handle(request, true);
    giveBack.failed = handled == Handled::Failed;
    return handled != Handled::LeftForWorker;
}

ZTKScanOperation::Handled ZTKScanOperation::handle(const ZTKScanRequest& request, bool lent) {
    if (control_->update.exchange(false)) {
        context_.nimbrel = control_->nimbrel.load();
        if (!vg_orvex_setNimbrel(context_)) {
            return Handled::Failed;
        }
        scand_log(Level::Notice, "Nimbrel is now %s", context_.nimbrel != 0 ? "on" : "off");
    }
    if (const std::int32_t archive = archiveFlagOf(request);
        archive >= 0 && archive != context_.archive) {
        context_.archive = archive;
        if (!vg_orvex_setArchiveScanning(context_)) {
            return Handled::Failed;
        }
    }
    context_.stopAtFirstQuestion = lent;
    pl::Dictionary result = scan(request);
    context_.stopAtFirstQuestion = false;
    context_.stream->requester.reset();
    if (std::exchange(context_.stoppedAtQuestion, false)) {
        return Handled::LeftForWorker;
    }
    // A requester that went away while its request waited, or during the scan, is told
    // nothing: its result could only be a read error, and nobody is left to fetch it.
    if (!requesterReachable(request)) {
        return Handled::Done;
    }
    if (const auto observer = observer_.lock()) {
        observer->handleWorkerScanResults(*this, request, std::move(result));
    }
    return Handled::Done;
}

pl::Dictionary ZTKScanOperation::scan(const ZTKScanRequest& request) {
    CIOrvexStream2& stream = *context_.stream;
    stream.position = 0;
    stream.requester = request.proxy;
    stream.streamId = static_cast<std::uint32_t>(request.fileHandle);

    ORVEX_RESULT answer = ORVEX_S_OK;
    void* results = nullptr;
    if (request.scanType == kScanTypeStream) {
        answer = vg_orvex_skorlstream(context_, &results);
    } else if (!request.networkBuffer.empty()) {
        answer = vg_orvex_skorlbuffer(
            context_, request.fileName.c_str(), request.networkBuffer.data(),
            static_cast<std::uint32_t>(request.networkBuffer.size()), &results);
    } else {
        scand_log(Level::Debug, "Ignoring scan request for 0-byte content from %s",
                  request.fileName.c_str());
    }
    ScanReport report;
    if (results != nullptr) {
        vg_orvex_report(results, report);
    }
    MappedResult mapped = mapEngineResult(answer);
    if (mapped.code == kScanResultClean || mapped.code == kScanResultThreat) {
        mapped.text = report.threatName;
    }
    if (mapped.text.size() > kMaxResultText) {
        mapped.text.resize(kMaxResultText);
    }
    return pl::Dictionary{
        {kScanIdKey, pl::Value(request.scanID)},
        {kScanResultKey, pl::Value(mapped.code)},
        {kScanThreatKey, pl::Value(std::move(mapped.text))},
        {kScanThreatMultiKey, pl::Value(report.multi ? 1 : 0)},
        {kScanThreatFullscanKey, pl::Value(report.fullScan ? 1 : 0)},
        {kScanThreatClassKey, pl::Value(report.threatClass)},
    };
}

} // namespace tavrel::scand

/*
 * Cleans threats in up to two stages and reports once at the end. Threats that carry a
 * serialisation go to a QDMCleanupExecutor, the others to a ServerScan over their component files,
 * which starts only when the executor is done. checkFinished decides what comes next; a start
 * without an executor, the executor's end and the scan's end all lead to it. The end callbacks
 * move to the main loop before they change the stage. mutex_ guards the executor, the scan and the
 * flags, eventsMutex_ the collected events.
 */
#include "scanserver/worker/server_cleanup.h"

#include "clients/scanserver/scan_server_constants.h"
#include "outside/scankit/event_keys.h"
#include "outside/scankit/scan_item.h"
#include "outside/scankit/scan_keys.h"
#include "outside/scankit/threat_keys.h"

namespace tavrel::scanworker {

namespace {

// An absent key is no match, even when the text asked for is empty.
bool hasText(const pl::Dictionary& dictionary, std::string_view name, std::string_view text) {
    const auto found = dictionary.find(name);
    return found != dictionary.end() && found->second.stringOr("") == text;
}

// Every component file path of the threats, in order (the scan's scope).
std::vector<std::string> componentFilePaths(const pl::Array& threats) {
    // Components without a usable path are passed over, and a path named by two threats is kept
    // twice.
    std::vector<std::string> paths;
    for (const pl::Value& threat : threats) {
        const pl::Value* components = threat.find(scankit::QDMThreatComponents);
        const pl::Array* list = components != nullptr ? components->ifArray() : nullptr;
        if (list == nullptr) {
            continue;
        }
        for (const pl::Value& component : *list) {
            const pl::Value* path = component.find(scankit::QDMThreatComponentFilePath);
            if (path != nullptr && path->isString() && !path->stringOr("").empty()) {
                paths.push_back(path->stringOr(""));
            }
        }
    }
    return paths;
}

} // namespace

std::shared_ptr<ServerCleanup>
ServerCleanup::cleanupWithThreatDetails(const pl::Array& threats,
                                        std::shared_ptr<scanclient::IPCConnection> connection,
                                        std::string identifier) {
    std::shared_ptr<ServerCleanup> cleanup(new ServerCleanup());
    cleanup->identifier_ = std::move(identifier);
    cleanup->connection_ = std::move(connection);
    if (RunLoop* loop = RunLoop::current()) {
        cleanup->mainLoop_ = loop->ref();
    }
    pl::Array executorList;
    pl::Array scanList;
    // Each dictionary goes to exactly one list. Given a threat with a serialisation, one without
    // and a stray string, the first goes to executorList, the second to scanList and the string is
    // dropped.
    for (const pl::Value& threat : threats) {
        if (threat.ifDictionary() == nullptr) {
            continue;
        }
        (threat.find(scankit::QDMThreatSerialisation) != nullptr ? executorList : scanList)
            .push_back(threat);
    }
    if (!executorList.empty()) {
        // The executor reports to this object by reference and so must not outlive it; the
        // destructor's cancel destroys it in time.
        cleanup->cleanupExecutor_ =
            std::make_unique<scankit::QDMCleanupExecutor>(std::move(executorList), *cleanup);
    }
    // The scan is only prepared here, with its stop observer in place; checkFinished starts it
    // later.
    if (!scanList.empty()) {
        auto scan = std::make_shared<ServerScan>();
        scan->setIdentifier(cleanup->identifier_);
        scan->setName(std::string(kQuarantineCleanupScanName));
        scan->setGroup(scankit::QDMScanGroupInternal);
        scan->setConfiguration(scankit::QDMCleanupExecutor::cleanupConfiguration());
        scan->setConnection(cleanup->connection_);
        for (const std::string& path : componentFilePaths(scanList)) {
            // Inserting at the current count appends, so the third path goes in at index 2 and the
            // order is kept.
            scan->scope().insertObjectInScanItemsAtIndex(
                scankit::QDMScanItem::scanItemWithPathEnabled(path, true),
                scan->scope().countOfScanItems());
        }
        // The stop is posted from the run itself, and scanStoppedNotification waits for that run
        // to end, so the work has to move to the main loop. The weak reference is locked again
        // there because the clean-up may have gone in the meantime.
        std::weak_ptr<ServerCleanup> weak = cleanup;
        cleanup->scanStopObservation_ =
            notify::LocalNotificationCenter::defaultCenter().addObserver(
                pl::key(scankit::QDMScanDidStopNotification), scan.get(),
                [weak](const notify::LocalNotification&) {
                    if (auto self = weak.lock()) {
                        self->mainLoop_.post([weak] {
                            if (auto again = weak.lock()) {
                                again->scanStoppedNotification();
                            }
                        });
                    }
                });
        cleanup->serverScan_ = std::move(scan);
    }
    return cleanup;
}

ServerCleanup::~ServerCleanup() {
    cancel();
}

// Begins one stage at most. With both present, the scan waits until cleanupExecutorFinished leads
// to checkFinished; with neither, checkFinished reports at once.
void ServerCleanup::start() {
    bool runExecutor = false;
    {
        std::lock_guard lock(mutex_);
        runExecutor = cleanupExecutor_ != nullptr;
    }
    if (runExecutor) {
        cleanupExecutor_->start();
        return;
    }
    checkFinished();
}

void ServerCleanup::cancel() {
    // Cleared first, so that no serverCleanupFinished follows a cancel.
    client_ = nullptr;
    std::unique_ptr<scankit::QDMCleanupExecutor> executor;
    std::shared_ptr<ServerScan> scan;
    {
        std::lock_guard lock(mutex_);
        // Taking both out under the lock makes a second call harmless, such as the destructor's
        // after ScanChild::stopScans: it finds nothing left to stop. finished_ makes any
        // checkFinished still to come return at once.
        executor = std::move(cleanupExecutor_);
        scan = std::move(serverScan_);
        finished_ = true;
    }
    // Outside the lock: the executor's run may be reporting, which takes it.
    executor.reset();
    if (scan) {
        scan->cancel();
        if (const auto running = scan->executor()) {
            running->waitUntilFinished();
        }
    }
    scanEventObservation_.reset();
    scanStopObservation_.reset();
}

void ServerCleanup::cleanupExecutorThreatCleanupDetails(const pl::Dictionary& details) {
    pl::Dictionary event = details;
    event[pl::key(scankit::QDMEventCategory)] = pl::key(scankit::QDMEventCategoryThreatDetails);
    event[pl::key(scankit::QDMEventSeverity)] = pl::key(scankit::QDMEventSeverityThreat);
    // The server takes an event without a scan id for a threat's clean-up report.
    event.erase(pl::key(scanclient::kScanIdentifierKey));
    {
        // The event is kept for the final list right away, on the calling thread, while its single
        // message goes out later from the main loop.
        std::lock_guard lock(eventsMutex_);
        threatEvents_.push_back(event);
    }
    std::weak_ptr<ServerCleanup> weak = weak_from_this();
    mainLoop_.post([weak, event = std::move(event)] {
        if (auto self = weak.lock()) {
            self->sendThreatEvent(event);
        }
    });
}

// The call comes from the executor's own run, which must not destroy the executor it is running
// in, so that is left to the main loop.
void ServerCleanup::cleanupExecutorFinished() {
    std::weak_ptr<ServerCleanup> weak = weak_from_this();
    mainLoop_.post([weak] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        std::unique_ptr<scankit::QDMCleanupExecutor> done;
        {
            std::lock_guard lock(self->mutex_);
            // checkFinished returns early while cleanupExecutor_ is set, so the member is emptied
            // before that call. The executor itself is destroyed after the lock is released.
            done = std::move(self->cleanupExecutor_);
        }
        done.reset(); // its run has returned from this call by now, or is about to
        self->checkFinished();
    });
}

void ServerCleanup::sendThreatEvent(const pl::Dictionary& details) {
    // After a cancel or the final report, events still queued on the loop are dropped.
    if (connection_ && !finished_) {
        connection_->sendMessage(details);
    }
}

// With both stages present, the call after the executor finds a scan not yet started and starts
// it; the call after the scan finds serverScan_ empty and reports. A call while the scan runs
// matches neither branch and does nothing. finished_ is set under the lock, so the report is made
// once.
void ServerCleanup::checkFinished() {
    bool startScan = false;
    bool done = false;
    {
        std::lock_guard lock(mutex_);
        if (finished_ || cleanupExecutor_) {
            return;
        }
        if (serverScan_ && !scanStarted_) {
            scanStarted_ = true;
            startScan = true;
        } else if (!serverScan_) {
            finished_ = true;
            done = true;
        }
    }
    if (startScan) {
        startServerScan();
        return;
    }
    if (done && client_ != nullptr) {
        pl::Array events;
        {
            std::lock_guard lock(eventsMutex_);
            events = threatEvents_;
        }
        ServerCleanupClient* client = client_;
        // Cleared before the call, because the client drops its share of this object there; no
        // member is used afterwards.
        client_ = nullptr;
        client->serverCleanupFinished(*this, events);
    }
}

void ServerCleanup::startServerScan() {
    std::weak_ptr<ServerCleanup> weak = weak_from_this();
    // Every kit event is heard, and those of this scan's executor kept: the executor exists
    // before its run posts anything, but not before the scan is started.
    scanEventObservation_ = notify::LocalNotificationCenter::defaultCenter().addObserver(
        pl::key(scankit::QDMEventNotification), nullptr,
        [weak](const notify::LocalNotification& notification) {
            if (auto self = weak.lock()) {
                self->scanEventNotification(notification);
            }
        });
    std::shared_ptr<ServerScan> scan;
    {
        std::lock_guard lock(mutex_);
        scan = serverScan_;
    }
    // Null when a cancel has taken the scan in the meantime.
    if (scan) {
        scan->start();
    }
}

void ServerCleanup::scanEventNotification(const notify::LocalNotification& notification) {
    std::shared_ptr<ServerScan> scan;
    {
        std::lock_guard lock(mutex_);
        scan = serverScan_;
    }
    // The sender test keeps out threats found by other executors in this worker, such as the
    // background one. Matching events are only collected here for the final list, not sent.
    if (!scan || notification.object == nullptr || scan->executor().get() != notification.object ||
        !hasText(notification.userInfo, scankit::QDMEventCategory,
                 scankit::QDMEventCategoryThreatDetails) ||
        !hasText(notification.userInfo, scankit::QDMEventSeverity,
                 scankit::QDMEventSeverityThreat)) {
        return;
    }
    std::lock_guard lock(eventsMutex_);
    threatEvents_.push_back(notification.userInfo);
}

void ServerCleanup::scanStoppedNotification() {
    std::shared_ptr<ServerScan> stopped;
    {
        std::lock_guard lock(mutex_);
        // Taking the scan out is what tells checkFinished that the last stage is over. After a
        // cancel the member is already empty, and finished_ stops the call below from reporting.
        stopped = std::move(serverScan_);
    }
    scanEventObservation_.reset();
    scanStopObservation_.reset();
    // Dropped on the main thread, after the run that posted the stop has ended.
    if (stopped) {
        if (const auto running = stopped->executor()) {
            running->waitUntilFinished();
        }
    }
    checkFinished();
}

} // namespace tavrel::scanworker

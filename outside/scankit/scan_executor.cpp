#include "outside/scankit/scan_executor.h"

#include "outside/scankit/engine_session.h"
#include "outside/scankit/event_keys.h"
#include "outside/scankit/file_scanner.h"
#include "outside/scankit/orvex_adaptor.h"
#include "outside/scankit/safe_path.h"
#include "outside/scankit/scan.h"
#include "outside/scankit/scan_definitions.h"
#include "outside/scankit/scan_keys.h"
#include "outside/scankit/scan_localization.h"
#include "outside/scankit/scope_walker.h"
#include "outside/scankit/threat_keys.h"
#include "platform/notify/distributed_center.h"
#include "platform/notify/local_center.h"
#include "platform/paths/paths.h"
#include "platform/sysinfo/sysinfo.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace scankit {

namespace {

// Tells every process watching scans that one changed state, so that their poll runs at once.
// A post that reaches nobody (no notification folder yet) costs nothing: the watchers' own
// one-second poll still finds the change.
void announceExecutionStateChange() {
    tavrel::notify::DistributedNotificationCenter::defaultCenter().post(
        QDMScanExecutionStateChange);
}

} // namespace

namespace {

constexpr std::string_view kLogFolderName = "Tavrel Anti-Virus Scans";
constexpr auto kStatusInterval = std::chrono::milliseconds(100);

std::string timeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32] = {};
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        return {};
    }
    return text;
}

// One log line for an event.
std::string logLineFor(const pl::Dictionary& event, const QDMScanExecutor& executor) {
    const auto text = [&](std::string_view name) {
        const auto found = event.find(name);
        return found == event.end() ? std::string() : found->second.stringOr("");
    };
    if (event.contains(QDMThreatName)) {
        std::string location = text(QDMEventFilePath);
        if (const auto components = event.find(QDMThreatComponents);
            components != event.end() && components->second.ifArray() != nullptr &&
            !components->second.ifArray()->empty()) {
            if (const pl::Value* found = components->second.ifArray()->front().find(
                    QDMThreatComponentLocationInformation)) {
                location = found->stringOr(location);
            }
        }
        return executor.localized(kTextThreatFound) + ": " + text(QDMThreatName) + " " + location;
    }
    return executor.localized(kTextFileError) + ": " + text(QDMEventReason) + " " +
           text(QDMEventFilePath);
}

} // namespace

std::optional<std::string> scanLogFolderOf(uid_t uid) {
    if (uid == 0) {
        return tavrel::paths::resolve(std::string(tavrel::paths::kLogsDir) + "/" +
                                      std::string(kLogFolderName));
    }
    const auto home = homeFolderOf(uid);
    if (!home) {
        return std::nullopt;
    }
    return tavrel::paths::resolve(*home + "/Library/Logs/" + std::string(kLogFolderName));
}

QDMScanExecutor::QDMScanExecutor() = default;

QDMScanExecutor::~QDMScanExecutor() {
    cancel();
    if (thread_.joinable()) {
        // The run may drop the last reference itself, on its own thread.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    if (logDescriptor_ >= 0) {
        ::close(logDescriptor_);
    }
}

std::shared_ptr<QDMScanExecutor> QDMScanExecutor::executorForScan(std::shared_ptr<QDMScan> scan) {
    auto executor = std::make_shared<QDMScanExecutor>();
    executor->scan_ = scan;
    executor->configuration_ = scan->configuration();
    return executor;
}

void QDMScanExecutor::setLocalizer(std::shared_ptr<QDMScanLocalizer> localizer) {
    std::lock_guard lock(mutex_);
    localizer_ = std::move(localizer);
}

std::shared_ptr<QDMScanLocalizer> QDMScanExecutor::localizer() const {
    std::lock_guard lock(mutex_);
    return localizer_;
}

void QDMScanExecutor::setConfiguration(std::shared_ptr<QDMScanConfiguration> configuration) {
    std::lock_guard lock(mutex_);
    configuration_ = std::move(configuration);
}

std::shared_ptr<QDMScanConfiguration> QDMScanExecutor::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

std::string QDMScanExecutor::localized(std::string_view textKey) const {
    const auto current = localizer();
    return current ? current->localizedString(textKey)
                   : ScanLocalization().localizedString(textKey);
}

std::optional<std::string> QDMScanExecutor::localLogPath() const {
    std::lock_guard lock(mutex_);
    return logPath_;
}

void QDMScanExecutor::start() {
    std::shared_ptr<QDMScan> scan = scan_.lock();
    std::optional<std::string> log;
    {
        std::lock_guard lock(mutex_);
        if (!scan || started_) {
            return;
        }
        started_ = true;
        openLocalLog(*scan);
        log = logPath_;
    }
    // Observers of the scan may call back into this executor: no lock held while they run.
    if (log) {
        scan->setLocalLog(*log);
    }
    // The scope is read here, on the caller's thread, which owns it.
    std::vector<std::string> paths = scan->scope().arrayWithAllScanPaths();
    std::lock_guard lock(mutex_);
    thread_ = std::thread(
        [this, scan, paths = std::move(paths)]() mutable { run(scan, std::move(paths)); });
}

void QDMScanExecutor::cancel() {
    std::lock_guard lock(postMutex_);
    cancelled_ = true;
}

void QDMScanExecutor::waitUntilFinished() {
    std::thread::id runner;
    {
        std::lock_guard lock(mutex_);
        runner = thread_.get_id();
    }
    if (runner != std::thread::id() && runner != std::this_thread::get_id() && thread_.joinable()) {
        thread_.join();
    }
}

void QDMScanExecutor::postEvent(const pl::Dictionary& event) {
    std::lock_guard lock(postMutex_);
    if (cancelled_) {
        return;
    }
    writeLog(logLineFor(event, *this));
    tavrel::notify::LocalNotificationCenter::defaultCenter().post(pl::key(QDMEventNotification),
                                                                  this, event);
}

void QDMScanExecutor::openLocalLog(const QDMScan& scan) {
    const std::string identifier = scan.identifier();
    const auto folder = scanLogFolderOf(::geteuid());
    if (!folder || !isValidScanIdentifier(identifier)) {
        return;
    }
    const tavrel::UniqueFd directory =
        safe_path::openDirectory(*folder, safe_path::Missing::Create, 0755);
    if (!directory) {
        return;
    }
    const std::string name = identifier + ".log";
    // Each run adds to the scan's log, so that an earlier run's threats stay on record. The log
    // names the files and threats of whoever's files were scanned: its owner reads it, and the
    // administrators' group (which the scan server gives a user's log), nobody else.
    tavrel::UniqueFd log(
        ::openat(directory.get(), name.c_str(),
                 O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640));
    struct stat info {};
    if (!log || ::fstat(log.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid()) {
        return;
    }
    const std::optional<gid_t> admin = tavrel::sysinfo::adminGroupId();
    if (::geteuid() == 0 && admin && info.st_gid != *admin && ::fchown(log.get(), 0, *admin) != 0) {
        return;
    }
    if ((info.st_mode & 07777) != 0640 && ::fchmod(log.get(), 0640) != 0) {
        return;
    }
    logDescriptor_ = log.release();
    logPath_ = *folder + "/" + name;
}

void QDMScanExecutor::writeLog(const std::string& line) {
    if (logDescriptor_ < 0) {
        return;
    }
    const std::string text = timeStamp() + " " + line + "\n";
    // A log that cannot be written is not worth stopping a scan for.
    [[maybe_unused]] const ssize_t written = ::write(logDescriptor_, text.data(), text.size());
}

void QDMScanExecutor::run(std::shared_ptr<QDMScan> scan, std::vector<std::string> paths) {
    const std::shared_ptr<QDMScanConfiguration> shared = configuration();
    const QDMScanConfiguration configuration = shared ? *shared : QDMScanConfiguration();
    writeLog(localized(kTextScanStarted) + ": " + scan->name());

    std::uint64_t counted = 0;
    // Files met, read or not: what the progress counts against the files counted.
    std::uint64_t handled = 0;
    // Files the engine read: an item that could not be opened is an error, never among these.
    std::uint64_t scanned = 0;
    std::uint64_t threats = 0;
    std::uint64_t errors = 0;
    std::uint32_t state = QDMScanExecutionStateCounting;
    std::string largeFileName;
    auto lastReport = std::chrono::steady_clock::now() - kStatusInterval;
    const auto report = [&](bool force) {
        const auto now = std::chrono::steady_clock::now();
        if (!force && now - lastReport < kStatusInterval) {
            return;
        }
        lastReport = now;
        scan->updateStatusFromLiveStatus(pl::Dictionary{
            {pl::key(QDMScanExecutionStateKey), state},
            {pl::key(QDMScanFilesRemainingKey), counted > handled ? counted - handled : 0},
            {pl::key(QDMScanFilesScannedKey), scanned},
            {pl::key(QDMScanThreatsKey), threats},
            {pl::key(QDMScanErrorsKey), errors},
            {pl::key(QDMScanLargeFileKey), largeFileName.empty() ? 0 : 1},
            {pl::key(QDMScanLargeFileNameKey), largeFileName},
        });
    };
    report(true);
    announceExecutionStateChange();

    std::uint32_t fatal = kFatalEngine;
    std::string reason;
    std::unique_ptr<EngineSession> session = EngineSession::create(&fatal, &reason);
    if (!session) {
        postEvent(fatalErrorEvent(
            fatal, localized(std::string(kTextFatalErrorPrefix) + std::to_string(fatal))));
        // The error that stopped the run is one of its errors: a run that scanned nothing
        // because it could not must never count as a clean one.
        ++errors;
    } else {
        session->applyConfiguration(configuration);
        // Internal scans (clean-ups, rescans) take their paths from threat reports, which other
        // users' files may have made: links in those paths are theirs, never followed.
        const ScopePathLinks links =
            scan->group() == QDMScanGroupInternal ? ScopePathLinks::Refuse : ScopePathLinks::Follow;
        ScopeWalker::Visitor counting;
        counting.keepGoing = [this] { return !isCancelled(); };
        counting.unreadable = [](const std::string&, int) {};
        const std::vector<std::string> exclusions = configuration.validExclusionRules();
        const auto excluded = [&exclusions](const std::string& path) {
            return std::any_of(exclusions.begin(), exclusions.end(), [&](const std::string& rule) {
                return QDMPathBasedExclusion::ruleExcludesPath(rule, path);
            });
        };
        counting.skip = excluded;
        counting.file = [&](int, const std::string&, const std::string&) {
            ++counted;
            report(false);
        };
        {
            ScopeWalker walker(links);
            for (const std::string& path : paths) {
                walker.walk(path, counting);
            }
        }
        state = QDMScanExecutionStateScanning;
        report(true);
        announceExecutionStateChange();

        FileScanner scanner(*this, *session, configuration);
        // Large files show while the engine reads them: its progress calls report too.
        scanner.setLargeFileCallback([&](const std::string& path) {
            largeFileName = path;
            report(false);
        });
        scanner.setProgressCallback([&] { report(false); });
        ScopeWalker::Visitor scanning;
        scanning.keepGoing = [this] { return !isCancelled(); };
        scanning.skip = excluded;
        scanning.unreadable = [&](const std::string& path, int error) {
            scanner.reportUnreadable(path, error);
            ++errors;
            report(false);
        };
        scanning.file = [&](int folder, const std::string& name, const std::string& path) {
            const FileScanOutcome outcome = scanner.scanFileAt(folder, name, path);
            ++handled;
            if (outcome.scanned) {
                ++scanned;
            }
            threats += outcome.threats;
            errors += outcome.errors;
            report(false);
        };
        ScopeWalker walker(links);
        for (const std::string& path : paths) {
            walker.walk(path, scanning);
        }
    }

    const bool complete = session && !isCancelled();
    if (complete) {
        counted = handled;
    }
    largeFileName.clear();
    report(true);
    writeLog(localized(complete ? kTextScanCompleted : kTextScanStopped) + ": " + "files scanned " +
             std::to_string(scanned) + ", threats " + std::to_string(threats) + ", errors " +
             std::to_string(errors));
    scan->scanExecutionCompletedWithStatus(
        pl::Dictionary{{pl::key(QDMScanCompleteKey), complete ? 1 : 0}});
    announceExecutionStateChange();
    tavrel::notify::LocalNotificationCenter::defaultCenter().post(
        pl::key(QDMScanDidStopNotification), scan.get());
}

} // namespace scankit

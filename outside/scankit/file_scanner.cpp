/*
 * Takes one file from opening to its final events. The file is opened and checked, scanned through
 * the session, and its errors are posted; then disinfection is tried if configured, and a file
 * that is still infected is deleted or moved if the configuration asks for it. Threat events come
 * last because they carry the outcome of those actions. Actions apply to the whole file, so all
 * its threats report the same actions and final path.
 */
#include "outside/scankit/file_scanner.h"

#include "outside/scankit/event_keys.h"
#include "outside/scankit/file_manager.h"
#include "outside/scankit/orvex_adaptor.h"
#include "outside/scankit/scan_executor.h"
#include "outside/scankit/scan_keys.h"
#include "outside/scankit/scan_localization.h"
#include "outside/scankit/threat_keys.h"
#include "platform/plist/codec.h"
#include "platform/posix/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace scankit {

namespace {

// One record per file, filled in as the actions are tried and then read for each threat's event.
// The two optionals stay empty when no move succeeded or no disinfection was tried, and the
// matching event keys are then left out.
struct ActionsTaken {
    pl::Array actions;
    std::string filePath; // where the file is now
    std::optional<std::string> movedFrom;
    std::optional<bool> disinfected;
};

// The device, inode, size and time come from the fstat made before the scan, so they describe the
// file as it was found, not as disinfection or a move left it. A failed encoding gives empty data,
// which threatEvent takes as a reason to omit the key.
pl::Data serialisationOf(const EngineThreat& threat, const std::string& path,
                         const struct stat& info) {
    pl::Dictionary fields{
        {pl::key(kSerialisationVersionKey), kSerialisationVersion},
        {"FilePath", path},
        {"Location", threat.location},
        {"ThreatName", threat.name},
        {"Device", static_cast<std::uint64_t>(info.st_dev)},
        {"Inode", static_cast<std::uint64_t>(info.st_ino)},
        {"Size", static_cast<std::int64_t>(info.st_size)},
        {"ModificationTime", static_cast<std::int64_t>(info.st_mtim.tv_sec)},
    };
    pl::EncodeResult encoded = pl::encode(pl::Value(std::move(fields)), pl::Format::Binary);
    return encoded ? std::move(*encoded.bytes) : pl::Data{};
}

pl::Dictionary threatEvent(const EngineThreat& threat, const ActionsTaken& taken,
                           const std::string& originalPath, std::int64_t scanType,
                           const pl::Data& serialisation) {
    const std::string location = QDMOrvexAdaptor::stringForLocation(threat.location);
    pl::Dictionary component{
        {pl::key(QDMThreatComponentFilePath), taken.filePath},
        {pl::key(QDMThreatComponentLocationInformation), taken.filePath + location},
        {pl::key(QDMThreatComponentName), threat.name},
        {pl::key(QDMThreatComponentType), 1},
        {pl::key(QDMThreatComponentIsSecondary), false},
    };
    // The plain path keys hold where the file is now, so the place it was found needs keys of its
    // own once it has moved.
    if (taken.movedFrom) {
        component[pl::key(QDMThreatComponentOriginalFilePath)] = originalPath;
        component[pl::key(QDMThreatComponentOriginalLocation)] = originalPath + location;
    }
    if (taken.disinfected) {
        component[pl::key(QDMThreatComponentDisinfectionResult)] = *taken.disinfected ? 1 : 0;
    }
    pl::Dictionary event{
        {pl::key(QDMEventSeverity), pl::key(QDMEventSeverityThreat)},
        {pl::key(QDMEventCategory), pl::key(QDMEventCategoryThreatDetails)},
        {pl::key(QDMEventFilePath), taken.filePath},
        {pl::key(QDMThreatName), threat.name},
        {pl::key(QDMThreatClass), threat.type},
        {pl::key(QDMThreatDateDetected), pl::Date::now()},
        {pl::key(QDMThreatIsSingleComponent), threat.singleComponent},
        {pl::key(QDMThreatIsDisinfectable), threat.disinfectable},
        {pl::key(QDMThreatIsFullScanRequired), threat.fullScanRequired},
        {pl::key(QDMThreatIsRebootRequired), false},
        {pl::key(QDMThreatScanType), scanType},
        {pl::key(QDMThreatActions), taken.actions},
        {pl::key(QDMThreatComponents), pl::Array{pl::Value(std::move(component))}},
    };
    // The serialisation goes only with threats that can be disinfected; the caller passes empty
    // data for the others.
    if (threat.disinfectable && !serialisation.empty()) {
        event[pl::key(QDMThreatSerialisation)] = serialisation;
    }
    if (threat.type == QDMThreatClassControlledApplication) {
        event[pl::key(QDMThreatLongName)] = threat.longName;
        event[pl::key(QDMThreatSubType)] = std::string();
        if (threat.subtype) {
            event[pl::key(QDMThreatSubTypeNum)] = *threat.subtype;
        }
    }
    return event;
}

} // namespace

// Unlike errorEvent, this one has the severity that notifies the user and names no file, as it
// concerns the scan as a whole.
pl::Dictionary fatalErrorEvent(std::uint32_t number, const std::string& reason) {
    return pl::Dictionary{
        {pl::key(QDMEventSeverity), pl::key(QDMEventSeverityErrorNotifyingUser)},
        {pl::key(QDMEventCategory), pl::key(QDMEventCategorySystem)},
        {pl::key(QDMEventFatalError), number},
        {pl::key(QDMEventReason), reason},
    };
}

// The scanner keeps references to all three arguments, so they must outlive it.
FileScanner::FileScanner(QDMScanExecutor& executor, EngineSession& session,
                         const QDMScanConfiguration& configuration)
    : executor_(executor), session_(session), configuration_(configuration) {}

pl::Dictionary FileScanner::errorEvent(std::uint32_t number, const std::string& path) const {
    return pl::Dictionary{
        {pl::key(QDMEventSeverity), pl::key(QDMEventSeverityError)},
        {pl::key(QDMEventCategory), pl::key(QDMEventCategorySystem)},
        {pl::key(QDMEventEngineError), number},
        {pl::key(QDMEventFilePath), path},
        {pl::key(QDMEventReason),
         executor_.localized(std::string(kTextEngineErrorPrefix) + std::to_string(number))},
    };
}

void FileScanner::reportUnreadable(const std::string& path, int error) {
    pl::Dictionary event = errorEvent(engineErrorNumber(ORVEX_E_ACCESS), path);
    // The number stays the engine's "could not be read" for those who count by it (notification
    // records, rescans); the reason says what the system said, as a missing path and a folder
    // the user may not open call for different remedies.
    if (error != 0) {
        // With error 0 the localized engine text from errorEvent stays as the reason.
        event[pl::key(QDMEventReason)] = std::string(std::strerror(error));
    }
    executor_.postEvent(std::move(event));
}

FileScanOutcome FileScanner::scanFileAt(int folder, const std::string& name,
                                        const std::string& path) {
    FileScanOutcome outcome;
    tavrel::UniqueFd file(::openat(folder, name.c_str(), kOpenForScan));
    struct stat info {};
    if (!file) {
        if (errno == ELOOP || errno == ENOENT || errno == ENXIO) {
            return outcome; // replaced by a link or removed since it was listed
        }
        reportUnreadable(path, errno);
        ++outcome.errors;
        return outcome;
    }
    // The non-blocking open can succeed on a FIFO or a device, so the type is checked on the
    // descriptor. Anything but a regular file is skipped without an event and leaves scanned
    // false.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return outcome;
    }
    // The limit is 20,971,520 bytes, and a file of exactly that size counts as large.
    const bool large = static_cast<std::uint64_t>(info.st_size) >= kLargeFileSize;
    if (large && largeFile_) {
        largeFile_(path);
    }
    // The return value carries the cancel request: it turns false once the executor is cancelled.
    // The same callback serves the check after disinfection.
    const EngineSession::Progress progress = [this](std::uint64_t) {
        if (progress_) {
            progress_();
        }
        return !executor_.isCancelled();
    };
    EngineScanResult result = session_.scanDescriptor(file.get(), progress);
    // Cleared right after the scan, ahead of the returns below, so the path does not stay on show
    // after the file is done.
    if (large && largeFile_) {
        largeFile_(std::string());
    }
    outcome.scanned = true;
    // A cancelled scan posts nothing and touches nothing, even if threats were already found; the
    // file still counts as scanned.
    if (result.stopped && executor_.isCancelled()) {
        return outcome;
    }
    for (const EngineError& error : result.errors) {
        executor_.postEvent(errorEvent(engineErrorNumber(error.code), path));
        ++outcome.errors;
    }
    // A failure the engine did not itemise still gets one event. When errors were listed they have
    // been posted above, and this would count the failure twice.
    if (result.result < 0 && result.errors.empty() && !result.stopped) {
        executor_.postEvent(errorEvent(engineErrorNumber(result.result), path));
        ++outcome.errors;
    }
    if (result.threats.empty()) {
        return outcome;
    }

    std::vector<pl::Data> serialisations;
    // Threats that cannot be disinfected get an empty entry, so that each index here matches the
    // same index in result.threats when the events are built.
    for (const EngineThreat& threat : result.threats) {
        serialisations.push_back(threat.disinfectable ? serialisationOf(threat, path, info)
                                                      : pl::Data{});
    }
    ActionsTaken taken;
    taken.filePath = path;
    // Stays true when disinfection is off, unavailable or failed, and that is what lets the delete
    // or move below go ahead.
    bool infected = true;
    if (configuration_.autoDisinfect()) {
        bool anyDisinfectable = false;
        for (const EngineThreat& threat : result.threats) {
            anyDisinfectable = anyDisinfectable || threat.disinfectable;
        }
        if (!anyDisinfectable) {
            taken.actions.push_back(QDMThreatActionDisinfectionUnavailable);
        } else {
            // The same file, reopened for writing through the descriptor already checked.
            const std::string self = "/proc/self/fd/" + std::to_string(file.get());
            // Opening the /proc entry gives a new descriptor with write access to the file already
            // held, without walking the path again. The system still checks permissions, so this
            // can fail, and the action is then recorded as a failed disinfection.
            tavrel::UniqueFd writable(::open(self.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
            bool disinfected = false;
            struct stat again {};
            if (writable && ::fstat(writable.get(), &again) == 0 && again.st_ino == info.st_ino &&
                again.st_dev == info.st_dev) {
                for (std::size_t index = 0; index < result.threats.size(); ++index) {
                    if (result.threats[index].disinfectable) {
                        session_.disinfect(index, writable.get());
                    }
                }
                // Success is judged by scanning again, not by what disinfect returns. Both
                // descriptors refer to the same file, so this one sees the changes. One remaining
                // threat is enough to make the result a failure for the whole file.
                const EngineScanResult check = session_.scanDescriptor(file.get(), progress);
                disinfected = check.result >= 0 && check.threats.empty();
            }
            taken.actions.push_back(disinfected ? QDMThreatActionDisinfected
                                                : QDMThreatActionDisinfectionFailed);
            taken.disinfected = disinfected;
            infected = !disinfected;
        }
    }
    if (infected && configuration_.handlesInfectedFiles()) {
        file.reset();
        QDMFileManager& manager = QDMFileManager::defaultManager();
        // Any configured action other than delete is handled as a move.
        if (configuration_.infectedFileAction() == QDMScanInfectedFileActionDelete) {
            taken.actions.push_back(manager.removeFileAtPath(path) ? QDMThreatActionDeleted
                                                                   : QDMThreatActionDeleteFailed);
        } else {
            const std::string folderPath = configuration_.infectedFolder();
            std::optional<std::string> moved;
            // An empty folder setting or a folder that cannot be prepared leaves the file in
            // place, and the action is recorded as a failed move.
            if (!folderPath.empty() && manager.ensureTransferFolderExists(folderPath)) {
                moved = manager.movePreservingPermissionsToFolderNewPath(path, folderPath);
            }
            if (moved) {
                taken.actions.push_back(QDMThreatActionMoved);
                taken.movedFrom = path;
                taken.filePath = *moved;
            } else {
                taken.actions.push_back(QDMThreatActionMoveFailed);
            }
        }
    }
    // Each threat gets its own event with its own serialisation. The original path is passed as
    // well, since taken.filePath may by now point into the infected-files folder.
    for (std::size_t index = 0; index < result.threats.size(); ++index) {
        executor_.postEvent(threatEvent(result.threats[index], taken, path,
                                        configuration_.scanType(), serialisations[index]));
        ++outcome.threats;
    }
    return outcome;
}

} // namespace scankit

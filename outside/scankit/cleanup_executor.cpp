/*
 * Cleans up a list of found threats on a worker thread, using one engine session for the whole
 * run. For each threat the stored serialisation is decoded into a ScannedFile, the file is opened
 * and compared with it, and the engine scans it again before anything is changed. A threat that is
 * found again is disinfected if possible; otherwise the configured delete or move is applied. What
 * was done collects in a CleanupOutcome, from which a changed copy of the threat is made for the
 * client. Client callbacks therefore arrive on the worker thread.
 */
#include "outside/scankit/cleanup_executor.h"

#include "outside/scankit/engine_session.h"
#include "outside/scankit/event_keys.h"
#include "outside/scankit/file_manager.h"
#include "outside/scankit/file_scanner.h"
#include "outside/scankit/orvex_adaptor.h"
#include "outside/scankit/safe_path.h"
#include "outside/scankit/scan_keys.h"
#include "outside/scankit/threat_functions.h"
#include "outside/scankit/threat_keys.h"
#include "platform/plist/codec.h"
#include "platform/posix/unique_fd.h"

#include <algorithm>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace scankit {

namespace {

// What a serialisation says about the file as it was scanned.
struct ScannedFile {
    // Used to open, delete or move the file, while location is only compared with what the engine
    // reports and turned into display text.
    std::string path;
    std::string location; // the engine's
    std::string threatName;
    // Device and inode together identify the file itself, so another file later put at the same
    // path is not mistaken for it.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// A missing key gives null, which lets callers fetch several fields first and test them together.
const std::string* textOf(const pl::Dictionary& dictionary, std::string_view name) {
    const auto found = dictionary.find(name);
    return found == dictionary.end() ? nullptr : found->second.ifString();
}

std::optional<std::uint64_t> numberOf(const pl::Dictionary& dictionary, std::string_view name) {
    const auto found = dictionary.find(name);
    return found == dictionary.end() ? std::nullopt : found->second.ifUnsigned();
}

// The file the threat's serialisation names, when it decodes, is of the kit's version, names the
// threat itself and one of the threat's own component files.
std::optional<ScannedFile> scannedFileOf(const pl::Dictionary& threat) {
    const auto found = threat.find(QDMThreatSerialisation);
    const pl::Data* bytes = found == threat.end() ? nullptr : found->second.ifData();
    if (bytes == nullptr) {
        return std::nullopt;
    }
    // fields and the strings taken from it point into this result, so it must live until the
    // ScannedFile has copied them.
    const pl::DecodeResult decoded = pl::decodeBinary(*bytes);
    const pl::Dictionary* fields = decoded ? decoded.value->ifDictionary() : nullptr;
    if (fields == nullptr) {
        return std::nullopt;
    }
    const auto version = fields->find(kSerialisationVersionKey);
    const std::string* path = textOf(*fields, "FilePath");
    const std::string* location = textOf(*fields, "Location");
    const std::string* name = textOf(*fields, "ThreatName");
    const std::string* threatName = textOf(threat, QDMThreatName);
    const auto device = numberOf(*fields, "Device");
    const auto inode = numberOf(*fields, "Inode");
    // The null tests stand before the name comparison, which dereferences both pointers. One
    // missing or differing field rejects the whole serialisation.
    if (version == fields->end() || version->second.ifInteger() != kSerialisationVersion ||
        path == nullptr || location == nullptr || name == nullptr || threatName == nullptr ||
        *name != *threatName || !device || !inode) {
        return std::nullopt;
    }
    // The path decides which file gets changed or removed, so it must be one that the threat
    // itself lists as a component.
    const std::vector<std::string> paths = ThreatComponentFilePaths(threat);
    if (std::find(paths.begin(), paths.end(), *path) == paths.end()) {
        return std::nullopt;
    }
    return ScannedFile{*path, *location, *name, *device, *inode};
}

// The file, opened without following links, when it is still the regular file scanned.
tavrel::UniqueFd openSameFile(const ScannedFile& scanned) {
    const auto parts = safe_path::splitParent(scanned.path);
    if (!parts) {
        return {};
    }
    // The file is then opened by its last name relative to this descriptor, so the folder's path
    // is not resolved a second time.
    const tavrel::UniqueFd folder = safe_path::openDirectory(parts->first);
    if (!folder) {
        return {};
    }
    tavrel::UniqueFd file(::openat(folder.get(), parts->second.c_str(), kOpenForScan));
    // Checked on the open descriptor and not on the path, so the answer is about the very file
    // that will be scanned. A file replaced by a rename has the same path but another inode, and
    // gives an empty descriptor.
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_dev) != scanned.device ||
        static_cast<std::uint64_t>(info.st_ino) != scanned.inode) {
        return {};
    }
    return file;
}

// Indexes of the engine's threats of that name at that place.
std::vector<std::size_t> matchingThreats(const EngineScanResult& result,
                                         const ScannedFile& scanned) {
    // The indexes are positions in this one result and must not be used with the result of another
    // scan.
    std::vector<std::size_t> indexes;
    for (std::size_t index = 0; index < result.threats.size(); ++index) {
        if (result.threats[index].name == scanned.threatName &&
            result.threats[index].location == scanned.location) {
            indexes.push_back(index);
        }
    }
    return indexes;
}

// Left at its defaults, it means that nothing was attempted. disinfected has three states: unset
// when no disinfection was tried, otherwise whether it worked.
struct CleanupOutcome {
    pl::Array actions;
    std::optional<bool> disinfected;
    std::optional<std::string> movedTo;
    bool leftItsPlace = false;
};

// Disinfects the matching threats in the open file; true when the engine then finds none of
// them there.
bool disinfect(EngineSession& session, int file, const std::vector<std::size_t>& indexes,
               const EngineScanResult& result, const ScannedFile& scanned,
               const EngineSession::Progress& progress) {
    // The same file, reopened for writing through the descriptor already checked.
    const std::string self = "/proc/self/fd/" + std::to_string(file);
    tavrel::UniqueFd writable(::open(self.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
    struct stat before {};
    // Comparing the new descriptor with the checked one makes sure that writing goes to the same
    // file.
    if (!writable || ::fstat(file, &before) != 0 || !safe_path::sameFile(writable.get(), before)) {
        return false;
    }
    // Several threats can share a name and a location; those the engine cannot disinfect are
    // passed over here and show up again in the check below.
    for (const std::size_t index : indexes) {
        if (result.threats[index].disinfectable) {
            session.disinfect(index, writable.get());
        }
    }
    // A fresh scan decides on success, not the individual calls above. If two threats matched and
    // one is still reported, the result is false; a negative scan result also counts as failure.
    // Threats with another name or location do not matter here.
    const EngineScanResult check = session.scanDescriptor(file, progress);
    return check.result >= 0 && matchingThreats(check, scanned).empty();
}

void applyInfectedFileAction(const QDMScanConfiguration& configuration, const std::string& path,
                             CleanupOutcome& outcome) {
    // Adds no action at all, so the report then shows just how disinfection went.
    if (!configuration.handlesInfectedFiles()) {
        return;
    }
    QDMFileManager& manager = QDMFileManager::defaultManager();
    if (configuration.infectedFileAction() == QDMScanInfectedFileActionDelete) {
        const bool removed = manager.removeFileAtPath(path);
        outcome.actions.push_back(removed ? QDMThreatActionDeleted : QDMThreatActionDeleteFailed);
        outcome.leftItsPlace = removed;
        return;
    }
    // Anything other than the delete action is treated as a move. An empty folder name, or a
    // folder that cannot be prepared, leaves moved unset and is reported as a failed move.
    const std::string folder = configuration.infectedFolder();
    std::optional<std::string> moved;
    if (!folder.empty() && manager.ensureTransferFolderExists(folder)) {
        moved = manager.movePreservingPermissionsToFolderNewPath(path, folder);
    }
    outcome.actions.push_back(moved ? QDMThreatActionMoved : QDMThreatActionMoveFailed);
    outcome.movedTo = moved;
    outcome.leftItsPlace = moved.has_value();
}

CleanupOutcome cleanUp(EngineSession& session, const QDMScanConfiguration& configuration,
                       const ScannedFile& scanned, const std::atomic<bool>& cancelled) {
    CleanupOutcome outcome;
    tavrel::UniqueFd file = openSameFile(scanned);
    if (!file) {
        return outcome; // gone, or replaced by something else
    }
    // Reads the flag anew at each progress call, so a cancellation also reaches a scan that is
    // already running.
    const EngineSession::Progress progress = [&cancelled](std::uint64_t) {
        return !cancelled.load();
    };
    const EngineScanResult result = session.scanDescriptor(file.get(), progress);
    const std::vector<std::size_t> indexes = matchingThreats(result, scanned);
    // A stopped scan may have missed the threat or seen only part of the file, so nothing is
    // changed on the strength of it.
    if (result.stopped || indexes.empty()) {
        return outcome; // this threat is no longer there
    }
    const bool anyDisinfectable =
        std::any_of(indexes.begin(), indexes.end(),
                    [&](std::size_t index) { return result.threats[index].disinfectable; });
    // Stays true when nothing can be disinfected, which leads straight to the configured file
    // action.
    bool infected = true;
    if (!anyDisinfectable) {
        outcome.actions.push_back(QDMThreatActionDisinfectionUnavailable);
    } else {
        // A failed attempt falls through to the file action, so the list can read
        // DisinfectionFailed and then Deleted. After a success the file stays where it is.
        infected = !disinfect(session, file.get(), indexes, result, scanned, progress);
        outcome.actions.push_back(infected ? QDMThreatActionDisinfectionFailed
                                           : QDMThreatActionDisinfected);
        outcome.disinfected = !infected;
    }
    file.reset();
    if (infected) {
        applyInfectedFileAction(configuration, scanned.path, outcome);
    }
    return outcome;
}

// The threat as reported after its clean-up.
pl::Dictionary cleanupDetails(const pl::Dictionary& threat, const std::optional<ScannedFile>& file,
                              const CleanupOutcome& outcome) {
    // Works on a copy, so the executor's own list keeps the threat as it was given.
    pl::Dictionary details = threat;
    details[pl::key(QDMEventSeverity)] = pl::key(QDMEventSeverityThreat);
    details[pl::key(QDMEventCategory)] = pl::key(QDMEventCategoryThreatDetails);
    details[pl::key(QDMThreatActions)] = outcome.actions;
    // The serialisation names a path where the file no longer is, so it could not serve a further
    // clean-up.
    if (outcome.leftItsPlace) {
        details.erase(pl::key(QDMThreatSerialisation));
    }
    const auto components = details.find(QDMThreatComponents);
    pl::Array* list = components == details.end() ? nullptr : components->second.ifArray();
    if (!file || list == nullptr) {
        return details;
    }
    const std::string location = QDMOrvexAdaptor::stringForLocation(file->location);
    for (pl::Value& value : *list) {
        pl::Dictionary* component = value.ifDictionary();
        const std::string* path =
            component == nullptr ? nullptr : textOf(*component, QDMThreatComponentFilePath);
        // A threat may have several component files; those with other paths keep their entries
        // unchanged.
        if (path == nullptr || *path != file->path) {
            continue;
        }
        if (outcome.disinfected) {
            (*component)[pl::key(QDMThreatComponentDisinfectionResult)] =
                *outcome.disinfected ? 1 : 0;
        }
        // The old path is taken from the ScannedFile, because the component's own path is
        // overwritten here. For a move from /a/x to /q/x, the original entries keep /a/x, the
        // current ones get /q/x, and the same location text follows both.
        if (outcome.movedTo) {
            (*component)[pl::key(QDMThreatComponentOriginalFilePath)] = file->path;
            (*component)[pl::key(QDMThreatComponentOriginalLocation)] = file->path + location;
            (*component)[pl::key(QDMThreatComponentFilePath)] = *outcome.movedTo;
            (*component)[pl::key(QDMThreatComponentLocationInformation)] =
                *outcome.movedTo + location;
            details[pl::key(QDMEventFilePath)] = *outcome.movedTo;
        }
    }
    return details;
}

} // namespace

// cleanUp acts only on what its own scan finds again, so the scan must reach as far as the one
// that found the threat: with archives off, a threat inside one might not be matched.
std::shared_ptr<QDMScanConfiguration> QDMCleanupExecutor::cleanupConfiguration() {
    pl::Dictionary options = QDMScanConfiguration::defaultConfigOptions();
    options[pl::key(QDMScanArchivesKey)] = true;
    options[pl::key(QDMScanControlledApplicationsKey)] = true;
    options[pl::key(QDMScanAutoDisinfectKey)] = true;
    return std::make_shared<QDMScanConfiguration>(std::move(options));
}

QDMCleanupExecutor::QDMCleanupExecutor(pl::Array threatList, QDMCleanupExecutorClient& client)
    : QDMCleanupExecutor(std::move(threatList), client, cleanupConfiguration()) {}

// A null configuration is replaced by the default one, so configuration_ can be dereferenced in
// run without a test.
QDMCleanupExecutor::QDMCleanupExecutor(pl::Array threatList, QDMCleanupExecutorClient& client,
                                       std::shared_ptr<QDMScanConfiguration> configuration)
    : threatList_(std::move(threatList)), client_(client),
      configuration_(configuration ? std::move(configuration) : cleanupConfiguration()) {}

QDMCleanupExecutor::~QDMCleanupExecutor() {
    // Must be set before waiting; otherwise destruction would last until the whole list had been
    // worked through.
    cancelled_ = true;
    waitUntilFinished();
}

void QDMCleanupExecutor::start() {
    // A finished thread stays joinable until waitUntilFinished is called, so a second start before
    // that does nothing.
    if (thread_.joinable()) {
        return;
    }
    thread_ = std::thread([this] { run(); });
}

void QDMCleanupExecutor::waitUntilFinished() {
    if (!thread_.joinable()) {
        return;
    }
    // A thread cannot join itself, and destroying a joinable std::thread ends the program, so a
    // call from the worker has to detach.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach(); // the run dropped the executor itself
    } else {
        thread_.join();
    }
}

void QDMCleanupExecutor::run() {
    std::uint32_t fatal = kFatalEngine;
    std::string reason;
    // Without a session the loop still runs, and every threat is reported with an empty action
    // list.
    const std::unique_ptr<EngineSession> session = EngineSession::create(&fatal, &reason);
    if (session) {
        session->applyConfiguration(*configuration_);
    }
    for (const pl::Value& value : threatList_) {
        const pl::Dictionary* threat = value.ifDictionary();
        // Entries that are not dictionaries are skipped without a report.
        if (threat == nullptr) {
            continue;
        }
        const std::optional<ScannedFile> file = scannedFileOf(*threat);
        CleanupOutcome outcome;
        // Cancelling stops further changes but not the reports: the remaining threats still reach
        // the client, with no actions.
        if (file && session && !cancelled_) {
            outcome = cleanUp(*session, *configuration_, *file, cancelled_);
        }
        client_.cleanupExecutorThreatCleanupDetails(cleanupDetails(*threat, file, outcome));
    }
    // The client may destroy the executor during this call, so it must remain the last statement
    // and no member may be used after it.
    client_.cleanupExecutorFinished();
}

} // namespace scankit

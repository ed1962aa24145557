// The vendor servers' road through the outside update library, and the comparison of its
// download with the catalogue cache.
#include "autoupdate/run/wnpx_update.h"

#include "autoupdate/cidsync/transfer_mac_key.h"
#include "autoupdate/run/gw_update_run.h"
#include "autoupdate/url/gw_url.h"
#include "autoupdate/verify/gw_verify_package.h"
#include "platform/paths/paths.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace tavrel::autoupdate {
namespace {

namespace fs = std::filesystem;

// The run's stop flag, set by each report's answer, and the permissions failure that fails the
// run at its end.
struct WnpxRun {
    // The caller's record, held by reference. The download callback writes to the same record
    // through the wrapper's user pointer, so its contents can change during a library call.
    GWStatusRecord& record;
    // The usual more flag for reports. A good ending overrides it with false in finish.
    bool moreToCome;
    // May be null; a stop is then known only from the return value.
    std::uint8_t* stop;
    // Set by either call of permissions() and never cleared, so a later success does not hide an
    // earlier failure.
    bool permissionsFailed = false;

    // True to stop.
    bool report(bool more) {
        const bool answer = gw_update_report(&record, more);
        // The flag is only ever raised here. Once it is set, a further call of wnpx_update with
        // the same flag returns at its start.
        if (answer && stop != nullptr) {
            *stop = 1;
        }
        return answer;
    }
    bool report() { return report(moreToCome); }

    void setWord(std::int32_t state, std::int32_t word) {
        record.state = state;
        // Clears the whole information, so that transfer figures left by the callback do not go
        // out together with the word.
        std::memset(&record.information, 0, sizeof record.information);
        record.information.word = word;
    }

    // Permissions that cannot be set are logged; they fail the run at its end.
    void permissions() {
        if (setPermissions() != 0) {
            AutoUpdateUtility::logWithTimestamp("Error: permissions could not be set");
            permissionsFailed = true;
        }
    }

    // A run that would end well ends with the permissions failure instead.
    int finish(std::int32_t state, int answer) {
        // With the flag set, an ending of kGWStateUpdated and kWnpxInstalled turns into an update
        // error and kWnpxInstallFailed. That report uses moreToCome, so another server may still
        // follow, whereas the good ending below says that nothing more comes.
        if (permissionsFailed) {
            setWord(kGWStateUpdateError, kGWUpdateErrorPermissions);
            report();
            return kWnpxInstallFailed;
        }
        setWord(state, 0);
        report(false);
        return answer;
    }
};

// Compares two files in blocks of 64 KiB. A file that cannot be opened counts as different, which
// leads to an update and not to a false match.
bool sameFile(const fs::path& a, const fs::path& b) {
    std::ifstream left(a, std::ios::binary);
    std::ifstream right(b, std::ios::binary);
    if (!left || !right) {
        return false;
    }
    char leftBuffer[65536];
    char rightBuffer[65536];
    while (true) {
        left.read(leftBuffer, sizeof leftBuffer);
        right.read(rightBuffer, sizeof rightBuffer);
        // The counts are compared first, because memcmp may look only at bytes that both reads
        // delivered.
        if (left.gcount() != right.gcount() ||
            std::memcmp(leftBuffer, rightBuffer, static_cast<std::size_t>(left.gcount())) != 0) {
            return false;
        }
        // A short read marks the end. Two files of 70000 bytes give 65536 bytes and then 4464, and
        // the second read ends the loop; the right file must have ended there too.
        if (left.gcount() == 0 || !left) {
            return !right || right.peek() == std::char_traits<char>::eof();
        }
    }
}

// The relative paths below a folder with their kinds, links not followed.
std::map<std::string, fs::file_type> treeOf(const fs::path& folder, bool& readable) {
    std::map<std::string, fs::file_type> tree;
    std::error_code error;
    fs::recursive_directory_iterator walk(folder, error);
    if (error) {
        // The flag is only lowered and never raised, so one flag can serve both walks in sameTree.
        readable = false;
        return tree;
    }
    for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        if (error) {
            readable = false;
            return tree;
        }
        // Paths are kept relative to the folder so that two trees in different places can be
        // compared. The type is that of the entry itself, so a link is listed as a link and not as
        // its target.
        tree.emplace(walk->path().lexically_relative(folder).string(),
                     walk->symlink_status().type());
    }
    return tree;
}

// Compares paths and kinds first and contents after that. Once the two maps are equal, walking the
// left one covers both trees.
bool sameTree(const fs::path& a, const fs::path& b) {
    bool readable = true;
    const auto left = treeOf(a, readable);
    const auto right = treeOf(b, readable);
    if (!readable || left != right) {
        return false;
    }
    for (const auto& [path, type] : left) {
        if (type == fs::file_type::regular && !sameFile(a / path, b / path)) {
            return false;
        }
        // Links are compared by the target text they store, without opening what they point to.
        if (type == fs::file_type::symlink) {
            std::error_code error;
            if (fs::read_symlink(a / path, error) != fs::read_symlink(b / path, error) || error) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

// Builds the dictionary handed to the library. Optional settings are left out when they are
// missing, so the library never sees an empty tag, version or proxy.
pl::Dictionary wnpx_configuration(const std::string& repositoryURL, const pl::Dictionary* proxy,
                                  const std::pair<std::string, std::string>& credentials) {
    const std::vector<std::string>& guids = gw_update_description().guids;
    std::string productID =
        guids.empty() ? std::string() : AutoUpdateUtility::sanitizeGuid(guids.front());
    // Covers both an empty list of GUIDs and a first GUID of which nothing is left after
    // sanitizing.
    if (productID.empty()) {
        productID = kGWDefaultProductID;
    }
    pl::Dictionary configuration{
        {fmq::kFMQLocalRepository, pl::Value(paths::resolve(kGWWarehouse))},
        {fmq::kFMQCertificateDirectory, pl::Value(paths::resolve(paths::kProductDir) + "/")},
        {fmq::kFMQDistributionDirectory, pl::Value(paths::resolve(kGWDistributionFolder))},
        {fmq::kFMQCacheDirectory, pl::Value(paths::resolve(kGWCatalogueCache))},
        {fmq::kFMQRepository, pl::Value(repositoryURL)},
        {fmq::kFMQRepositoryName, pl::Value("wnpx.live")},
        {fmq::kFMQProductIDs, pl::Value(productID)},
    };
    const auto [tag, version] = gw_update_common_settings();
    if (tag) {
        configuration.insert_or_assign(fmq::kFMQAlwaysUse, pl::Value(*tag));
        // Nested on purpose of the result: a version without a tag is not sent, while a tag
        // without a version is.
        if (version) {
            configuration.insert_or_assign(fmq::kFMQLocalVersion, pl::Value(*version));
        }
    }
    if (proxy != nullptr) {
        configuration.insert_or_assign(fmq::kFMQProxy, pl::Value(*proxy));
    }
    configuration.insert_or_assign(
        fmq::kFMQCredentials,
        pl::Value(pl::Dictionary{{"username", pl::Value(credentials.first)},
                                 {"password", pl::Value(credentials.second)}}));
    return configuration;
}

// Takes one server through check, download, comparison, replacement of the cache and installation.
// The order matters, since the old cache is deleted only after a complete download has been found
// to differ from it. Wherever a report is answered with stop, the function returns kWnpxStopped.
int wnpx_update(const std::string& repositoryURL, GWStatusRecord& record,
                const pl::Dictionary* proxy, const std::pair<std::string, std::string>& credentials,
                bool moreToCome, std::uint8_t* stop) {
    // A stop that is already set returns before the record, the library or the disk is touched.
    if (stop != nullptr && *stop != 0) {
        return kWnpxStopped;
    }
    const std::unique_ptr<fmq::UpdaterWrapper> wrapper = fmq::UpdaterWrapper::initWithConfiguration(
        wnpx_configuration(repositoryURL, proxy, credentials));
    if (!wrapper) {
        record.state = kGWStateDownloadError;
        record.information.word = kGWDownloadErrorNoCredentials;
        gw_update_report(&record, moreToCome);
        return kWnpxCheckFailed;
    }
    // The callback gets this pointer back as its user argument. The record belongs to the caller
    // and outlives the wrapper, which is a local.
    wrapper->progressUser(&record);
    wrapper->callback(downloadProgressCallback);
    WnpxRun run{record, moreToCome, stop};

    AutoUpdateUtility::logWithTimestamp("Updating catalogue information");
    record.state = kGWStateWnpxDownloading;
    // The callback adds to these figures, so they have to start from zero. It also counts only in
    // a downloading state, which is why the state is set before the library is called.
    std::memset(&record.information, 0, sizeof record.information);
    if (run.report()) {
        return kWnpxStopped;
    }
    const int available = wrapper->updateAvailable();
    AutoUpdateUtility::logWithTimestamp("Catalogue updated");
    if (run.report()) {
        return kWnpxStopped;
    }
    // "Up to date" goes on to the download as well. Whether the cache has to be replaced is
    // decided by requiresUpdate and not by the library's answer.
    if (available != fmq::kFMQUpdateAvailable && available != fmq::kFMQUpToDate) {
        AutoUpdateUtility::logWithTimestamp("Error: " + wrapper->stringFromResult(available));
        if (const std::string details = wrapper->getErrorDetails(); !details.empty()) {
            gw_update_log("       " + details);
        }
        run.setWord(kGWStateDownloadError, kGWDownloadErrorNoCredentials);
        run.report();
        return kWnpxCheckFailed;
    }
    AutoUpdateUtility::logWithTimestamp("Download started");
    if (run.report()) {
        return kWnpxStopped;
    }
    const int downloaded = wrapper->downloadUpdate();
    // Has to come before the check of the download's result, or a cancelled download could be
    // reported as an invalid URL.
    if (record.state == kGWStateCancelled) {
        if (stop != nullptr) {
            *stop = 1;
        }
        return kWnpxStopped;
    }
    if (downloaded != fmq::kFMQSuccess) {
        run.setWord(kGWStateDownloadError, kGWDownloadErrorURLInvalid);
        AutoUpdateUtility::logWithTimestamp("Error: " + wrapper->stringFromResult(downloaded));
        run.report();
        return kWnpxDownloadFailed;
    }
    AutoUpdateUtility::logWithTimestamp("Download completed");
    run.setWord(kGWStateInstalling, 0);
    if (run.report()) {
        return kWnpxStopped;
    }
    // Treats the old cache. A failure here does not end the run; finish turns it into an error at
    // the end.
    run.permissions();
    if (!SoftwareUpdater().requiresUpdate()) {
        AutoUpdateUtility::logWithTimestamp("Software is up-to-date");
        return run.finish(kGWStateUpToDate, kWnpxUpToDate);
    }
    AutoUpdateUtility::logWithTimestamp("Update started");
    const std::string cache = gw_url_file_url(paths::resolve(kGWCatalogueCache), true);
    const std::string distribution = gw_url_file_url(paths::resolve(kGWDistributionFolder), true);
    std::error_code missing;
    // Looks at the entry itself, so even a link whose target is gone counts as present and is
    // removed before the rename.
    const bool cached = fs::exists(fs::symlink_status(paths::resolve(kGWCatalogueCache), missing));
    // The rename is tried only when there was no cache or its deletion succeeded. If either step
    // fails, the run ends with the catalogue cache word.
    if ((cached && deleteDirectory(paths::resolve(kGWCatalogueCache)) != 0) ||
        gw_url_rename(distribution, cache) != 0) {
        run.setWord(kGWStateUpdateError, kGWUpdateErrorCatalogueCache);
        run.report();
        return kWnpxInstallFailed;
    }
    // The tree now in the cache is the downloaded one, which the first pass did not touch.
    run.permissions();
    std::uint8_t localStop = 0;
    // The installer is given a valid stop pointer even if the caller passed none.
    switch (gw_update_install(record, moreToCome, stop != nullptr ? stop : &localStop)) {
    case 2:
        return kWnpxStopped;
    case 1:
        AutoUpdateUtility::logWithTimestamp("Update completed");
        return run.finish(kGWStateUpdated, kWnpxInstalled);
    default:
        // Sends the record as gw_update_install left it; no word is set here.
        run.report();
        return kWnpxInstallFailed;
    }
}

// Answers 1 to go on and 0 to stop.
int downloadProgressCallback(fmq::UpdaterWrapper* wrapper, void* user, const char* event,
                             std::uint64_t bytes) {
    auto* record = static_cast<GWStatusRecord*>(user);
    // Other events are passed over with the answer 1, and so is everything outside the two
    // downloading states. That includes an event that comes after the state has become cancelled.
    if (event == nullptr || event[0] != 'D' || record == nullptr ||
        (record->state != kGWStateDownloading && record->state != kGWStateWnpxDownloading)) {
        return 1;
    }
    GWTransfer& transfer = record->information.download;
    // File and files rise together and the bytes go into both sums. Events of 100 and 250 bytes
    // give file 2 of 2 and 350 of 350.
    ++transfer.file;
    ++transfer.files;
    transfer.current += static_cast<std::int32_t>(bytes);
    transfer.total += static_cast<std::int32_t>(bytes);
    if (!gw_update_report(record, false)) {
        return 1;
    }
    // Set before the cancel call, so that an event raised during it is no longer counted and
    // wnpx_update finds the state when downloadUpdate returns.
    record->state = kGWStateCancelled;
    wnpx_cancel(wrapper);
    return 0;
}

// Only asks the library to cancel. The wrapper still belongs to wnpx_update, which releases it on
// return.
void wnpx_cancel(fmq::UpdaterWrapper* wrapper) {
    if (wrapper != nullptr) {
        fmq::UpdaterWrapper::cancel(*wrapper);
    }
}

// Gives 0 on success and 1 at the first failure, leaving the items after it unvisited. The cache
// folder's own mode is not changed, only what lies below it.
int setPermissions() {
    const fs::path cache = paths::resolve(kGWCatalogueCache);
    std::error_code error;
    if (!fs::exists(fs::symlink_status(cache, error))) {
        return 0; // nothing below it
    }
    fs::recursive_directory_iterator walk(cache, error);
    if (error) {
        return 1;
    }
    for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        if (error) {
            return 1;
        }
        // A link is left alone: its target may be anywhere, and the download named it.
        if (walk->is_symlink(error)) {
            continue;
        }
        // Files and folders get the same mode. chmod follows links, which is why they must be
        // skipped before this call.
        if (::chmod(walk->path().c_str(), 0755) != 0) {
            return 1;
        }
    }
    return 0;
}

std::string SoftwareUpdater::cacheDirectory() const {
    // An empty member means the standard place. wnpx_update relies on that by using a fresh
    // SoftwareUpdater.
    return cacheDirectory_.empty() ? paths::resolve(kGWCatalogueCache) : cacheDirectory_;
}

std::string SoftwareUpdater::downloadDirectory() const {
    return downloadDirectory_.empty() ? paths::resolve(kGWDistributionFolder) : downloadDirectory_;
}

// Compares the manifests first and reads the trees only if these agree.
bool SoftwareUpdater::requiresUpdate() const {
    const kbq_key key = transferMACKey();
    std::uint32_t downloadMAC = 0;
    std::uint32_t cacheMAC = 0;
    std::uint64_t downloadSize = 0;
    std::uint64_t cacheSize = 0;
    std::uint32_t error = 0;
    const std::string manifest(kManifestName);
    // Both manifests are measured with the same key, so their MACs can be compared. If either
    // cannot be verified, as when the cache has no manifest yet, the answer is that an update is
    // needed.
    if (gw_cidsync_verify(downloadDirectory() + "/" + manifest, 0, key, downloadMAC, downloadSize,
                          error) != 0 ||
        gw_cidsync_verify(cacheDirectory() + "/" + manifest, 0, key, cacheMAC, cacheSize, error) !=
            0 ||
        downloadMAC != cacheMAC || downloadSize != cacheSize) {
        return true;
    }
    // Equal manifests are not enough. With "m" in both manifests but "x" and "y" in a/b, only this
    // comparison finds the difference.
    return !sameTree(downloadDirectory(), cacheDirectory());
}

} // namespace tavrel::autoupdate

// The update run: the servers of a run (gw_update_perform) and the synchronisation of one
// server (gw_update_sync) with its per-file helpers.
//
// Module state: the installed-product description, read once by gw_update_init, the reporter
// it was handed, and the hooks.
// A run's own state (its stop flag) lives in the run. Every temporary folder a synchronisation
// makes is owned by a RunFolders, whose destructor removes it on every way out.
#include "autoupdate/run/gw_update.h"

#include "autoupdate/cidsync/transfer_mac_key.h"
#include "autoupdate/core/gw_exit.h"
#include "autoupdate/core/gw_log.h"
#include "autoupdate/run/gw_update_run.h"
#include "autoupdate/run/wnpx_update.h"
#include "autoupdate/url/gw_url.h"
#include "foundation/settingsclient/settings_client.h"
#include "platform/netconfig/network_configuration.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <strings.h>
#include <sys/stat.h>

namespace tavrel::autoupdate {
namespace {

// A function reaches this one instance through module(). The stop pointer is borrowed:
// gw_update_perform points it at a local variable and sets it back to null before returning, while
// gw_update_sync swaps in its caller's flag and restores the previous one. Outside a run it is
// null, so gw_update_report tests it before writing.
struct Module {
    GWProductDescription description;
    gw_update_hooks hooks;
    GWReporter reporter;          // handed in by gw_update_init
    std::uint8_t* stop = nullptr; // the stop flag of the run under way
};

// The state is built on the first call, so it doesn't depend on the order in which static objects
// of other files are initialised.
Module& module() {
    static Module state;
    return state;
}

std::string resolved(const char* path) {
    return paths::resolve(path);
}

std::string folderURL(const char* path) {
    return gw_url_file_url(resolved(path), true);
}

// lstat doesn't follow a symbolic link, so a link counts as existing even when its target is gone.
// An lstat error of whatever kind counts as absent.
bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// The result refers into the dictionary and lives no longer than it does. Both checks rely on
// gw_fail_start not returning, because the next lines use the value they have just tested.
const std::string& requiredString(const pl::Dictionary& description, std::string_view key) {
    const auto found = description.find(key);
    if (found == description.end()) {
        gw_fail_start(kStartFailureStatus, "gw_update_init: CFDictionaryGetValue failed");
    }
    const std::string* text = found->second.ifString();
    if (text == nullptr) {
        gw_fail_start(kStartFailureStatus, "gw_update_init: CFGetTypeID failed");
    }
    return *text;
}

// A stop answer or a report: what each step of a synchronisation does with the record.
class Reporter {
  public:
    Reporter(GWStatusRecord& record, bool moreToCome) : record_(record), more_(moreToCome) {}

    // True to stop.
    bool report(bool moreToCome) { return gw_update_report(&record_, moreToCome); }
    // Uses the flag the synchronisation was called with. Failures go out this way, so the receiver
    // learns whether another server may still follow; the progress steps of syncCatalogue pass
    // false instead.
    bool report() { return report(more_); }

    void setState(std::int32_t state) { record_.state = state; }
    // The information field holds either a single word or the download counters, so it is cleared
    // before the word is written and nothing of an earlier step remains. setState, by contrast,
    // leaves the field as it is.
    void setWord(std::int32_t state, std::uint32_t word) {
        record_.state = state;
        std::memset(&record_.information, 0, sizeof record_.information);
        record_.information.word = static_cast<std::int32_t>(word);
    }
    // Fails with state/word: reported with the call's flag; the answer is 1.
    int fail(std::int32_t state, std::uint32_t word) {
        // The report's answer can be dropped here because gw_update_report itself stores a stop
        // request in the module's flag, and the caller returns 1 either way.
        setWord(state, word);
        report();
        return 1;
    }

    GWStatusRecord& record() { return record_; }
    bool more() const { return more_; }

  private:
    GWStatusRecord& record_;
    bool more_;
};

// The temporary folders of one synchronisation, removed on every way out, and the mounted share.
class RunFolders {
  public:
    // A folder that was renamed into place stays in the list under its old URL. The folders that
    // received the previous cache or restart folder are in the list too, which is how the old
    // contents get deleted.
    ~RunFolders() {
        unmount();
        for (const std::string& url : temporary_) {
            gw_url_remove(url);
        }
    }

    // A new temporary folder's URL, or none.
    std::optional<std::string> make() {
        std::string url;
        if (gw_url_temporary(resolved(kGWTemporaryTemplate), &url) != 0) {
            return std::nullopt;
        }
        // Recorded before the URL is handed out, so a folder that was made is removed even if the
        // caller returns at once.
        temporary_.push_back(url);
        return url;
    }

    void mounted(std::uint16_t volume, std::string root) {
        volume_ = volume;
        mountRoot_ = std::move(root);
        isMounted_ = true;
    }
    // The flag is cleared only when gw_url_unmount answers 1. After a failed early unmount the
    // destructor therefore tries again, and after a successful one, or over HTTP, the call does
    // nothing.
    void unmount() {
        if (isMounted_ && gw_url_unmount(volume_, mountRoot_) == 1) {
            isMounted_ = false;
        }
    }

  private:
    std::vector<std::string> temporary_;
    bool isMounted_ = false;
    std::uint16_t volume_ = 0;
    std::string mountRoot_;
};

std::string folderPath(const std::string& url) {
    return gw_url_file_path(url).value_or("");
}

// Makes every folder of the table below base; false on a failure.
bool makeFolders(std::vector<std::string> folders, const std::string& base) {
    // The table is taken by value, so sorting leaves the caller's copy alone; syncCatalogue uses
    // the same table for two folders. Every entry is tried even after a failure, and the failures
    // gather in the shared GWMaking.
    std::sort(folders.begin(), folders.end(), gw_update_sort);
    GWMaking making{base, 0};
    for (const std::string& folder : folders) {
        gw_update_making(folder, making);
    }
    return making.failed == 0;
}

// Whether a fetch from the server ended at a file that came whole but is not the file the
// catalogue lists (another MAC, or more bytes than listed).
bool failedItsCheck(const GWCopyContext& fetch, bool http) {
    return http ? fetch.downloadError ==
                      static_cast<std::uint32_t>(gw_word(GWDownloadError::ServerFileInvalid))
                : fetch.copyError ==
                      static_cast<std::uint32_t>(gw_word(GWCopyError::ServerFileInvalid));
}

// The server answered, but what it served is not the signed package its catalogue lists: the
// package did not verify, and the update log names the file. The path comes from the server's
// catalogue, so its control bytes are shown as '?' and cannot start a line of their own.
int failVerification(Reporter& reporter, std::string_view entryPath) {
    std::string shown(entryPath);
    // The cast matters where char is signed. Byte 0xC3 of a UTF-8 name would be -61, which is
    // below 0x20, and would turn into '?'; as unsigned it is 195 and stays. A newline, 0x0A, is
    // replaced.
    std::replace_if(
        shown.begin(), shown.end(),
        [](char byte) { return static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f; }, '?');
    gw_update_log("Verification failed: " + shown + " does not match the server's catalogue");
    return reporter.fail(kGWStateUpdateError, gw_word(GWUpdateError::VerificationFailed));
}

// A copy between two of the run's folders, checked by each entry's MAC and size.
GWCopyContext localCopy(const std::string& source, const std::string& destination,
                        GWStatusRecord& record, EntrySet* toFetch) {
    // The context keeps pointers to the record and to toFetch, so both must outlive it. toFetch
    // receives the entries the source could not supply; with null there is no next source to pass
    // them to.
    GWCopyContext context;
    context.source = source;
    context.destination = destination;
    context.toFetch = toFetch;
    context.record = &record;
    return context;
}

// The check comes before each entry, so nothing is copied after the first failure and the context
// still describes that failure. Callers look at cancelled before failed, because a cancelled copy
// ends the run without an error report.
void copyEach(const EntrySet& entries, GWCopyContext& context) {
    for (const FileEntry& entry : entries.entries()) {
        if (context.failed != 0) {
            return;
        }
        gw_update_copying(entry, context);
    }
}

// One file of the server (its catalogue, or the vendor's server information) into
// `destination`, with the server's credentials, its proxy over HTTP, and the run's progress.
GWUrlRequest serverFile(const GWServerCall& call, std::string source, std::string destination,
                        bool http, GWStatusRecord& record) {
    // A share is read as files, so the proxy is dropped for it. The request points at the record
    // for its progress reports, so the record must outlive the transfer.
    return {.source = std::move(source),
            .destination = std::move(destination),
            .http = http,
            .user = call.userName,
            .password = call.password,
            .proxy = http ? call.proxy : nullptr,
            .progress = gw_update_progress,
            .progressContext = &record};
}

// Algorithm of HTTP servers and file shares.
int syncCatalogue(const GWServerCall& call, Reporter& reporter, bool http) {
    // Folder A is built up as the next cache: first from the present cache, then from the restart
    // folder, which the server fills with what is still lacking. B becomes the new restart folder,
    // while C and D take the old restart folder and the old cache out of the way. The live cache
    // is replaced only once A is complete, so a failure before that leaves it as it was.
    const GWProductDescription& description = module().description;
    GWStatusRecord& record = reporter.record();
    RunFolders folders;
    const kbq_key key = transferMACKey();

    reporter.setState(kGWStateChecking);
    if (reporter.report(false)) {
        return 1;
    }
    std::string server = call.url;
    if (!http) {
        std::string target;
        std::string mountRoot;
        std::uint16_t volume = 0;
        std::uint32_t mountError = 0;
        if (gw_url_mount(call.url, call.userName, call.password, &target, &mountRoot, &volume,
                         &mountError) != 0) {
            return reporter.fail(kGWStateMountError, mountError);
        }
        folders.mounted(volume, mountRoot);
        server = target;
    }
    const std::optional<std::string> a = folders.make();
    if (!a) {
        return reporter.fail(kGWStateCheckError, kGWCheckErrorLocalFile);
    }
    const std::string serverCID =
        description.cid.empty() ? server : gw_update_append(server, description.cid);
    const std::string fetchedCatalogue = gw_update_append(*a, description.catalog);
    GWUrlOutcome outcome;
    if (gw_url_get(serverFile(call, gw_update_append(serverCID, description.catalog),
                              fetchedCatalogue, http, record),
                   outcome) != 0) {
        // A cancelled transfer returns 1 with no further report; the other failures are reported
        // with the error of the transport in use.
        if (outcome.cancelled) {
            return 1;
        }
        return http ? reporter.fail(kGWStateDownloadError, outcome.downloadError)
                    : reporter.fail(kGWStateCopyError, outcome.copyError);
    }
    std::uint32_t checkError = 0;
    std::uint32_t fetchedMAC = 0;
    std::uint64_t fetchedSize = 0;
    const std::string fetchedPath = folderPath(fetchedCatalogue);
    // The catalogue must verify before gw_cidsync_catalog reads entries from it, since those
    // entries decide which files are fetched and which MACs they must have.
    if (gw_cidsync_verify(fetchedPath, 1, key, fetchedMAC, fetchedSize, checkError) != 0) {
        return reporter.fail(kGWStateCheckError, checkError);
    }
    const std::string cacheURL = folderURL(kGWCatalogueCache);
    const std::string cachedPath = folderPath(gw_update_append(cacheURL, description.catalog));
    std::uint32_t cachedMAC = 0;
    std::uint64_t cachedSize = 0;
    std::uint32_t cachedError = 0;
    // A cached catalogue that is absent or does not verify is no error. It only rules out the
    // shortcuts below, and cachedError is not reported.
    const bool cachedVerifies =
        gw_cidsync_verify(cachedPath, 1, key, cachedMAC, cachedSize, cachedError) == 0;
    const bool unchanged = cachedVerifies && cachedMAC == fetchedMAC && cachedSize == fetchedSize;

    EntrySet fetched;
    std::vector<std::string> table;
    if (gw_cidsync_catalog(fetchedPath, description.guids, fetched, &table, checkError) != 0) {
        return reporter.fail(kGWStateCheckError, checkError);
    }
    if (!makeFolders(table, *a)) {
        return reporter.fail(kGWStateCheckError, kGWCheckErrorLocalFile);
    }
    const std::string restartURL = folderURL(kGWRestartFolder);
    const std::string restartPath = resolved(kGWRestartFolder);
    // The restart folder is removed only after a successful install, so its presence means an
    // earlier run fetched files but did not finish. Suppose that run replaced the cache and its
    // install then failed: this time the catalogues match, yet the run must go on and install
    // instead of reporting that all is up to date.
    const bool restartExists = exists(restartPath);
    auto upToDate = [&] {
        reporter.setWord(kGWStateUpToDate, 0);
        reporter.report(false);
        return 0;
    };
    if (unchanged && !restartExists) {
        return upToDate();
    }

    // Unchanged files come from the cache.
    EntrySet toFetch;
    EntrySet fromCache;
    EntrySet cached;
    std::uint32_t cachedReadError = 0;
    if (cachedVerifies &&
        gw_cidsync_catalog(cachedPath, description.guids, cached, nullptr, cachedReadError) == 0) {
        // The comparison splits the fetched entries into those the cached catalogue lists alike
        // and those to fetch. The answer 1 ends the run as up to date even though the two
        // catalogue files differ, provided no restart folder is waiting.
        if (gw_cidsync_compare(fetched, cached, fromCache, toFetch) == 1 && !restartExists) {
            return upToDate();
        }
    } else {
        // With no usable cached catalogue each entry is tried from the cache all the same. The
        // check by MAC and size decides, and entries that fail it move to toFetch, so good cached
        // files need not be fetched again.
        fromCache = fetched;
    }
    {
        GWCopyContext context = localCopy(cacheURL, *a, record, &toFetch);
        copyEach(fromCache, context);
        if (context.cancelled != 0) {
            return 1;
        }
        if (context.failed != 0) {
            return reporter.fail(kGWStateCheckError, kGWCheckErrorLocalFile);
        }
    }

    if (!toFetch.empty()) {
        const std::string restartIndex = restartPath + "/" + std::string(kRestartIndexName);
        EntrySet listed;
        // An unreadable index is not a failure either: every wanted file is then tried from the
        // restart folder and judged by its own MAC.
        const bool indexReadable = gw_cidsync_restart(restartIndex, listed) == 0;
        const std::optional<std::string> b = folders.make();
        if (!b || !makeFolders(table, *b)) {
            return reporter.fail(kGWStateCheckError, kGWCheckErrorLocalFile);
        }
        EntrySet stillToFetch;
        EntrySet fromRestart;
        if (indexReadable) {
            gw_cidsync_compare(toFetch, listed, fromRestart, stillToFetch);
        } else {
            fromRestart = toFetch;
        }
        GWCopyContext context = localCopy(restartURL, *b, record, &stillToFetch);
        // This names the index inside B. Once B has been renamed to the restart folder, it is the
        // same file that the server fetch below is given as restartIndex.
        context.restartIndex = folderPath(*b) + "/" + std::string(kRestartIndexName);
        copyEach(fromRestart, context);
        if (context.cancelled != 0) {
            return 1;
        }
        // The restart folder becomes what B holds: the files that still check.
        const std::optional<std::string> c = folders.make();
        // The order counts: C must exist before the old restart folder can move into it, and that
        // move must succeed before B takes the vacant place. Each step is skipped once an earlier
        // one has failed.
        if (!c || context.failed != 0 ||
            (exists(restartPath) && gw_url_rename(restartURL, *c) != 0) ||
            gw_url_rename(*b, restartURL) != 0) {
            return reporter.fail(kGWStateCheckError, kGWCheckErrorLocalFile);
        }
        if (!stillToFetch.empty()) {
            GWSizing sizing;
            for (const FileEntry& entry : stillToFetch.entries()) {
                gw_update_sizing(entry, sizing);
            }
            reporter.setState(http ? kGWStateDownloading : kGWStateCopying);
            std::memset(&record.information, 0, sizeof record.information);
            // The record's field has 32 bits, so a larger sum is capped. A total of 3,000,000,000
            // bytes is shown as 2,147,483,647; a plain cast would give -1,294,967,296.
            record.information.download.total =
                static_cast<std::int32_t>(std::min<std::int64_t>(sizing.total, INT32_MAX));
            record.information.download.files = sizing.count;
            GWCopyContext fetch;
            fetch.source = serverCID;
            // Files go straight into the restart folder and not into A, which is deleted on
            // failure. What has arrived before a break is thus still there for the next run.
            fetch.destination = restartURL;
            fetch.userName = call.userName;
            fetch.password = call.password;
            fetch.proxy = http ? call.proxy : nullptr;
            fetch.http = http ? 1 : 0;
            fetch.times = 1;
            fetch.restartIndex = restartIndex;
            fetch.record = &record;
            copyEach(stillToFetch, fetch);
            if (fetch.cancelled != 0) {
                return 1;
            }
            if (fetch.failed != 0) {
                // A file that came whole but wrong gets the verification error; any other failure
                // keeps the download or copy error of its transport.
                if (failedItsCheck(fetch, http)) {
                    return failVerification(reporter, fetch.failedEntry);
                }
                return http ? reporter.fail(kGWStateDownloadError, fetch.downloadError)
                            : reporter.fail(kGWStateCopyError, fetch.copyError);
            }
        }
    }
    // Everything needed is local from here on, so the share is not held during the install.
    folders.unmount();

    reporter.setWord(kGWStateInstalling, 0);
    // A stop here comes before the cache is touched, and fetched files stay in the restart folder
    // for the next run.
    if (reporter.report(false)) {
        return 1;
    }
    if (!toFetch.empty()) {
        // Every file of the restart folder came in under its MAC in this run, above.
        GWCopyContext context = localCopy(restartURL, *a, record, nullptr);
        context.checkedThisRun = true;
        // The files are copied, not moved, so the restart folder stays whole until the install has
        // succeeded.
        copyEach(toFetch, context);
        if (context.cancelled != 0) {
            return 1;
        }
        if (context.failed != 0) {
            return reporter.fail(kGWStateUpdateError, kGWUpdateErrorCatalogueCache);
        }
    }
    const std::optional<std::string> d = folders.make();
    // On a first run there is no cache to move aside, hence the existence test. If moving the old
    // cache fails, A is not renamed and the old cache stays in use.
    if (!d || (exists(resolved(kGWCatalogueCache)) && gw_url_rename(cacheURL, *d) != 0) ||
        gw_url_rename(*a, cacheURL) != 0) {
        return reporter.fail(kGWStateUpdateError, kGWUpdateErrorCatalogueCache);
    }
    switch (gw_update_install(record, reporter.more(), module().stop)) {
    case 1:
        // Removing the restart folder marks the update as finished. For the other results it
        // stays, which makes the next run install again even if the catalogue is unchanged.
        gw_url_remove(restartURL);
        reporter.setWord(kGWStateUpdated, 0);
        reporter.report(false);
        return 0;
    case 2:
        return 1;
    default:
        // The record goes out as gw_update_install left it, with the call's flag, because a
        // secondary server may follow.
        reporter.report();
        return 1;
    }
}

// The first 1024 bytes or fewer of the server-information file.
std::string readServerInformation(const std::string& path) {
    // gcount gives the bytes really read: a 40-byte file yields 40 characters, and a file that
    // can't be opened yields an empty string. Anything after byte 1024 is ignored.
    std::ifstream in(path, std::ios::binary);
    std::string bytes(1024, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// Algorithm of vendor servers.
int syncVendor(const GWServerCall& call, Reporter& reporter) {
    // The vendor server may name a repository in a small information file. That file is optional:
    // without a usable answer the update runs against the URL of the product description.
    const GWProductDescription& description = module().description;
    GWStatusRecord& record = reporter.record();
    reporter.setState(kGWStateChecking);
    if (reporter.report(false)) {
        return 1;
    }
    if (call.userName.empty() || call.password.empty()) {
        return reporter.fail(kGWStateDownloadError, kGWDownloadErrorNoCredentials);
    }
    std::string repository = description.url;
    {
        // This scope ends before wnpx_update is called, so the temporary folder is already gone
        // while the update runs. The name read from it has been copied out by then.
        RunFolders folders;
        const std::optional<std::string> folder = folders.make();
        if (!folder) {
            return reporter.fail(kGWStateCheckError, kGWCheckErrorLocalFile);
        }
        const std::string base = description.cid.empty()
                                     ? description.url
                                     : gw_update_append(description.url, description.cid);
        const std::string local = gw_update_append(*folder, description.server);
        GWUrlOutcome outcome;
        if (gw_url_get(
                serverFile(call, gw_update_append(base, description.server), local, true, record),
                outcome) == 0) {
            const std::string named = readServerInformation(folderPath(local));
            if (std::optional<std::string> url = gw_update_repository_url(named, description.url)) {
                repository = *url;
            } else {
                gw_update_log(
                    "Repository not used: the server information names no https URL on an "
                    "update host");
            }
        } else if (outcome.cancelled) {
            return 1;
        } else if (outcome.downloadError == kGWDownloadErrorTimedOut) {
            // A time-out is the one fetch error that ends the synchronisation. It is set here,
            // sent by the report below, and then recognised by its state; after other errors the
            // default repository is used.
            reporter.setWord(kGWStateDownloadError, kGWDownloadErrorTimedOut);
        }
    }
    if (reporter.report()) {
        return 1;
    }
    if (record.state == kGWStateDownloadError) {
        return 1;
    }
    switch (wnpx_update(repository, record, call.proxy, {call.userName, call.password},
                        call.moreToCome, module().stop)) {
    case kWnpxInstalled:
    case kWnpxUpToDate:
        return 0;
    // Setting the flag keeps gw_update_perform from going on to the secondary server, which the
    // return value 1 alone would allow.
    case kWnpxStopped:
        *module().stop = 1;
        return 1;
    default:
        return 1;
    }
}

// Holds references only, so the preferences it is built from must outlive the runServer call.
struct ServerSetting {
    const GWServerPrefs& server;
    const GWProxyPrefs& proxy;
    bool secondary;
};

// Each secondary constant must be its primary plus 3, or the switch in gw_update_sync would pick
// the wrong algorithm. A secondary share, for instance, gives kGWServerPrimaryShare + 3, which has
// to equal kGWServerSecondaryShare.
std::int32_t serverType(GWServerKind kind, bool secondary) {
    const std::int32_t offset = secondary ? 3 : 0;
    switch (kind) {
    case GWServerKind::Http:
        return kGWServerPrimaryHttp + offset;
    case GWServerKind::Share:
        return kGWServerPrimaryShare + offset;
    case GWServerKind::Vendor:
        break;
    }
    return kGWServerPrimaryVendor + offset;
}

// One server of a run: 0 when it succeeded.
int runServer(std::int32_t trigger, const ServerSetting& setting, bool moreToCome,
              std::uint8_t* stop) {
    GWStatusRecord record;
    std::memset(&record, 0, sizeof record);
    record.trigger = trigger;
    record.server.type = serverType(setting.server.kind, setting.secondary);
    GWServerCall call;
    call.userName = setting.server.userName;
    call.password = setting.server.password;
    call.moreToCome = moreToCome;
    // An error found before the server is contacted. An unreachable proxy is checked last and
    // replaces an invalid URL, so at most one error is reported.
    std::optional<std::int32_t> mark;
    if (setting.server.kind == GWServerKind::Vendor) {
        call.url = module().description.url;
    } else {
        call.url = setting.server.url;
        if (decodeAndSetUrl(setting.server.url, record.server.url) != 1) {
            mark = kGWDownloadErrorURLInvalid;
        }
    }
    // Owns the dictionary that call.proxy points to, so it has to live until gw_update_sync has
    // returned.
    std::unique_ptr<pl::Dictionary> proxy;
    if (setting.server.kind != GWServerKind::Share && setting.proxy.kind != GWProxyKind::None) {
        if (setting.proxy.kind == GWProxyKind::Manual) {
            const auto& reachable =
                module().hooks.reachable ? module().hooks.reachable : gw_update_reachable;
            if (!reachable(setting.proxy.host)) {
                mark = kGWDownloadErrorProxyUnreachable;
            }
        }
        if (mark != kGWDownloadErrorProxyUnreachable) {
            proxy = std::make_unique<pl::Dictionary>(AutoUpdateUtility::proxyDictionary(
                setting.proxy.kind, setting.proxy.host, setting.proxy.port, setting.proxy.userName,
                setting.proxy.password));
            call.proxy = proxy.get();
        }
    }
    Reporter reporter(record, moreToCome);
    if (mark) {
        // Reported with the run's flag: a secondary that follows still holds the lock.
        reporter.setWord(kGWStateDownloadError, static_cast<std::uint32_t>(*mark));
        if (reporter.report()) {
            *stop = 1;
        }
        return 1;
    }
    return gw_update_sync(call, record, stop);
}

} // namespace

namespace {

std::pair<std::optional<std::string>, std::optional<std::string>> commonSettings() {
    const std::shared_ptr<KVQGlobalSettingsClient> client =
        KVQGlobalSettingsClient::createCommonSettingsClient();
    std::optional<std::string> tag = client->warehouseTagString();
    // Without a tag the version is not looked up and both results are empty. With a tag, a missing
    // or non-string version leaves just the second one empty.
    if (!tag) {
        return {};
    }
    std::optional<std::string> version;
    if (const std::optional<pl::Dictionary> versions = client->versionDictionary()) {
        if (const auto found = versions->find("ProductVersion"); found != versions->end()) {
            if (const std::string* text = found->second.ifString()) {
                version = *text;
            }
        }
    }
    return {std::move(tag), std::move(version)};
}

} // namespace

std::pair<std::optional<std::string>, std::optional<std::string>> gw_update_common_settings() {
    return module().hooks.commonSettings ? module().hooks.commonSettings() : commonSettings();
}

int gw_update_install(GWStatusRecord& record, bool moreToCome, std::uint8_t* stop) {
    if (module().hooks.install) {
        return module().hooks.install(record, moreToCome, stop);
    }
    // The trigger reports a stop in a local variable, which is passed on only when set. A stop
    // already stored in the caller's flag is therefore never cleared, and the caller may pass
    // null.
    bool stopped = false;
    const int result =
        gw_update_trigger(&record, moreToCome, &stopped, module().description.package);
    if (stopped && stop != nullptr) {
        *stop = 1;
    }
    return result;
}

void gw_update_log(const std::string& text) {
    if (module().hooks.log) {
        module().hooks.log(text);
    } else {
        gw_log_file(text);
    }
}

// Replaces the whole set at once. A hook left empty makes its function fall back to the built-in
// behaviour.
void gw_update_set_hooks(gw_update_hooks hooks) {
    module().hooks = std::move(hooks);
}

// Refers to the module's own copy, whose contents change with gw_update_init and
// gw_update_destroy.
const GWProductDescription& gw_update_description() {
    return module().description;
}

// A stop answer is stored in the current run's flag and never reset here, so it holds for the rest
// of the run even if a later report answers false.
bool gw_update_report(const GWStatusRecord* record, bool moreToCome) {
    const bool stop = module().hooks.report ? module().hooks.report(record, moreToCome)
                                            : gw_report_to(module().reporter, record, moreToCome);
    if (stop && module().stop != nullptr) {
        *module().stop = 1;
    }
    return stop;
}

void gw_update_init(GWReporter reporter) {
    // The install side gets its copy first, because the next line moves the reporter away.
    gw_install_set_reporter(reporter);
    module().reporter = std::move(reporter);
    const std::string path = paths::resolve(paths::kProductDescription);
    // Opened only to tell a file that can't be read from one that isn't a valid property list; the
    // two end with different messages.
    std::ifstream probe(path, std::ios::binary);
    if (!probe) {
        gw_fail_start(kStartFailureStatus,
                      "gw_update_init CFURLCreateDataAndPropertiesFromResource");
    }
    const pl::DecodeResult read = pl::readFile(path);
    if (!read || read.value->ifDictionary() == nullptr) {
        gw_fail_start(kStartFailureStatus, "gw_update_init CFPropertyListCreateFromXMLData");
    }
    const pl::Dictionary& dictionary = *read.value->ifDictionary();
    GWProductDescription description;
    const auto guids = dictionary.find("GUIDs");
    if (guids == dictionary.end()) {
        gw_fail_start(kStartFailureStatus, "gw_update_init: CFDictionaryGetValue failed");
    }
    if (guids->second.ifArray() == nullptr) {
        gw_fail_start(kStartFailureStatus, "gw_update_init: CFGetTypeID failed");
    }
    for (const pl::Value& guid : *guids->second.ifArray()) {
        if (guid.ifString() == nullptr) {
            gw_fail_start(kStartFailureStatus, "gw_update_init: CFGetTypeID failed");
        }
        description.guids.push_back(*guid.ifString());
    }
    description.updater = requiredString(dictionary, "Updater");
    description.package = requiredString(dictionary, "Package");
    description.url = requiredString(dictionary, "URL");
    description.cid = requiredString(dictionary, "CID");
    description.catalog = requiredString(dictionary, "Catalog");
    description.server = requiredString(dictionary, "Server");
    if (!gw_url_names_host(description.url)) {
        gw_fail_start(kStartFailureStatus, "gw_update_init: CFURLCreateWithString failed");
    }
    // Stored only after every check has passed, so the module never holds a half-read description.
    module().description = std::move(description);
}

// The hooks stay in place; only the description and the two copies of the reporter are reset.
void gw_update_destroy() {
    module().description = GWProductDescription{};
    module().reporter = {};
    gw_install_set_reporter({});
}

void gw_update_updating(const GWStatusRecord& record) {
    gw_update_updating_watch(record);
}

GWRun gw_update_run() {
    return {.init = [](GWReporter reporter) { gw_update_init(std::move(reporter)); },
            .destroy = gw_update_destroy,
            .perform = gw_update_perform,
            .updating = gw_update_updating};
}

void gw_update_perform(std::int32_t trigger, const GWPreferences& prefs) {
    // A failure is logged and the run goes on; later steps that need the folder report their own
    // errors.
    if (gw_url_create(folderURL(kGWCacheRoot)) != 0) {
        gw_update_log("gw_update_perform: the cache folder could not be made");
    }
    std::uint8_t stop = 0;
    module().stop = &stop;
    // The primary is told that more may come whenever a secondary is enabled, before it is known
    // whether that one will be needed.
    const int primary = runServer(trigger, {prefs.primary, prefs.primaryProxy, false},
                                  prefs.secondaryEnabled, &stop);
    // The secondary runs only if the primary failed without a stop. Being up to date returns 0 and
    // so counts as success.
    if (primary != 0 && stop == 0 && prefs.secondaryEnabled) {
        runServer(trigger, {prefs.secondary, prefs.secondaryProxy, true}, false, &stop);
    }
    module().stop = nullptr;
}

int gw_update_sync(const GWServerCall& call, GWStatusRecord& record, std::uint8_t* stop) {
    // The previous flag is put back at the end, so a call made inside gw_update_perform leaves
    // that run's pointer intact, and one made outside a run leaves null.
    std::uint8_t* previous = module().stop;
    module().stop = stop;
    Reporter reporter(record, call.moreToCome);
    int result = 1;
    switch (record.server.type) {
    case kGWServerPrimaryHttp:
    case kGWServerSecondaryHttp:
        result = syncCatalogue(call, reporter, true);
        break;
    case kGWServerPrimaryShare:
    case kGWServerSecondaryShare:
        result = syncCatalogue(call, reporter, false);
        break;
    // Both vendor types arrive here, as does any value without a case above.
    default:
        result = syncVendor(call, reporter);
        break;
    }
    module().stop = previous;
    return result;
}

} // namespace tavrel::autoupdate

/*
 * Takes an update package from the catalogue cache into force and reports each state on the way.
 * gw_update_trigger goes through a fixed order: path, signature and version checks, a look for a
 * helper still at work, a trial load of the data, then the helper process that installs, and last
 * the word to the engines. gw_update_updating_watch instead follows a helper it did not start, and
 * so judges by the status file and its lock where the other has an exit status. Both report
 * through one shared reporter behind a mutex, and an answer of true from it ends the watching, not
 * the helper.
 */
#include "autoupdate/install/gw_install.h"

#include "autoupdate/core/gw_syslog.h"
#include "autoupdate/install/gw_data_check.h"
#include "autoupdate/install/gw_engines.h"
#include "autoupdate/verify/gw_verify_package.h"
#include "clients/autoupdate/update_errors.h"
#include "clients/serverlog/server_log.h"
#include "foundation/settingsclient/settings_client.h"
#include "foundation/settingsclient/settings_protocol.h"
#include "outside/helpers/fitwell/fitwell_install.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/posix/unique_fd.h"
#include "platform/process/process.h"

#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <locale.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tavrel::autoupdate {
namespace {

// Also sets the pace of the progress reports: at most about 20 a second while a helper works.
constexpr std::chrono::milliseconds kPollInterval{50};
constexpr std::size_t kCacheFolderLimit = 1023;
constexpr std::size_t kPackagePathLimit = 1024;
// The word sent along with kGWStateUpdateError when gw_update_updating_watch cannot prove that the
// helper succeeded.
constexpr std::uint32_t kResumeFailed = 3;

std::mutex reporterMutex;
// The caller must hold reporterMutex for as long as it uses the reference.
GWReporter& reporterSlot() {
    static GWReporter reporter;
    return reporter;
}

// The reporter is copied under the lock and called after its release, so a slow one holds up
// nobody and one that sets a new reporter does not deadlock. The old reporter may therefore still
// get a call that was under way when it was replaced. True means that the run is to stop.
bool report(const GWStatusRecord& record, bool moreToCome) {
    GWReporter reporter;
    {
        std::lock_guard lock(reporterMutex);
        reporter = reporterSlot();
    }
    return gw_report_to(reporter, &record, moreToCome);
}

void setState(GWStatusRecord& record, std::int32_t state, std::uint32_t word = 0) {
    record.state = state;
    // The whole of `information` is cleared before its word is set, so nothing of the previous
    // state goes out with the new one.
    std::memset(&record.information, 0, sizeof record.information);
    record.information.word = static_cast<std::int32_t>(word);
}

std::string statusFilePath() {
    return paths::resolve(fitwell::kStatusFile);
}

// The status file as the helper left it: only a regular file of root's (or of this daemon's own
// user, who started the helper), not followed, with both words.
struct HelperStatus {
    // Kept open so that the lock is queried on the very file that was read, even if another has
    // taken its path since.
    UniqueFd fd;
    std::uint32_t pid = 0;
    std::uint32_t status = 0;
};

std::optional<HelperStatus> readHelperStatus() {
    HelperStatus read;
    // O_NONBLOCK keeps the open from hanging on a FIFO at this path. Type and owner are then
    // checked on the open descriptor, so they belong to the file the words are read from.
    read.fd =
        UniqueFd(::open(statusFilePath().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!read.fd || ::fstat(read.fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        (status.st_uid != 0 && status.st_uid != ::geteuid())) {
        return std::nullopt;
    }
    // The helper's process id comes first, its status second, both in the machine's byte order. A
    // file shorter than these 8 bytes, perhaps still being written, gives nullopt.
    std::uint32_t words[2] = {};
    if (::pread(read.fd.get(), words, sizeof words, 0) != static_cast<ssize_t>(sizeof words)) {
        return std::nullopt;
    }
    read.pid = words[0];
    read.status = words[1];
    return read;
}

// Whether another process holds a lock on the status file; nullopt when the query fails.
std::optional<bool> helperHoldsLock(int fd) {
    // A write lock conflicts with read and write locks alike, so asking for one finds either.
    // Start and length stay 0, which covers the whole file, and the kernel changes l_type to
    // F_UNLCK when nothing is in the way.
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &query) != 0) {
        return std::nullopt;
    }
    return query.l_type != F_UNLCK;
}

void removeStatusFile() {
    // A file that is already gone is what the caller wants, so ENOENT is not logged.
    if (::unlink(statusFilePath().c_str()) != 0 && errno != ENOENT) {
        gw_syslog(log::Level::Error,
                  std::string("cannot delete the install status file: ") + std::strerror(errno));
    }
}

void removeRestartFolder() {
    std::error_code failure;
    std::filesystem::remove_all(paths::resolve(kGWRestartFolder), failure);
    if (failure) {
        gw_syslog(log::Level::Error, "cannot remove the restart folder: " + failure.message());
    }
}

// An unreadable file, a missing key and a value that is not a string all give nullopt;
// olderThanInstalled decides what that means for each side.
std::optional<std::string> bundleVersion(const std::string& path) {
    const pl::DecodeResult read = pl::readFile(path);
    if (!read) {
        return std::nullopt;
    }
    const pl::Value* version = read.value->find(fitwell::kBundleVersionKey);
    if (version == nullptr || version->ifString() == nullptr) {
        return std::nullopt;
    }
    return *version->ifString();
}

// A signed package is still refused when it is older than the one installed: an old package,
// signed in its day, must not bring back old data.
bool olderThanInstalled(const std::string& packagePath) {
    const std::optional<std::string> installed = bundleVersion(paths::resolve(fitwell::kReceipt));
    // Without a readable receipt there is nothing to compare with, and the package passes.
    if (!installed) {
        return false;
    }
    const std::optional<std::string> offered =
        bundleVersion(packagePath + "/" + std::string(fitwell::kPackageInfo));
    // Once a version is installed, a package that does not state its own is refused as well. An
    // equal version passes, so the same package can be installed again.
    if (!offered || gw_install_compare_versions(*offered, *installed) < 0) {
        gw_syslog(log::Level::Error, "gw_update_trigger: package version " +
                                         offered.value_or("(none)") + " is older than " +
                                         *installed + ", the version installed");
        return true;
    }
    return false;
}

// What is stored is finished text in the logging language of this moment, not a time; changing the
// language later does not alter it.
void setLastUpdated() {
    const std::string language = QDMLoggingLanguageChoice(QDMCopySystemLoggingLanguage());
    const std::string text = gw_install_date_text(std::time(nullptr), language);
    KVQGlobalSettingsClient settings(kKVQUpdatePreferencesServiceName);
    settings.setObjectForKeySender(pl::Value(text), "LastUpdated", kGWSettingsSender);
}

// On failure the record already holds the error and the returned process is empty, so the caller
// has only to return.
process::ChildProcess startHelper(const std::string& packagePath, GWStatusRecord& record) {
    UniqueFd nullDevice(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!nullDevice) {
        gw_syslog(log::Level::Error,
                  std::string("gw_update_trigger /dev/null: ") + std::strerror(errno));
        setState(record, kGWStateUpdateError, 0);
        return {};
    }
    const std::string root = paths::rootPrefix();
    process::LaunchOptions options;
    options.path = paths::resolve(fitwell::kFitwellProgram);
    options.arguments = {options.path, packagePath};
    // An empty prefix is handed on as "/", so the helper gets a value in either case.
    options.environment = {"TAVREL_ROOT=" + (root.empty() ? std::string("/") : root)};
    options.descriptors = {{nullDevice.get(), 0}, {nullDevice.get(), 1}, {nullDevice.get(), 2}};
    // The helper may outlive this run, so it gets a session of its own, out of reach of signals
    // sent to the daemon's process group, and its standard streams go to /dev/null.
    options.newSession = true;
    std::string error;
    process::ChildProcess child = process::launch(options, &error);
    if (!child) {
        gw_syslog(log::Level::Error, "gw_update_trigger: Fitwell could not be started: " + error);
        setState(record, kGWStateUpdateError, gw_word(GWUpdateError::HelperFailed));
    }
    return child;
}

void tellEngines() {
    gw_engines_reload();
}

// The engine's container at `path`: the data set it names is the one in force there.
std::optional<std::string> containerAt(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string containerPath(const std::string& productFolder) {
    return productFolder + "/" + std::string(fitwell::kContainer);
}

} // namespace

void gw_install_set_reporter(GWReporter reporter) {
    std::lock_guard lock(reporterMutex);
    reporterSlot() = std::move(reporter);
}

// Compares number by number, not as text: for "1.10" and "1.9" the first numbers are equal, then
// 10 > 9 gives 1. A side that has run out counts as 0, so "8" and "8.0" are equal. Two empty
// strings are equal too.
int gw_install_compare_versions(std::string_view a, std::string_view b) {
    auto next = [](std::string_view& text) {
        std::uint64_t number = 0;
        std::size_t used = 0;
        while (used < text.size() && text[used] >= '0' && text[used] <= '9') {
            number = number * 10 + static_cast<std::uint64_t>(text[used] - '0');
            ++used;
        }
        // Whatever stands between the digits and the next dot is dropped: "5b2.1" gives 5, then 1.
        // Without a further dot the text becomes empty, which lets the loop in the caller end.
        const std::size_t dot = text.find('.');
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
        return number;
    };
    while (!a.empty() || !b.empty()) {
        const std::uint64_t left = next(a);
        const std::uint64_t right = next(b);
        if (left != right) {
            return left < right ? -1 : 1;
        }
    }
    return 0;
}

std::string gw_install_date_text(std::time_t when, std::string_view language) {
    struct Style {
        std::string_view language;
        const char* locale;
        const char* pattern;
    };
    static constexpr Style kStyles[] = {
        {"en", "en_US.UTF-8", "%B %-d, %Y at %-I:%M:%S %p %Z"},
        {"de", "de_DE.UTF-8", "%-d. %B %Y um %H:%M:%S %Z"},
        {"fr", "fr_FR.UTF-8", "%-d %B %Y à %H:%M:%S %Z"},
        {"es", "es_ES.UTF-8", "%-d de %B de %Y, %H:%M:%S (%Z)"},
        {"ja", "ja_JP.UTF-8", "%Y年%-m月%-d日 %H時%M分%S秒 %Z"},
    };
    // A language that is not in the table keeps the English style.
    const Style* style = &kStyles[0];
    for (const Style& candidate : kStyles) {
        if (candidate.language == language) {
            style = &candidate;
        }
    }
    // A locale object of its own leaves the process-wide locale, which other threads use, as it
    // is.
    locale_t locale = ::newlocale(LC_TIME_MASK, style->locale, nullptr);
    if (locale == nullptr) {
        // Month names in English need the English pattern too.
        style = &kStyles[0];
        locale = ::newlocale(LC_TIME_MASK, "C", nullptr);
    }
    std::tm local{};
    ::localtime_r(&when, &local);
    char text[256];
    // A text that does not fit gives a size of 0 and so an empty string; the array's contents are
    // not to be relied on then, which is why the length is passed on.
    const std::size_t size = ::strftime_l(text, sizeof text, style->pattern, &local, locale);
    ::freelocale(locale);
    return std::string(text, size);
}

// `record` holds the last state reported or the final one on return. `stop` is set to true when
// the reporter ends the run and is never set to false here, so the caller must do that beforehand.
int gw_update_trigger(GWStatusRecord* record, bool moreToCome, bool* stop,
                      std::string_view packageName) {
    const std::string cache = paths::resolve(kGWCatalogueCache);
    const std::string packagePath = cache + "/" + std::string(packageName);
    const char* unusable = cache.size() > kCacheFolderLimit
                               ? "the catalogue cache's path is too long"
                           : !fitwell::isSafeRelativePath(packageName)
                               ? "the package name is not a plain relative path"
                           : packagePath.size() > kPackagePathLimit ? "the package path is too long"
                                                                    : nullptr;
    if (unusable != nullptr) {
        gw_syslog(log::Level::Error, std::string("gw_update_trigger: ") + unusable);
        setState(*record, kGWStateUpdateError, gw_word(GWUpdateError::HelperFailed));
        return kGWTriggerFailed;
    }
    const std::string installFolder = paths::resolve(paths::kProductDir) + "/";
    // The order matters: olderThanInstalled reads the package's version only after
    // gw_verify_package has answered 1. Either refusal is reported with the word 1.
    if (gw_verify_package(cache.c_str(), installFolder.c_str()) != 1 ||
        olderThanInstalled(packagePath)) {
        setState(*record, kGWStateUpdateError, 1);
        return kGWTriggerFailed;
    }
    // A helper left working by a stopped watch (a cancel while installing) still owns the status
    // file and the product folder: no second one beside it.
    if (const std::optional<HelperStatus> earlier = readHelperStatus();
        earlier && helperHoldsLock(earlier->fd.get()).value_or(false)) {
        gw_syslog(log::Level::Error, "gw_update_trigger: an installation is still under way");
        setState(*record, kGWStateUpdateError, 0);
        return kGWTriggerFailed;
    }
    // New data the engine does not load whole must never reach the engines: they would lose the
    // data they hold for it, and the package stays to be tried again by the next run.
    const GWDataCheck checked = gw_check_package_data(packagePath, [&] {
        setState(*record, kGWStateInstalling, 0);
        return !report(*record, moreToCome);
    });
    // No helper has been started yet, so the product folder is still untouched.
    if (checked == GWDataCheck::Stopped) {
        *stop = true;
        return kGWTriggerStopped;
    }
    // Loadable and NoNewData both go on: a package without a container may still bring other
    // things to install.
    if (checked == GWDataCheck::NotLoadable) {
        setState(*record, kGWStateUpdateError, gw_word(GWUpdateError::DataNotLoadable));
        return kGWTriggerFailed;
    }
    const std::string productFolder = paths::resolve(fitwell::kProductFolder);
    // Has to be read before the helper starts, because it is the measure for whether a failed
    // helper changed the data. With no container there yet, the appearance of one counts as a
    // change.
    const std::optional<std::string> before = containerAt(containerPath(productFolder));
    process::ChildProcess helper = startHelper(packagePath, *record);
    if (!helper) {
        return kGWTriggerFailed;
    }
    std::optional<process::ExitStatus> ended = helper.pollExit();
    while (!ended) {
        setState(*record, kGWStateInstalling, 0);
        if (report(*record, moreToCome)) {
            // The helper goes on by itself; its status file tells the next start how it ended.
            // When this daemon lives on (a cancel), the helper is reaped once it ends.
            std::thread([helper = std::move(helper)]() mutable {
                // The hour limits a single wait, not the helper; the loop lasts until there is an
                // exit status. The thread owns the process object by now, so the function returns
                // without touching it again.
                while (!helper.waitForExit(std::chrono::hours(1))) {
                }
            }).detach();
            *stop = true;
            return kGWTriggerStopped;
        }
        // Woken by the helper's end, so the run goes on the moment the helper is done.
        ended = helper.waitForExit(kPollInterval);
    }
    // The exit status is known, so the file has done its part; left in place, it would be taken
    // for an unfinished run at the next start. The stopped return above leaves it there for that
    // very purpose.
    removeStatusFile();
    if (!ended->exitedWith(0)) {
        gw_syslog(log::Level::Error,
                  ended->signaled ? "Fitwell ended by signal " + std::to_string(ended->signal)
                                  : "Fitwell failed with status " + std::to_string(ended->code));
        // A helper that failed past its commit point has put the new data set in force: the
        // engines must load it, and the run says it is in force.
        const std::optional<std::string> after = containerAt(containerPath(productFolder));
        // With A in force and B in the package: still A afterwards is a plain failure, and the
        // engines are left alone. B means installed despite the helper's status. Anything else, or
        // no container at all, is told to the engines and still reported as a failure.
        if (after == before) {
            setState(*record, kGWStateUpdateError, gw_word(GWUpdateError::HelperFailed));
            return kGWTriggerFailed;
        }
        tellEngines();
        const std::string payloadProduct = packagePath + "/" +
                                           std::string(fitwell::kPayloadFolder) +
                                           std::string(fitwell::kProductFolder);
        // The test for a missing `after` is needed because two absent containers compare equal: a
        // package without one would otherwise pass as installed when the product's own has
        // vanished.
        if (!after || after != containerAt(containerPath(payloadProduct))) {
            setState(*record, kGWStateUpdateError, gw_word(GWUpdateError::HelperFailed));
            return kGWTriggerFailed;
        }
        gw_syslog(log::Level::Notice, "gw_update_trigger: the package's data set is in force");
        setLastUpdated();
        setState(*record, kGWStateUpdated, 0);
        return kGWTriggerInstalled;
    }
    setLastUpdated();
    tellEngines();
    setState(*record, kGWStateUpdated, 0);
    return kGWTriggerInstalled;
}

// Returns early only when the reporter says stop, and then leaves the status file and the restart
// folder for the next start. Each other path removes the status file and sends one final report.
void gw_update_updating_watch(const GWStatusRecord& seed) {
    GWStatusRecord record = seed;
    // Anything but a helper proven to have ended well is a failure: the restart folder then
    // stays, so that the next run installs the package again.
    std::int32_t state = kGWStateUpdateError;
    bool helperSucceeded = false;
    std::optional<HelperStatus> first = readHelperStatus();
    // The helper had ended well before this look, so the state is UpToDate; one that is seen
    // working first and then succeeds gives Updated.
    if (first && first->status == 0) {
        state = kGWStateUpToDate;
        helperSucceeded = true;
    } else if (first && first->status == fitwell::kRunning &&
               helperHoldsLock(first->fd.get()).value_or(false)) {
        const pid_t pid = static_cast<pid_t>(first->pid);
        // kill with signal 0 only asks whether the process exists. The pid must be positive
        // because 0 and negative values address process groups. The lock guards against a number
        // that was given to another process after the helper's end.
        while (pid > 0 && ::kill(pid, 0) == 0 && helperHoldsLock(first->fd.get()).value_or(false)) {
            setState(record, kGWStateInstalling, 0);
            if (report(record, false)) {
                return;
            }
            std::this_thread::sleep_for(kPollInterval);
        }
        // Read anew by path, because `first` still holds the running status. A helper that died
        // midway leaves a status other than 0 and so counts as failed.
        const std::optional<HelperStatus> last = readHelperStatus();
        if (last && last->status == 0) {
            state = kGWStateUpdated;
            helperSucceeded = true;
        }
    }
    removeStatusFile();
    // The restart folder goes only after a proven success, and the engines are told only then.
    if (helperSucceeded) {
        removeRestartFolder();
        tellEngines();
        setState(record, state, 0);
    } else {
        setState(record, kGWStateUpdateError, kResumeFailed);
    }
    report(record, false);
}

} // namespace tavrel::autoupdate

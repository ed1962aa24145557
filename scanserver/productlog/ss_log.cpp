#include "scanserver/productlog/ss_log.h"

#include "foundation/settingsclient/common_settings.h"
#include "platform/log/client.h"
#include "platform/paths/paths.h"
#include "platform/plist/utf8.h"
#include "platform/posix/unique_fd.h"
#include "platform/sysinfo/sysinfo.h"
#include "scanserver/mailprefs/settings_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace tavrel {
namespace {

// Whether the open file still has a name is asked at most this often, and at the latest once
// this many bytes were written since the last answer. A stat per text would be a second system
// call for every one-line text; the lines written between two checks are kept and written again
// into a re-created log, so a deleted log loses none of them.
constexpr std::int64_t kPlaceCheckIntervalNanoseconds = 10'000'000;
constexpr std::size_t kMaxLinesSinceCheck = 64 * 1024;

// Every line's time, in local time: the form the threat lines carry from the scan kit, so that
// the whole log reads in one form whoever sent the line.
constexpr const char* kLineTimeFormat = "%Y-%m-%d %H:%M:%S";
constexpr std::size_t kLineTimeLength = 19; // "2026-12-16 07:33:45"

// The log names the files and threats of every user: root writes it, the administrators' group
// reads it, nobody else.
constexpr mode_t kLogMode = 0640;

struct ProductLog {
    std::string path; // resolved; empty while destroyed
    UniqueFd file;
    std::int64_t lastPlaceCheck = 0; // monotonic nanoseconds
    std::string linesSinceCheck;     // written since lastPlaceCheck, in order
    std::time_t stampSecond = -1;    // the second lineTime holds
    std::string lineTime;
};
ProductLog gLog;

// The coarse clock is read from the vDSO page without a system call on every clock source.
std::int64_t coarseNowNanoseconds() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The time of now as each line carries it; formatted again only when the second changed.
const std::string& lineTimeNow() {
    const std::time_t now = std::time(nullptr);
    if (now != gLog.stampSecond) {
        std::tm local{};
        char text[32] = {};
        const std::size_t length = ::localtime_r(&now, &local) != nullptr
                                       ? std::strftime(text, sizeof text, kLineTimeFormat, &local)
                                       : 0;
        gLog.lineTime.assign(text, length);
        gLog.stampSecond = now;
    }
    return gLog.lineTime;
}

// A threat line comes with the time of its detection in the log's own form ("2026-12-16
// 07:33:45 Threat: ..."): it keeps that time instead of getting a second one.
bool beginsWithLineTime(std::string_view line) {
    constexpr std::string_view kShape = "0000-00-00 00:00:00";
    if (line.size() < kLineTimeLength ||
        (line.size() > kLineTimeLength && line[kLineTimeLength] != ' ')) {
        return false;
    }
    for (std::size_t i = 0; i < kLineTimeLength; ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) {
            return false;
        }
    }
    return true;
}

// The configured suite path: the default, then LogFilePath of the managed and the local file.
// Only an absolute path is taken, as it is resolved under the root prefix like every suite path.
std::string configuredSuitePath() {
    std::string path(paths::kProductLog);
    for (std::string_view file :
         {paths::kManagedCopyCommonPreferences, paths::kCommonPreferences}) {
        auto settings = mailprefs::readRootOwnedSettings(file, mailprefs::ForeignFile::Delete);
        if (!settings) {
            continue;
        }
        auto found = settings->find(commonsettings::kLogFilePathKey);
        if (found != settings->end() && found->second.isString() &&
            found->second.ifString()->starts_with('/')) {
            path = *found->second.ifString();
        }
    }
    return path;
}

// A log this server creates belongs to root and the administrators' group, whatever the umask.
// A failure leaves it root's alone (the create mode after the umask), which is only stricter.
// An existing file keeps its owner and mode: the path is the administrator's choice and may name
// a file that others must go on reading.
void restrictCreatedLog(int fd) {
    const std::optional<gid_t> admin = sysinfo::adminGroupId();
    if (::fchmod(fd, kLogMode) != 0 ||
        (::geteuid() == 0 && admin && ::fchown(fd, 0, *admin) != 0)) {
        log::log(nullptr, log::Level::Error,
                 std::string("ss_log_init: cannot give the log to the administrators: ") +
                     std::strerror(errno));
    }
}

// Opens for appending without following a link; refuses anything but a regular file. O_NONBLOCK
// keeps a FIFO in the file's place from hanging the open; it changes nothing for a regular file.
int openLog(const std::string& path) {
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    bool created = true;
    int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, kLogMode);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::open(path.c_str(), kFlags);
    }
    if (fd < 0) {
        return -1;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    if (created) {
        restrictCreatedLog(fd);
    }
    return fd;
}

// The open file still has a name: a log deleted while the server runs is created again. A log
// rotated by renaming is picked up at the next reload (SIGHUP), as rotation tools expect.
bool logStillInPlace() {
    struct stat open {};
    return ::fstat(gLog.file.get(), &open) == 0 && open.st_nlink > 0;
}

// "<source id>: <time> <line>": the source id leads, as the readers of the log look for it, and
// the time follows, where the threat lines have always carried theirs.
void writeLine(std::string_view sourceId, std::string_view line) {
    std::string text;
    text.reserve(sourceId.size() + kLineTimeLength + line.size() + 4);
    text.append(sourceId).append(": ");
    if (!beginsWithLineTime(line)) {
        text.append(lineTimeNow());
        if (!line.empty()) {
            text.push_back(' ');
        }
    }
    text.append(line).push_back('\n');
    // One write per line on an O_APPEND descriptor: concurrent writers never interleave a line.
    if (::write(gLog.file.get(), text.data(), text.size()) < 0) {
        log::log(nullptr, log::Level::Debug,
                 std::string("ss_log_log: write failed: ") + std::strerror(errno));
        return;
    }
    gLog.linesSinceCheck += text;
}

// Opens the log when closed, and when the check is due re-creates a deleted one and writes into
// it the lines that went to the deleted file since the last check (a few written just before
// the deletion may so appear in both). False when there is no log to write to.
bool ensureLogInPlace() {
    if (!gLog.file) {
        ss_log_reload();
        return static_cast<bool>(gLog.file);
    }
    const std::int64_t now = coarseNowNanoseconds();
    if (now - gLog.lastPlaceCheck < kPlaceCheckIntervalNanoseconds &&
        gLog.linesSinceCheck.size() < kMaxLinesSinceCheck) {
        return true;
    }
    gLog.lastPlaceCheck = now;
    if (logStillInPlace()) {
        gLog.linesSinceCheck.clear();
        return true;
    }
    std::string lost = std::move(gLog.linesSinceCheck);
    ss_log_reload();
    if (!gLog.file) {
        return false;
    }
    if (!lost.empty() && ::write(gLog.file.get(), lost.data(), lost.size()) < 0) {
        log::log(nullptr, log::Level::Debug,
                 std::string("ss_log_log: write failed: ") + std::strerror(errno));
    }
    return true;
}

} // namespace

void ss_log_init() {
    gLog.path = paths::resolve(configuredSuitePath());
    int fd = openLog(gLog.path);
    if (fd < 0 && errno == ENOENT) {
        std::error_code error;
        std::filesystem::path folder = std::filesystem::path(gLog.path).parent_path();
        if (std::filesystem::create_directories(folder, error)) {
            fd = openLog(gLog.path);
        } else if (!error) {
            errno = ENOENT;
        }
    }
    if (fd < 0) {
        log::log(nullptr, log::Level::Error,
                 std::string("ss_log_init: Error creating log file - ") + std::strerror(errno) +
                     ".");
        return;
    }
    gLog.file.reset(fd);
    gLog.lastPlaceCheck = coarseNowNanoseconds();
}

void ss_log_destroy() {
    gLog.file.reset();
    gLog.path.clear();
    gLog.linesSinceCheck.clear();
}

void ss_log_reload() {
    ss_log_destroy();
    ss_log_init();
}

void ss_log_log(int /*level*/, std::string_view sourceId, std::string_view text) {
    if (!ensureLogInPlace()) {
        return;
    }
    // Text that is neither UTF-8 nor ASCII is not written at all.
    if (!pl::isValidUtf8(text)) {
        return;
    }
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        writeLine(sourceId, text.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
}

void ss_log_purge() {
    if (!gLog.file || ::ftruncate(gLog.file.get(), 0) != 0) {
        log::log(nullptr, log::Level::Error, "ss_log_purge: ftruncate failed");
        return;
    }
    // Purged lines are not written again should the log be deleted next.
    gLog.linesSinceCheck.clear();
}

std::string ss_log_path() {
    return gLog.path;
}

} // namespace tavrel

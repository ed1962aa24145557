#include "scanserver/productlog/ss_log.h"

#include "foundation/settingsclient/common_settings.h"
#include "platform/log/client.h"
#include "platform/paths/paths.h"
#include "platform/plist/utf8.h"
#include "platform/posix/unique_fd.h"
#include "scanserver/mailprefs/settings_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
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

struct ProductLog {
    std::string path; // resolved; empty while destroyed
    UniqueFd file;
    std::int64_t lastPlaceCheck = 0; // monotonic nanoseconds
    std::string linesSinceCheck;     // written since lastPlaceCheck, in order
};
ProductLog gLog;

// The coarse clock is read from the vDSO page without a system call on every clock source.
std::int64_t coarseNowNanoseconds() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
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

// Opens for appending without following a link; refuses anything but a regular file. O_NONBLOCK
// keeps a FIFO in the file's place from hanging the open; it changes nothing for a regular file.
int openLog(const std::string& path) {
    int fd = ::open(path.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// The open file still has a name: a log deleted while the server runs is created again. A log
// rotated by renaming is picked up at the next reload (SIGHUP), as rotation tools expect.
bool logStillInPlace() {
    struct stat open {};
    return ::fstat(gLog.file.get(), &open) == 0 && open.st_nlink > 0;
}

void writeLine(std::string_view sourceId, std::string_view line) {
    std::string text;
    text.reserve(sourceId.size() + line.size() + 3);
    text.append(sourceId).append(": ").append(line).push_back('\n');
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

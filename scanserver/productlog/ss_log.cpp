#include "scanserver/productlog/ss_log.h"

#include "onaccess/serverlog/server_log.h"
#include "platform/log/client.h"
#include "platform/paths/paths.h"
#include "platform/posix/unique_fd.h"
#include "scanserver/mailprefs/mail_keys.h"
#include "scanserver/mailprefs/settings_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel {
namespace {

struct ProductLog {
    std::string path; // resolved; empty while destroyed
    UniqueFd file;
};
ProductLog gLog;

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
        auto found = settings->find(mailkeys::kLogFilePath);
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

// The open file still has a name: a log deleted while the server runs is created again at the
// next line. One fstat per line keeps the check cheap; a log rotated by renaming is picked up at
// the next reload (SIGHUP), as rotation tools expect.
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
    }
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
}

void ss_log_destroy() {
    gLog.file.reset();
    gLog.path.clear();
}

void ss_log_reload() {
    ss_log_destroy();
    ss_log_init();
}

void ss_log_log(int /*level*/, std::string_view sourceId, std::string_view text) {
    if (!gLog.file || !logStillInPlace()) {
        ss_log_reload();
        if (!gLog.file) {
            return;
        }
    }
    // Text that is neither UTF-8 nor ASCII is not written at all.
    if (serverlog::replaceInvalidUtf8(text) != text) {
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
    }
}

std::string ss_log_path() {
    return gLog.path;
}

} // namespace tavrel

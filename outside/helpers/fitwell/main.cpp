// Fitwell <package>: installs an update package's payload into the product folder as root, for
// the update daemon, which starts it detached and may stop while it runs. Progress and outcome go
// to the status file, which this process holds locked while it works; its exit status is the
// outcome too (0 installed, anything else not).
#include "outside/helpers/fitwell/fitwell_files.h"
#include "outside/helpers/fitwell/fitwell_install.h"
#include "platform/paths/paths.h"
#include "platform/posix/bounded_read.h"
#include "platform/posix/command_line.h"
#include "platform/posix/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace tavrel;

constexpr int kFailed = 1;

constexpr std::string_view kUsage = "usage: Fitwell <package>\n";

// Fitwell takes no option: a word that looks like one is no package.
bool takesPackage(std::string_view argument) {
    return !argument.starts_with('-');
}

bool writeWhole(int fd, const void* bytes, std::size_t size, off_t offset) {
    const auto* cursor = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t put = ::pwrite(fd, cursor, size, offset);
        if (put <= 0) {
            return false;
        }
        cursor += put;
        size -= static_cast<std::size_t>(put);
        offset += put;
    }
    return true;
}

// The status file, made afresh and locked whole for this process's life, in a folder only root
// may write: made under a name nobody can guess and renamed over the last one in one step, so
// that a reader never sees it half written.
class StatusFile {
  public:
    bool create() {
        std::string error;
        if (paths::ensureRootOnlyDirectory(paths::kUpdateRunDir, &error).empty()) {
            std::fprintf(stderr, "Fitwell: cannot make the status file: %s\n", error.c_str());
            return false;
        }
        const std::string path = paths::resolve(fitwell::kStatusFile);
        if (heldByAnother(path)) {
            std::fprintf(stderr, "Fitwell: another installation is under way\n");
            return false;
        }
        std::string fresh = path + ".XXXXXX";
        fd_ = UniqueFd(::mkostemp(fresh.data(), O_CLOEXEC));
        if (!fd_) {
            std::perror("Fitwell: cannot make the status file");
            return false;
        }
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        const std::uint32_t record[2] = {static_cast<std::uint32_t>(::getpid()), fitwell::kRunning};
        if (::fcntl(fd_.get(), F_SETLK, &whole) != 0 ||
            !writeWhole(fd_.get(), record, sizeof record, 0) || ::fsync(fd_.get()) != 0) {
            std::perror("Fitwell: cannot lock the status file");
            ::unlink(fresh.c_str());
            return false;
        }
        if (::rename(fresh.c_str(), path.c_str()) != 0) {
            std::perror("Fitwell: cannot make the status file");
            ::unlink(fresh.c_str());
            return false;
        }
        return true;
    }

    int finish(int status) {
        const auto word = static_cast<std::uint32_t>(status);
        if (!writeWhole(fd_.get(), &word, sizeof word, sizeof(std::uint32_t)) ||
            ::fsync(fd_.get()) != 0) {
            std::perror("Fitwell: cannot write the status file");
        }
        return status;
    }

  private:
    // An earlier helper still at work (the daemon that started it may have been told to stop):
    // two installations at once could each remove the other's data files. Only a helper's own
    // file counts, a regular file of root's (or of the user the helper runs as).
    static bool heldByAnother(const std::string& path) {
        UniqueFd existing(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat status {};
        if (!existing || ::fstat(existing.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
            (status.st_uid != 0 && status.st_uid != ::geteuid())) {
            return false;
        }
        struct flock query {};
        query.l_type = F_WRLCK;
        query.l_whence = SEEK_SET;
        return ::fcntl(existing.get(), F_GETLK, &query) == 0 && query.l_type != F_UNLCK;
    }

    UniqueFd fd_;
};

// The test hooks' lines, when the hooks file is there and trustworthy (root's, nobody else may
// write it); otherwise none.
std::vector<std::string> hookLines() {
    const BoundedRead read =
        readRegularFile(paths::resolve(fitwell::kTestHooks), 4096, LinkPolicy::DoNotFollow);
    if (!read || read.status.st_uid != 0 || (read.status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return {};
    }
    std::vector<std::string> lines;
    std::istringstream text(std::string(read.bytes.begin(), read.bytes.end()));
    std::string line;
    while (std::getline(text, line)) {
        lines.push_back(line);
    }
    return lines;
}

bool hookSays(const std::string& wanted) {
    for (const std::string& line : hookLines()) {
        if (line == wanted) {
            return true;
        }
    }
    return false;
}

void pauseIfAsked(std::string_view stage) {
    const std::string line = "pause " + std::string(stage);
    if (!hookSays(line)) {
        return;
    }
    const std::string marker = paths::resolve(fitwell::kTestHooks) + ".paused";
    UniqueFd out(
        ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out) {
        writeWhole(out.get(), stage.data(), stage.size(), 0);
    }
    while (hookSays(line)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The exit status the hooks ask for at the start, or -1.
int hookExitStatus() {
    for (const std::string& line : hookLines()) {
        int status = 0;
        if (std::sscanf(line.c_str(), "exit %d", &status) == 1) {
            return status;
        }
    }
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    // Answered before the status file is made: the daemon reads that file as an installation's
    // outcome, and a mistyped command line installed nothing.
    if (const auto status = answerCommandLine(argc, argv, kUsage, takesPackage)) {
        return *status;
    }
    if (argc != 2) {
        static_cast<void>(std::fwrite(kUsage.data(), 1, kUsage.size(), stderr));
        return kExitUsage;
    }
    StatusFile status;
    if (!status.create()) {
        return kFailed;
    }
    pauseIfAsked("start");
    const int asked = hookExitStatus();
    if (asked >= 0) {
        return status.finish(asked);
    }
    const std::string productFolder = paths::resolve(fitwell::kProductFolder);
    std::string error;
    const std::optional<fitwell::Plan> plan =
        fitwell::planInstallation(argv[1], productFolder, &error);
    if (!plan || !fitwell::installPlan(*plan, productFolder, pauseIfAsked, &error)) {
        std::fprintf(stderr, "Fitwell: %s\n", error.c_str());
        return status.finish(kFailed);
    }
    return status.finish(0);
}

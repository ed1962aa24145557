/*
 * Builds a throwaway root that looks like the product after the installation, has a separate
 * program load the data there, and turns the way that program ends into one answer. The container
 * is read once; the same bytes are then written below the new root and searched for the data files
 * to place beside them. The program's two output streams go to a log in that folder, and its first
 * line becomes the reason in the system log. The folder must outlive both the program and the
 * reading of that log, since its destructor deletes everything in it.
 */
#include "autoupdate/install/gw_data_check.h"

#include "autoupdate/core/gw_syslog.h"
#include "autoupdate/install/gw_install.h"
#include "outside/helpers/fitwell/fitwell_files.h"
#include "outside/helpers/fitwell/fitwell_install.h"
#include "platform/paths/paths.h"
#include "platform/posix/bounded_read.h"
#include "platform/posix/unique_fd.h"
#include "platform/process/process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::autoupdate {
namespace {

namespace fs = std::filesystem;

// The longest pause between two questions to keepWatching; a check that ends sooner cuts the wait
// short.
constexpr std::chrono::milliseconds kCheckPollInterval{50};
// A load of the largest data sets takes seconds; one still going after this is taken for hung.
constexpr std::chrono::minutes kCheckLimit{5};
// The engine reads no larger container.
constexpr std::size_t kContainerLimit = std::size_t{1} << 20;
constexpr std::size_t kReasonLimit = 4096;

// A folder of this check's own, removed with all it holds when the check ends.
class CheckFolder {
  public:
    // An empty path_ is the one sign of failure, and the caller must test it before building paths
    // on it. mkdtemp writes the name it chose over the six X's in `pattern` itself, so the string
    // is the folder's real path only after the call succeeds.
    CheckFolder() {
        std::string pattern = fs::path(paths::resolve(kGWCatalogueCache)).parent_path().string() +
                              "/.datacheck-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        } else {
            gw_syslog(log::Level::Error, "gw_check_package_data: cannot make the check's folder: " +
                                             std::string(std::strerror(errno)));
        }
    }
    // A copy would delete the same folder a second time, possibly while the first is still in use.
    CheckFolder(const CheckFolder&) = delete;
    CheckFolder& operator=(const CheckFolder&) = delete;
    ~CheckFolder() {
        std::error_code ignored;
        if (!path_.empty()) {
            // The error_code overload keeps an exception from leaving the destructor. Removing a
            // hard link here takes away only this name; the file in force keeps its own.
            fs::remove_all(path_, ignored);
        }
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The data file `name` at `to`: linked (or copied, across file systems) from `from` when that is
// a regular file. Nothing when it is not: the engine then finds the file missing, as it would
// once the package were in force.
void placeDataFile(const std::string& from, const std::string& to) {
    struct stat status {};
    // lstat looks at the entry itself, so a symbolic link counts as not regular and is left out
    // even when its target is a regular file.
    if (::lstat(from.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return;
    }
    std::error_code failure;
    // A link costs no copying, however large the data file is. It cannot cross file systems, and
    // the copy covers that case.
    fs::create_hard_link(from, to, failure);
    if (failure) {
        fs::copy_file(from, to, failure);
    }
}

// The new data set below `root`: the container `containerText` and the data files it lists.
bool layOut(const std::string& root, const std::string& containerText,
            const std::string& payloadProduct) {
    // kProductFolder is joined without a separator, so it has to begin with one; the data folder
    // and the container are relative to it and get theirs here.
    const std::string product = root + std::string(fitwell::kProductFolder);
    const std::string dataFolder = product + "/" + std::string(fitwell::kDataFileFolder);
    const std::string container = product + "/" + std::string(fitwell::kContainer);
    std::error_code failure;
    fs::create_directories(fs::path(container).parent_path(), failure);
    if (!failure) {
        fs::create_directories(dataFolder, failure);
    }
    // The bytes already read are written out instead of copying the package's file again, so the
    // container the engine loads is the one whose names are used below. O_EXCL holds because the
    // folder is new, and a short write counts as a failure.
    UniqueFd out(
        ::open(container.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (failure || !out ||
        ::write(out.get(), containerText.data(), containerText.size()) !=
            static_cast<ssize_t>(containerText.size())) {
        return false;
    }
    const std::string inForce =
        paths::resolve(fitwell::kProductFolder) + "/" + std::string(fitwell::kDataFileFolder);
    for (const std::string& name : fitwell::containerDataFiles(containerText)) {
        // The name comes from the package and is joined to three folders below. One such as "../x"
        // would lead out of them, and "a/b" would need a subfolder that is not made here.
        if (!fitwell::isSafeRelativePath(name) || name.find('/') != std::string::npos) {
            continue; // the engine refuses such an entry itself
        }
        const std::string brought =
            payloadProduct + "/" + std::string(fitwell::kDataFileFolder) + "/" + name;
        struct stat status {};
        // Any entry of that name in the package wins, even one that is not a regular file:
        // placeDataFile then places nothing, and the file in force does not stand in for it. If
        // the container lists a and b and the package brings b, a comes from the data in force and
        // b from the package.
        placeDataFile(::lstat(brought.c_str(), &status) == 0 ? brought : inForce + "/" + name,
                      dataFolder + "/" + name);
    }
    return true;
}

// The first line of what the check wrote, for the log.
std::string reasonIn(const std::string& path) {
    const BoundedRead read = readRegularFile(path, kReasonLimit, LinkPolicy::DoNotFollow);
    std::string text(read.bytes.begin(), read.bytes.end());
    text = text.substr(0, text.find('\n'));
    return text.empty() ? std::string("(no reason given)") : text;
}

// The program itself is found under the present root, while TAVREL_ROOT sends its load to `root`.
// An empty ChildProcess tells the caller that nothing runs.
process::ChildProcess startCheck(const std::string& root, int output) {
    UniqueFd nullDevice(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!nullDevice) {
        gw_syslog(log::Level::Error,
                  std::string("gw_check_package_data /dev/null: ") + std::strerror(errno));
        return {};
    }
    process::LaunchOptions options;
    options.path = paths::resolve(kGWDataCheckProgram);
    options.arguments = {options.path};
    options.environment = {"TAVREL_ROOT=" + root};
    // Both streams share one open file and so one offset: what goes to standard error cannot
    // overwrite what went to standard output.
    options.descriptors = {{nullDevice.get(), 0}, {output, 1}, {output, 2}};
    std::string error;
    process::ChildProcess child = process::launch(options, &error);
    if (!child) {
        gw_syslog(log::Level::Error,
                  "gw_check_package_data: TavrelDataCheck could not be started: " + error);
    }
    return child;
}

} // namespace

GWDataCheck gw_check_package_data(const std::string& packagePath,
                                  const std::function<bool()>& keepWatching) {
    const std::string payloadProduct = packagePath + "/" + std::string(fitwell::kPayloadFolder) +
                                       std::string(fitwell::kProductFolder);
    const std::string containerPath = payloadProduct + "/" + std::string(fitwell::kContainer);
    struct stat status {};
    // Only a container that does not exist means a package without new data. Any other lstat
    // failure goes on to the read below, which has to succeed or the package is refused.
    if (::lstat(containerPath.c_str(), &status) != 0 && errno == ENOENT) {
        return GWDataCheck::NoNewData;
    }
    const BoundedRead container =
        readRegularFile(containerPath, kContainerLimit, LinkPolicy::DoNotFollow);
    if (!container) {
        gw_syslog(log::Level::Error,
                  "gw_check_package_data: the package's container cannot be read");
        return GWDataCheck::NotLoadable;
    }
    // Each return after the start comes once the child has ended, so the folder is not removed
    // under a running load.
    const CheckFolder folder;
    if (folder.path().empty() ||
        !layOut(folder.path(), std::string(container.bytes.begin(), container.bytes.end()),
                payloadProduct)) {
        gw_syslog(log::Level::Error, "gw_check_package_data: cannot lay out the new data set");
        return GWDataCheck::NotLoadable;
    }
    const std::string outputPath = folder.path() + "/check.log";
    UniqueFd output(
        ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    process::ChildProcess check =
        output ? startCheck(folder.path(), output.get()) : process::ChildProcess();
    output.reset();
    if (!check) {
        return GWDataCheck::NotLoadable;
    }
    const auto deadline = std::chrono::steady_clock::now() + kCheckLimit;
    // A check that has already ended skips the loop, and keepWatching may then never be asked.
    std::optional<process::ExitStatus> ended = check.pollExit();
    while (!ended) {
        // Worked out once per pass, because it also picks the answer after the kill: past the
        // limit keepWatching is no longer asked and the result is NotLoadable, before it a refusal
        // to go on gives Stopped.
        const bool late = std::chrono::steady_clock::now() > deadline;
        if (late || !keepWatching()) {
            check.signal(SIGKILL);
            // SIGKILL takes effect on its own time; the wait is repeated until the child is really
            // gone, because returning deletes the folder it works in.
            while (!check.waitForExit(std::chrono::seconds(1))) {
            }
            if (!late) {
                return GWDataCheck::Stopped;
            }
            gw_syslog(log::Level::Error, "gw_check_package_data: the load did not end in time");
            return GWDataCheck::NotLoadable;
        }
        ended = check.waitForExit(kCheckPollInterval);
    }
    // A non-zero status and death by a signal both refuse the package. A load that crashed may
    // have written nothing, so the signal's number is logged in place of a line from the file.
    if (!ended->exitedWith(0)) {
        gw_syslog(log::Level::Error,
                  "gw_update_trigger: the new virus data could not be loaded: " +
                      (ended->signaled ? "the load ended by signal " + std::to_string(ended->signal)
                                       : reasonIn(outputPath)));
        return GWDataCheck::NotLoadable;
    }
    gw_syslog(log::Level::Notice,
              "gw_update_trigger: the new virus data loads: " + reasonIn(outputPath));
    return GWDataCheck::Loadable;
}

} // namespace tavrel::autoupdate

/*
 * Runs a removal as a series of timed steps on the run loop and answers status calls between them.
 * run registers the service before it sets the first timer, so the name is registered by the time
 * announceService posts it. From there nextStep takes one state per call, does that state's work
 * and arms the next timer. StatusResponder turns selectors into calls on Deployer, whose step and
 * state both sides use. The hooks supply the states and delays, so they also decide which work is
 * done. The loop ends on shutdownService, a stop signal or the unattended limit.
 */
#include "outside/helpers/plantwright/deployer.h"

#include "foundation/distantobject/connection_authenticator.h"
#include "outside/helpers/plantwright/plantwright_protocol.h"
#include "platform/ipc/protocol_checker.h"
#include "platform/ipc/server.h"
#include "platform/notify/distributed_center.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/runloop/stop_signals.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::plantwright {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A deployer whose application went away without shutdownService does not stay for ever.
constexpr auto kUnattendedLimit = 10min;

// Converts a property list number to milliseconds: a real 0.25 gives 250 and an integer 2 gives
// 2000. Fractions of a millisecond are cut off, and a value of another type leaves the fallback in
// force.
std::chrono::milliseconds seconds(const pl::Value& value, std::chrono::milliseconds fallback) {
    if (const std::optional<double> real = value.ifReal()) {
        return std::chrono::milliseconds(static_cast<std::int64_t>(*real * 1000));
    }
    if (const std::optional<std::int64_t> integer = value.ifInteger()) {
        return std::chrono::milliseconds(*integer * 1000);
    }
    return fallback;
}

bool liesInside(const fs::path& path, const fs::path& folder) {
    const std::string candidate = path.lexically_normal().string();
    const std::string base = folder.lexically_normal().string();
    // The added slash keeps siblings out: "/p2/x" starts with "/p" but not with "/p/". The folder
    // itself does not count as inside. The comparison is purely textual, so links must be resolved
    // beforehand.
    return candidate.starts_with(base + "/");
}

// A receipt line the deployer may remove: absolute, at least two components, no "." or "..".
bool isPlainProductPath(const std::string& line) {
    const fs::path path(line);
    if (!path.is_absolute()) {
        return false;
    }
    int components = 0;
    for (const fs::path& component : path.relative_path()) {
        // A trailing slash yields an empty last component, so "/Library/X/" is refused while
        // "/Library/X" passes. "/Library" alone fails the count below.
        if (component == "." || component == ".." || component.empty()) {
            return false;
        }
        ++components;
    }
    return components >= 2;
}

class Deployer;

// Holds only a reference, so the Deployer must outlive it. Answers come straight from the
// Deployer's current fields, without any caching.
class StatusResponder final : public ipc::DistantObject {
  public:
    explicit StatusResponder(Deployer& deployer) : deployer_(deployer) {}
    ipc::Argument invoke(const std::string& selector, ipc::Arguments arguments,
                         const ipc::CallContext& context) override;

  private:
    Deployer& deployer_;
};

class Deployer {
  public:
    Deployer(RunLoop& loop, std::string bundlePath, TestHooks hooks)
        : loop_(loop), bundlePath_(std::move(bundlePath)), hooks_(std::move(hooks)) {}

    int run() {
        const ipc::Protocol& protocol = ZTKInstallationStatusProtocol();
        serviceName_ = "com.tavrel.installer.deployer." + std::to_string(::getpid());
        authenticator_ = std::make_shared<KVQConnectionAuthenticator>();
        std::string error;
        server_ = ipc::Server::registerName(loop_, serviceName_,
                                            std::make_shared<ipc::ProtocolChecker>(
                                                std::make_shared<StatusResponder>(*this), protocol),
                                            authenticator_, &error);
        if (!server_) {
            std::fprintf(stderr, "Plantwright: cannot serve %s: %s\n", serviceName_.c_str(),
                         error.c_str());
            return 1;
        }
        record("pid " + std::to_string(::getpid()));
        // A stop signal ends the loop just as shutdownService does, so both give exit status 0.
        // Status 1 means that the service could not be registered.
        const StopSignals stopSignals(loop_, {SIGTERM, SIGINT}, [this](int) { loop_.stop(); });
        stepTimer_ = loop_.addTimer(hooks_.startDelay, [this] { announceService(); });
        loop_.run();
        return 0;
    }

    std::int64_t currentState() const { return state_; }
    std::int64_t progress() const {
        if (hooks_.progress) {
            return *hooks_.progress;
        }
        // With the default states a caller sees 5, 35, 70 and then 100. The default branch gives
        // 100 once the last state has been taken, and 50 for another state with more to come.
        switch (state_) {
        case 11:
            return 5;
        case 19:
            return 35;
        case 20:
            return 70;
        default:
            return step_ >= hooks_.states.size() ? 100 : 50;
        }
    }
    void shutdownService() {
        record("shutdownService");
        loop_.stop();
    }
    void cancelInstallation() { record("cancelInstallation"); }

  private:
    void announceService() {
        record("service " + serviceName_);
        post(kZTKInstallationStatusServiceStartedNotification,
             {{std::string(kZTKInstallationStatusServiceName), pl::Value(serviceName_)}});
        nextStep();
    }

    // Takes one state per call. With the four default states, the fifth call finds none left and
    // arms the unattended limit instead. An empty list arms it on the first call, and the state
    // stays 11.
    void nextStep() {
        if (step_ >= hooks_.states.size()) {
            stepTimer_ = loop_.addTimer(kUnattendedLimit, [this] { loop_.stop(); });
            return;
        }
        state_ = hooks_.states[step_++];
        record("state " + std::to_string(state_));
        // Posted before the work below, so listeners are told of 19 before the daemons are
        // signalled and of 20 before files go.
        post(kZTKInstallationStatusUpdatedNotification, {});
        if (state_ == 19) {
            stopDaemons();
        } else if (state_ == 20) {
            removeReceiptFiles(bundlePath_);
        }
        // The delay starts after this state's work. Between 19 and 20 it is also the time the
        // daemons have to act on SIGTERM.
        stepTimer_ = loop_.addTimer(hooks_.stepDelay, [this] { nextStep(); });
    }

    void post(std::string_view name, const pl::Dictionary& userInfo) {
        std::string error;
        if (!notify::DistributedNotificationCenter::defaultCenter().post(name, bundlePath_,
                                                                         userInfo, &error)) {
            // A string_view need not end in a null character, so the length is passed as the
            // precision. A failed post is only reported, and the steps go on.
            std::fprintf(stderr, "Plantwright: cannot post %.*s: %s\n",
                         static_cast<int>(name.size()), name.data(), error.c_str());
        }
    }

    void record(const std::string& line) const {
        if (!hooks_.record) {
            return;
        }
        const std::string path = paths::resolve(kRecordFile);
        // O_APPEND puts each line after what is already there, also from an earlier run, and
        // O_NOFOLLOW makes the open fail if the file is a link. Failures are ignored, so recording
        // cannot stop the removal.
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            return;
        }
        const std::string text = line + "\n";
        [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
        ::close(fd);
    }

    RunLoop& loop_;
    const std::string bundlePath_;
    const TestHooks hooks_;
    std::string serviceName_;
    std::shared_ptr<KVQConnectionAuthenticator> authenticator_;
    std::unique_ptr<ipc::Server> server_;
    Timer stepTimer_;
    // Index of the next state to take, hence one past the current one: it equals the list's size
    // while the last state is in force.
    std::size_t step_ = 0;
    // What callers get before the first step, even when the hooks list other states.
    std::int64_t state_ = 11;
};

ipc::Argument StatusResponder::invoke(const std::string& selector, ipc::Arguments,
                                      const ipc::CallContext&) {
    if (selector == kGetCurrentState) {
        return ipc::Argument(deployer_.currentState());
    }
    if (selector == kGetProgress) {
        return ipc::Argument(deployer_.progress());
    }
    if (selector == kShutdownService) {
        deployer_.shutdownService();
    } else if (selector == kCancelInstallation) {
        deployer_.cancelInstallation();
    }
    return {};
}

} // namespace

TestHooks loadTestHooks() {
    TestHooks hooks;
    const std::string path = paths::resolve(kTestHooksFile);
    struct stat status {};
    // lstat looks at the link rather than its target, so a link is not a regular file here and
    // leaves the defaults. Mode 0644 passes; 0664 does not, as 0664 & 022 is 020.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != 0 ||
        (status.st_mode & 022) != 0) {
        return hooks;
    }
    pl::DecodeResult decoded = pl::readFile(path);
    const pl::Dictionary* values = decoded ? decoded.value->ifDictionary() : nullptr;
    if (values == nullptr) {
        return hooks;
    }
    for (const auto& [key, value] : *values) {
        if (key == "StartDelay") {
            hooks.startDelay = seconds(value, hooks.startDelay);
        } else if (key == "StepDelay") {
            hooks.stepDelay = seconds(value, hooks.stepDelay);
        } else if (key == "Progress") {
            hooks.progress = value.ifInteger();
        } else if (key == "Record") {
            hooks.record = value.ifBool().value_or(false);
        } else if (key == "States" && value.ifArray() != nullptr) {
            // The list replaces the default states rather than adding to them. An entry that is
            // not an integer becomes 1, which keeps the number of steps equal to the number of
            // entries.
            hooks.states.clear();
            for (const pl::Value& state : *value.ifArray()) {
                hooks.states.push_back(state.ifInteger().value_or(1));
            }
        }
    }
    return hooks;
}

int runRemoval(RunLoop& loop, const std::string& bundlePath, const TestHooks& hooks) {
    Deployer deployer(loop, bundlePath, hooks);
    return deployer.run();
}

std::vector<int> stopDaemons() {
    std::error_code error;
    // The links under /proc name resolved paths, so the product folder is resolved too before the
    // textual comparison. The weak form also accepts a folder that no longer exists.
    const fs::path product = fs::weakly_canonical(paths::resolve(kProductFolder), error);
    std::vector<int> stopped;
    for (std::string_view pidFile : kDaemonPidFiles) {
        std::ifstream file(paths::resolve(pidFile));
        long pid = 0;
        // A missing file or unreadable number fails the extraction. For kill, 0 and negative
        // values address whole groups of processes and 1 is init, so these must not get through.
        if (!(file >> pid) || pid <= 1) {
            continue;
        }
        const fs::path executable =
            fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        if (error || !liesInside(executable, product)) {
            continue; // a stale pid file may name anybody's process by now
        }
        if (::kill(static_cast<pid_t>(pid), SIGTERM) == 0) {
            stopped.push_back(static_cast<int>(pid));
        }
    }
    return stopped;
}

void removeReceiptFiles(const std::string& bundlePath) {
    std::ifstream receipt(bundlePath + "/Contents/Resources/Receipt");
    std::string line;
    // A missing receipt yields no lines, so nothing is removed. The receipt stays readable through
    // its open stream even if a listed path contains it.
    while (std::getline(receipt, line)) {
        if (!isPlainProductPath(line)) {
            continue;
        }
        // Errors are collected here and dropped, so one path that cannot be removed does not keep
        // the later lines from being handled.
        std::error_code error;
        // remove_all does not follow links: a link in the product's place goes, not its target.
        fs::remove_all(paths::resolve(line), error);
    }
}

} // namespace tavrel::plantwright

#include "uiserver/status_threads.h"

#include "clients/onaccess/vg_request.h"
#include "platform/paths/paths.h"
#include "platform/posix/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavrel::uiserver {
namespace {

using namespace autoupdate;

constexpr std::string_view kOnAccessBundle = "/Library/Tavrel Anti-Virus/Vigimon.app";
constexpr std::string_view kUpdateBundle = "/Library/Tavrel Anti-Virus/TavrelAutoUpdate.app";
constexpr std::uint32_t kNoDaemonState = 3;

// An eventfd that becomes readable when a stop is asked, so that every wait of a thread ends
// with it.
class StopSignal {
  public:
    explicit StopSignal(std::stop_token stop)
        : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), callback_(stop, [this] {
              const std::uint64_t one = 1;
              [[maybe_unused]] ssize_t written = ::write(fd_.get(), &one, sizeof one);
          }) {}
    int fd() const { return fd_.get(); }

  private:
    UniqueFd fd_;
    std::stop_callback<std::function<void()>> callback_;
};

// Waits until `fd` has `events` or the stop; false on the stop or a failed poll.
bool waitFor(int fd, short events, const StopSignal& signal) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {signal.fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0 || fds[1].revents != 0) {
            return false;
        }
        return fds[0].revents != 0;
    }
}

// Reads or writes all of `size` bytes; false when the peer closed, a call failed or a stop came.
bool transfer(int fd, void* data, std::size_t size, bool writing, const StopSignal& signal) {
    auto* bytes = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        if (!waitFor(fd, writing ? POLLOUT : POLLIN, signal)) {
            return false;
        }
        const ssize_t moved = writing ? ::send(fd, bytes + done, size - done, MSG_NOSIGNAL)
                                      : ::recv(fd, bytes + done, size - done, 0);
        if (moved < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (moved <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(moved);
    }
    return true;
}

bool exists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

bool connectTo(int fd, const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// initVGSocket: / initGWStatusSocketForUpdate:: tries every pause until connected or stopped;
// after `limit` failures with `report` set, calls `notRunning` once when `bundle` exists.
UniqueFd connectService(const std::string& path, const std::string& bundle, bool report,
                        const StatusThreadOptions& options, std::stop_token stop,
                        const std::function<void()>& notRunning) {
    int failures = 0;
    UniqueFd fd;
    while (!stop.stop_requested()) {
        if (!fd) {
            fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        }
        if (fd && connectTo(fd.get(), path)) {
            return fd;
        }
        // A failed connect leaves the socket unusable on Linux: make a new one next time.
        fd.reset();
        if (report && ++failures >= options.failureLimit && exists(bundle)) {
            notRunning();
            report = false;
        }
        if (!options.pause(stop)) {
            break;
        }
    }
    return UniqueFd();
}

// One service's long poll until the stop: `exchange` sends a request and takes its reply,
// answering false when the connection failed and telling whether the service announced its stop;
// `lost` resets the request after a reconnection. An unannounced loss is reported at once; an
// announced one, like a service missing at start, only through connectService's limit.
//
// A connection lost before the service answered on it is the same loss as before (a service
// going down can still take a connection it never serves, and one at its bound of clients
// drops new ones at once): it is not reported again, and the next attempt waits a pause, so that
// a service that keeps dropping connections is not asked again at full speed.
void pollService(std::stop_token stop, const std::string& path, const std::string& bundle,
                 const StatusThreadOptions& options, const std::function<void()>& notRunning,
                 const std::function<bool(int, const StopSignal&, bool&)>& exchange,
                 const std::function<void()>& lost) {
    const StopSignal signal(stop);
    UniqueFd fd = connectService(path, bundle, true, options, stop, notRunning);
    bool restartExpected = false;
    bool answeredSinceLoss = true;
    while (!stop.stop_requested()) {
        if (fd && exchange(fd.get(), signal, restartExpected)) {
            answeredSinceLoss = true;
            continue;
        }
        if (stop.stop_requested()) {
            break;
        }
        fd.reset();
        if (!answeredSinceLoss) {
            if (!options.pause(stop)) {
                break;
            }
        } else if (!restartExpected) {
            notRunning();
        }
        answeredSinceLoss = false;
        fd = connectService(path, bundle, restartExpected, options, stop, notRunning);
        lost();
    }
}

GWStatusRecord unknownRecord() {
    GWStatusRecord record;
    std::memset(&record, 0, sizeof record);
    record.state = kGWStateUnknown;
    return record;
}

} // namespace

StatusThreadOptions StatusThreadOptions::standard() {
    StatusThreadOptions options;
    options.onAccessSocket = paths::resolve(paths::kOnAccessSocket);
    options.updateSocket = paths::resolve(paths::kUpdateSocket);
    options.onAccessBundle = paths::resolve(kOnAccessBundle);
    options.updateBundle = paths::resolve(kUpdateBundle);
    options.pause = [](std::stop_token stop) {
        StopSignal signal(stop);
        pollfd fd{signal.fd(), POLLIN, 0};
        return ::poll(&fd, 1, 1000) == 0 && !stop.stop_requested();
    };
    return options;
}

StatusThreads::StatusThreads(StatusHandOff& handOff, StatusThreadOptions options)
    : handOff_(handOff), options_(std::move(options)) {
    vgThread_ = std::jthread([this](std::stop_token stop) { vgCommsThread(stop); });
    gwThread_ = std::jthread([this](std::stop_token stop) { gwStatusThread(stop); });
}

StatusThreads::~StatusThreads() {
    stop();
}

void StatusThreads::stop() {
    affinity_.check();
    vgThread_.request_stop();
    gwThread_.request_stop();
    if (vgThread_.joinable()) {
        vgThread_.join();
    }
    if (gwThread_.joinable()) {
        gwThread_.join();
    }
}

void StatusThreads::vgCommsThread(std::stop_token stop) {
    // 3 is no daemon state, so the first request is answered at once.
    std::uint32_t lastState = kNoDaemonState;
    pollService(
        stop, options_.onAccessSocket, options_.onAccessBundle, options_,
        [this] { handOff_.publishVGStatus(kOnAccessNotRunning); },
        [&](int fd, const StopSignal& signal, bool& restartExpected) {
            onaccess::VigimonRequest request{
                static_cast<std::uint32_t>(onaccess::VigimonCommand::Status), lastState, 0};
            onaccess::VigimonStatusReply reply{};
            if (!transfer(fd, &request, sizeof request, true, signal) ||
                !transfer(fd, &reply, sizeof reply, false, signal)) {
                return false;
            }
            const auto state = static_cast<onaccess::VigimonState>(reply.state);
            restartExpected = state == onaccess::VigimonState::Stopping;
            handOff_.publishVGStatus(state == onaccess::VigimonState::Enabled ? kOnAccessOn
                                                                              : kOnAccessOff);
            lastState = reply.state;
            return true;
        },
        [&] { lastState = kNoDaemonState; });
}

void StatusThreads::gwStatusThread(std::stop_token stop) {
    GWMessage request = gw_message(kGWGetStatus);
    request.status.state = kGWStateUnknown;
    pollService(
        stop, options_.updateSocket, options_.updateBundle, options_,
        [this] { handOff_.publishGWStatus(unknownRecord()); },
        [&](int fd, const StopSignal& signal, bool& restartExpected) {
            GWMessage reply{};
            if (!transfer(fd, &request, sizeof request, true, signal) ||
                !transfer(fd, &reply, sizeof reply, false, signal)) {
                return false;
            }
            restartExpected = reply.status.state == kGWStateStopped;
            handOff_.publishGWStatus(reply.status);
            request.status = reply.status;
            return true;
        },
        // The rest of the last record stays: the daemon answers at once only for a change.
        [&] { request.status.state = kGWStateUnknown; });
}

} // namespace tavrel::uiserver

/*
 * Sorts a changed settings key into the groups that depend on it and tells those readers to load
 * it again. SettingsChangeHandler drops the notifications it must not act on, has the change
 * recorded, then asks the key predicates which reloads are due. Each poke packs a fixed-size
 * request into bytes and hands it to exchange, which connects, sends and receives on the calling
 * thread under one absolute deadline. Nothing is remembered between calls, so a poke that fails is
 * not tried again.
 */
#include "scanserver/settingspokes/settings_pokes.h"

#include "clients/onaccess/vg_request.h"
#include "foundation/settingsclient/app_control_settings.h"
#include "foundation/settingsclient/common_settings.h"
#include "foundation/settingsclient/settings_protocol.h"
#include "foundation/settingsclient/update_settings.h"
#include "platform/paths/paths.h"
#include "platform/posix/unique_fd.h"
#include "platform/runloop/serving_thread.h"
#include "scanserver/mailprefs/ss_prefs.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <vector>

namespace tavrel {
namespace {

constexpr std::array<std::string_view, 6> kOnAccessKeys = {
    commonsettings::kAutoLaunchKey,
    commonsettings::kInArchivesKey,
    commonsettings::kNetworkVolumesKey,
    appcontrolsettings::kOnAccessKey,
    appcontrolsettings::kDetectButDontBlockKey,
    commonsettings::kExcludedItemKey};

// The keys the mail settings keep: a switch turned on in the settings service must govern the
// next detection, not wait for a restart or a hang-up signal.
constexpr std::array<std::string_view, 8> kMailKeys = {
    commonsettings::kEmailForGUIKey,        commonsettings::kEmailForVGKey,
    commonsettings::kEmailNotifTypeKey,     commonsettings::kEmailRecipientKey,
    commonsettings::kEmailRecipientListKey, commonsettings::kEmailSenderKey,
    commonsettings::kSMTPServerAddrKey,     commonsettings::kSMTPServerPortKey};

// Only the schedule keys and the secondary-server switch; the keys of each server location come
// from updatesettings::kLocations, so isUpdateKey looks in both places.
constexpr std::array<std::string_view, 5> kUpdateScheduleKeys = {
    updatesettings::kUpdateIntervalKey, updatesettings::kUpdateFrequencyKey,
    updatesettings::kUpdateUnitsKey, updatesettings::kUpdateOnConnectionKey,
    updatesettings::kSecondaryServerKey};

using Deadline = std::chrono::steady_clock::time_point;

// Waits at most a step, and never past the exchange's deadline.
bool waitFor(int fd, short events, Deadline deadline) {
    pollfd watched{fd, events, 0};
    int ready = 0;
    do {
        // Rounded up so that a last 0.4 ms counts as 1 ms instead of ending the wait early. The
        // time left is worked out again after each EINTR, so repeated signals cannot carry the
        // wait past the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0)) {
            return false;
        }
        ready = ::poll(&watched, 1, static_cast<int>(std::min(left, kPokeStepTimeout).count()));
    } while (ready < 0 && errno == EINTR);
    // An error or hang-up without the awaited event counts as failure. If both come together the
    // answer is true, and the send or recv that follows finds out what happened.
    return ready == 1 && (watched.revents & events) != 0;
}

UniqueFd connectWithin(const std::string& path, Deadline deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating zero, so a path that fills the array is
    // refused: cut short, it could name another socket.
    if (path.size() >= sizeof address.sun_path) {
        return UniqueFd();
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking, so that the waiting is left to waitFor, which knows the deadline.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        return fd;
    }
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        return fd;
    }
    // A full backlog makes a local connect wait like a remote one.
    if (errno != EAGAIN && errno != EINPROGRESS) {
        return UniqueFd();
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (!waitFor(fd.get(), POLLOUT, deadline) ||
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        return UniqueFd();
    }
    return fd;
}

// Moves all of `size` bytes in one direction, each wait at most the step time-out.
template <typename Transfer>
bool transferAll(int fd, short events, std::size_t size, Deadline deadline, Transfer step) {
    // Also the offset the next step works from: if a 12-byte request goes out as 5 and then 7
    // bytes, step is called with 0 and then 5.
    std::size_t done = 0;
    while (done < size) {
        if (!waitFor(fd, events, deadline)) {
            return false;
        }
        ssize_t moved = step(done);
        if (moved < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        // From recv, 0 means the peer closed before the whole reply came, so a short reply fails.
        if (moved <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(moved);
    }
    return true;
}

// Sends the request whole and reads an answer of `replySize` bytes, which is dropped.
bool exchange(std::string_view suitePath, const std::vector<std::uint8_t>& request,
              std::size_t replySize) {
    const BoundedWait bounded(BoundedWaitKind::SettingsPoke);
    checkBlockingCall("settings poke", suitePath, kPokeExchangeTimeout);
    // Taken once, before connecting, so time spent connecting or sending comes off what is left
    // for the reply. Three steps of 2000 ms make 6000 ms, the figure checkBlockingCall is given
    // too.
    const Deadline deadline = std::chrono::steady_clock::now() + kPokeExchangeTimeout;
    UniqueFd fd = connectWithin(paths::resolve(suitePath), deadline);
    if (!fd) {
        return false;
    }
    bool written = transferAll(fd.get(), POLLOUT, request.size(), deadline, [&](std::size_t done) {
        // MSG_NOSIGNAL makes an early close by the service an ordinary error; SIGPIPE would by
        // default end the process.
        return ::send(fd.get(), request.data() + done, request.size() - done, MSG_NOSIGNAL);
    });
    if (!written) {
        return false;
    }
    // Only the length counts: a replySize larger than what the service sends would wait for the
    // missing bytes and then fail.
    std::vector<std::uint8_t> reply(replySize);
    return transferAll(fd.get(), POLLIN, replySize, deadline, [&](std::size_t done) {
        return ::recv(fd.get(), reply.data() + done, replySize - done, 0);
    });
}

bool vigimonInstalled() {
    struct stat status {};
    return ::stat(paths::resolve(paths::kVigimonBundle).c_str(), &status) == 0;
}

std::string stringOf(const pl::Dictionary& info, std::string_view key) {
    auto found = info.find(key);
    return found != info.end() && found->second.isString() ? *found->second.ifString() : "";
}

} // namespace

bool isOnAccessKey(std::string_view key) {
    return std::find(kOnAccessKeys.begin(), kOnAccessKeys.end(), key) != kOnAccessKeys.end();
}

bool isUpdateKey(std::string_view key) {
    if (std::find(kUpdateScheduleKeys.begin(), kUpdateScheduleKeys.end(), key) !=
        kUpdateScheduleKeys.end()) {
        return true;
    }
    return std::any_of(updatesettings::kLocations.begin(), updatesettings::kLocations.end(),
                       [key](const updatesettings::LocationKeys& location) {
                           // Kept in a local so that begin and end belong to one range, even if
                           // all() builds a new one at each call.
                           const auto keys = location.all();
                           return std::find(keys.begin(), keys.end(), key) != keys.end();
                       });
}

bool isMailKey(std::string_view key) {
    return std::find(kMailKeys.begin(), kMailKeys.end(), key) != kMailKeys.end();
}

bool pokeOnAccessService() {
    // The braces zero the fields other than the command. The struct goes out as it lies in memory,
    // in host byte order, which suits a socket on the same machine.
    onaccess::VigimonRequest request{};
    request.command = static_cast<std::uint32_t>(onaccess::VigimonCommand::Reload);
    std::vector<std::uint8_t> bytes(sizeof request);
    std::memcpy(bytes.data(), &request, sizeof request);
    return exchange(paths::kOnAccessSocketRoot, bytes, onaccess::kVigimonCommandReplySize);
}

bool pokeUpdateService() {
    const autoupdate::GWMessage message =
        autoupdate::gw_message(autoupdate::kGWReloadConfiguration);
    std::vector<std::uint8_t> bytes(sizeof message);
    std::memcpy(bytes.data(), &message, sizeof message);
    return exchange(paths::kUpdateSocketRoot, bytes, autoupdate::kGWMessageSize);
}

notify::DistributedNotificationCenter::Registration
SettingsChangeHandler::observe(notify::DistributedNotificationCenter& center) {
    notify::ObserverOptions rootOnly;
    rootOnly.acceptedUids = std::vector<uid_t>{0};
    // The callback holds a bare this, so the handler must outlive the observation. The handler
    // checks the uid itself as well, because it is public and can be called without this filter.
    return center.addObserver(
        std::string(KVQGlobalSettingsDidChangeNotification), {},
        [this](const notify::DistributedNotification& notification) {
            handleGlobalSettingsDidChange(notification);
        },
        rootOnly);
}

void SettingsChangeHandler::handleGlobalSettingsDidChange(
    const notify::DistributedNotification& notification) {
    // Any user may post this name; only the settings service, which runs as root, is believed.
    if (notification.senderUid != 0) {
        return;
    }
    std::string key = stringOf(notification.userInfo, KVQGlobalSettingsKeyModified);
    std::string sender = stringOf(notification.userInfo, KVQGlobalSettingsModifiedSource);
    if (sender == kRemoteManagementSender) {
        return;
    }
    // Recorded before the pokes, each of which can hold this thread for up to 6 s.
    notifier_.postSettingsChanged(key);
    // Three separate tests, not a chain: a key in several groups would reach each reader.
    // "InArchives" from "com.tavrel.app" is recorded, skips the mail reload, pokes the on-access
    // daemon if its bundle exists, and skips the update service.
    if (isMailKey(key)) {
        ss_prefs_reload();
    }
    if (isOnAccessKey(key) && vigimonInstalled()) {
        pokeOnAccessService();
    }
    if (isUpdateKey(key)) {
        pokeUpdateService();
    }
}

} // namespace tavrel

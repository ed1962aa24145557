// The share helpers: Hatchway mounts a share, Looseway unmounts it. Each serves one request on
// its descriptors 0 and 1 (one end of a socket pair) and ends. Whatever a helper does wrong
// (dies, answers short, answers what we do not know, names a path we cannot hold) is a failed
// mount or unmount for the run, never the end of the daemon.
#include "autoupdate/core/gw_log.h"
#include "autoupdate/core/gw_syslog.h"
#include "autoupdate/url/gw_url.h"
#include "clients/autoupdate/update_errors.h"
#include "platform/paths/paths.h"
#include "platform/posix/unique_fd.h"
#include "platform/process/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrel::autoupdate {
namespace {

constexpr std::size_t kTextLimit = 1023;
// A helper that has answered but does not end is stopped after this long.
constexpr std::chrono::seconds kHelperEndWait{10};

constexpr auto kInvalidCredentials = static_cast<std::uint32_t>(GWMountError::InvalidCredentials);
constexpr auto kMountFailed = static_cast<std::uint32_t>(GWMountError::ShareNotFound);
constexpr auto kVolumeNotUsable = static_cast<std::uint32_t>(GWMountError::VolumeNotUsable);
constexpr auto kBadURL = static_cast<std::uint32_t>(GWMountError::BadURL);

bool sendAll(int fd, const void* bytes, std::size_t length) {
    const auto* at = static_cast<const char*>(bytes);
    while (length > 0) {
        const ssize_t sent = send(fd, at, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        at += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool receiveAll(int fd, void* bytes, std::size_t length) {
    auto* at = static_cast<char*>(bytes);
    while (length > 0) {
        const ssize_t got = recv(fd, at, length, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        at += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

// A path of the reply: u32 length, then at most kTextLimit bytes.
std::optional<std::string> receivePath(int fd) {
    std::uint32_t length = 0;
    if (!receiveAll(fd, &length, sizeof length) || length > kTextLimit) {
        return std::nullopt;
    }
    std::string path(length, '\0');
    if (!receiveAll(fd, path.data(), length) || path.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return path;
}

// A helper with its end of a socket pair on descriptors 0 and 1.
struct Helper {
    UniqueFd socket;
    process::ChildProcess child;

    explicit operator bool() const { return socket.get() >= 0 && static_cast<bool>(child); }

    // Closes our end and waits for the end of the helper.
    void finish() {
        socket = UniqueFd();
        if (!child) {
            return;
        }
        if (!child.waitForExit(kHelperEndWait)) {
            child.signal(SIGKILL);
            child.waitForExit(kHelperEndWait);
        }
    }
};

Helper startHelper(const char* name, const char* function) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        gw_syslog(log::Level::Error,
                  std::string(function) + " socketpair: " + std::strerror(errno));
        return {};
    }
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    process::LaunchOptions options;
    options.path = paths::resolve(kGWBundle) + "/Contents/Resources/" + name;
    options.arguments = {options.path};
    // Only the root prefix goes along, so that a helper under a test root finds its own paths.
    if (const char* root = std::getenv("TAVREL_ROOT")) {
        options.environment = {std::string("TAVREL_ROOT=") + root};
    }
    options.descriptors = {{theirs.get(), 0}, {theirs.get(), 1}};
    Helper helper;
    helper.child = process::launch(options);
    if (helper.child) {
        helper.socket = std::move(ours);
    }
    return helper;
}

} // namespace

bool writeToHatchway(int descriptor, std::string_view text) {
    const auto length = static_cast<std::uint32_t>(text.size());
    return sendAll(descriptor, &length, sizeof length) &&
           sendAll(descriptor, text.data(), text.size());
}

std::uint8_t gw_url_mount(const std::string& shareURL, const std::string& user,
                          const std::string& password, std::string* targetURL,
                          std::string* mountRootURL, std::uint16_t* volume,
                          std::uint32_t* mountError) {
    *volume = 0;
    for (const std::string* text : {&shareURL, &user, &password}) {
        if (text->size() > kTextLimit || text->find('\0') != std::string::npos) {
            *mountError = kBadURL;
            return 1;
        }
    }
    Helper helper = startHelper("Hatchway", "gw_url_mount");
    if (!helper) {
        *mountError = kMountFailed;
        return 1;
    }
    const int fd = helper.socket.get();
    std::uint32_t result = 0;
    std::uint32_t error = kMountFailed;
    bool mounted = false;
    if (writeToHatchway(fd, shareURL) && writeToHatchway(fd, user) &&
        writeToHatchway(fd, password) && receiveAll(fd, &result, sizeof result)) {
        switch (result) {
        case 0: {
            std::uint16_t reference = 0;
            std::optional<std::string> root;
            std::optional<std::string> target;
            if (receiveAll(fd, &reference, sizeof reference) && (root = receivePath(fd)) &&
                (target = receivePath(fd))) {
                if (target->empty()) {
                    error = kBadURL;
                } else {
                    *volume = reference;
                    *mountRootURL = gw_url_file_url(*root, true);
                    *targetURL = gw_url_file_url(*target, true);
                    mounted = true;
                }
            }
            break;
        }
        case 1:
            error = kBadURL;
            break;
        case 2:
            error = kVolumeNotUsable;
            break;
        case 3:
            error = kMountFailed;
            break;
        case 4:
            gw_log_file("Error: Server not found");
            error = kBadURL;
            break;
        case 5:
            gw_log_file("Error: Invalid credentials");
            error = kInvalidCredentials;
            break;
        case 6:
            gw_log_file("Error: Invalid share");
            error = kMountFailed;
            break;
        default:
            break; // a result we do not know: the mount failed
        }
    }
    helper.finish();
    if (!mounted) {
        *mountError = error;
        return 1;
    }
    return 0;
}

std::uint8_t gw_url_unmount(std::uint16_t volume, const std::string& mountRootURL) {
    const std::optional<std::string> root = gw_url_file_path(mountRootURL);
    if (!root) {
        gw_syslog(log::Level::Error, "gw_url_unmount CFURLCopyFileSystemPath failed");
        return 0;
    }
    if (root->size() > kTextLimit) {
        return 0;
    }
    Helper helper = startHelper("Looseway", "gw_url_unmount");
    if (!helper) {
        return 0;
    }
    const int fd = helper.socket.get();
    std::uint32_t result = 1;
    const bool answered = writeToHatchway(fd, *root) && sendAll(fd, &volume, sizeof volume) &&
                          receiveAll(fd, &result, sizeof result);
    helper.finish();
    return answered && result == 0 ? 1 : 0;
}

} // namespace tavrel::autoupdate

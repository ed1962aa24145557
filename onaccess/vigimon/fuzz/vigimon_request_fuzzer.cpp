// Vigimon's control requests as local users send them: the daemon's real control (vg_ipc) in
// this process, its two sockets under a temporary root, the extension and the worker pool
// replaced by hooks that do nothing. The first input byte picks the peer: even, the plain user on
// the socket open to everyone; odd, root on the root-only socket. The rest is the byte stream
// that connection writes (12-byte requests, or anything) before it disappears. The control must
// drop the connection by itself, within seconds, and hold nothing for it afterwards (a root
// registration for reload notices is held by design until a notice fails).
// Runs as root (it plays the plain user for the connect alone, platform/testsupport/connect_as.h).
#include "onaccess/vg_prefs.h"
#include "onaccess/vigimon/vg_ipc.h"
#include "platform/paths/paths.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/connect_as.h"
#include "platform/testsupport/testsupport.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace onaccess = tavrel::onaccess;

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

constexpr std::size_t kMaxInput = 64 * 1024;

// The temporary root prefix, in static storage so that it is removed when the process exits; the
// server in it is never destroyed, as its threads may still run then.
const tavrel::testing::ScopedRoot& temporaryRoot() {
    static const tavrel::testing::ScopedRoot root;
    return root;
}

struct Control {
    Control() {
        tavrel::testing::requireRootOrSkip("vigimon_request_fuzzer");
        ::chmod(root.path().c_str(), 0755);
        std::filesystem::create_directories(root.path() + "/var/run");
        std::filesystem::create_directories(root.path() + "/Library/Preferences");
        const std::string settings = tavrel::paths::resolve(tavrel::paths::kCommonPreferences);
        std::ofstream(settings) << "<plist><dict><key>AutoLaunch</key><false/></dict></plist>";
        ::chmod(settings.c_str(), 0644);
        onaccess::vg_prefs_set_kext_command_for_testing([](std::uint32_t) {});
        onaccess::vg_ipc_hooks hooks;
        hooks.writeRecord = [](std::string_view, std::uint32_t, std::string_view) { return 0; };
        hooks.workerStopping = [](bool) {};
        hooks.workerEnable = [] {};
        hooks.workerDisable = [] { return 0U; };
        hooks.workerReset = [] { return true; };
        hooks.workerUpdate = [] {};
        hooks.prefsUpdate = [] {};
        hooks.cachePurge = [] {};
        hooks.notifyInfo = [](int) {};
        hooks.notifyUpdate = [] {};
        hooks.unreadTimeoutMilliseconds = 1000;
        onaccess::vg_ipc_set_hooks(std::move(hooks));
        onaccess::vg_prefs_start();
        onaccess::vg_ipc_start();
    }
    const tavrel::testing::ScopedRoot& root = temporaryRoot();
    tavrel::RunLoop loop;
};

bool nothingHeld() {
    const onaccess::vg_ipc_counts counts = onaccess::vg_ipc_get_counts();
    return counts.parkedStatus == 0 && counts.parkedMonitor == 0 && counts.registrations == 0 &&
           counts.unread == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Control* control = new Control;
    if (size == 0 || size > kMaxInput) {
        return 0;
    }
    const bool asRoot = (data[0] & 1) != 0;
    const std::string path = tavrel::paths::resolve(asRoot ? "/var/run/com.tavrel.kvq.vg.ipcs"
                                                           : "/var/run/com.tavrel.kvq.vg.ipc");
    const unsigned user = asRoot ? 0 : tavrel::testing::kPlainUserId;
    tavrel::UniqueFd peer = tavrel::testing::connectAs(path, user, user);
    require(static_cast<bool>(peer));
    const int bufferSize = 2 * static_cast<int>(kMaxInput);
    ::setsockopt(peer.get(), SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    // The control may close the connection before it has read everything.
    tavrel::testing::sendAll(peer.get(), data + 1, size - 1);
    // The peer stops writing but reads on, so that the answers go somewhere and the control's
    // close is seen. A registration for reload notices is never read again, so it is let go by
    // the next reload's notice, which fails once the peer has gone.
    ::shutdown(peer.get(), SHUT_WR);
    require(control->loop.runUntil(
        [&] {
            return tavrel::testing::serverClosed(peer.get()) ||
                   onaccess::vg_ipc_get_counts().registrations > 0;
        },
        std::chrono::seconds(10)));
    peer.reset();
    if (onaccess::vg_ipc_get_counts().registrations > 0) {
        onaccess::vg_ipc_reload();
    }
    require(control->loop.runUntil(nothingHeld, std::chrono::seconds(10)));
    return 0;
}

// The on-access daemon's control: the daemon state (enabled, disabled, stopping) and the
// operations that change it, the on-access extension's configuration through "machdep.kvq",
// and the two control sockets with their request protocol (clients/onaccess/vg_request.h):
// "/var/run/com.tavrel.kvq.vg.ipcs" (root only) and "/var/run/com.tavrel.kvq.vg.ipc" (any user).
//
// Every command is checked twice: by the socket it came in on and by the peer the kernel
// vouches for (SO_PEERCRED). Commands 0 to 4 need the secure socket and a root peer; status and
// monitor polls are open to anyone, but a non-root peer's monitor replies carry no paths (they
// name other users' files); 8 and 9 need the secure socket and root; 10 needs root.
//
// Clients never stall the daemon: accepted connections are non-blocking and read only when the
// run loop says they are readable, a connection that sends nothing within a few seconds is
// dropped, each uid may hold only a few unread connections, and a reply that cannot go out whole
// at once closes its connection. Each uid parks at most kVgParkedPerUid status polls and as
// many monitor polls, out of kVgParkLimit of each.
//
// The commands that write to the extension (enable, disable, restart, reload, the process
// records, the configuration again after the extension came back, the backup volume's rules)
// run on a thread of the control's own, one after another in the order they came: a host that
// is stopped or slow holds the commands behind it, never the main loop, so the other clients
// are answered meanwhile. The writes of one command share one wait (60 s, the extension's
// answer time-out), and once one of them went unanswered the others fail at once: a command's
// connection is answered a failure when its writes failed.
//
// Not for: the process entry and the signals (main.cpp), the worker pool (vg_worker.h), the
// monitor counters themselves (vg_monitor.h).
// Threads: the sockets, start, stop, vg_ipc_queue_command and vg_ipc_extension_came_back on the
// main thread, inside the main run loop. The commands below (enable to send_backup_exclusion)
// run one at a time: on the command thread, or on the main thread before start and in tests;
// what they change of the main thread's is posted to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace tavrel::onaccess {

inline constexpr std::size_t kVgParkLimit = 32;
inline constexpr std::size_t kVgParkedPerUid = 8;
inline constexpr std::size_t kVgRegistrationLimit = 32;
// Connections accepted but not yet read, per peer uid.
inline constexpr std::size_t kVgUnreadPerUid = 16;

// What the control calls outside itself. Empty members take their defaults: "machdep.kvq" and
// "kern.vigimon" through the kernel client, the worker pool (vg_worker.h), the preferences, the
// clean-file cache and the event dispatcher.
struct vg_ipc_hooks {
    // One 1028-byte record written to `node`: 0 or the error number.
    std::function<int(std::string_view node, std::uint32_t command, std::string_view text)>
        writeRecord;
    std::function<void(bool stopping)> workerStopping;
    std::function<void()> workerEnable;
    std::function<std::uint32_t()> workerDisable;
    std::function<std::uint32_t()> workerScanned;
    std::function<bool()> workerReset; // whether the data was loaded
    std::function<void()> workerUpdate;
    std::function<void()> prefsUpdate;
    std::function<void()> cachePurge;
    std::function<void(int which)> notifyInfo; // 0 start line, 1 stop line
    std::function<void()> notifyUpdate;
    // How long an accepted connection may stay silent before it is dropped.
    int unreadTimeoutMilliseconds = 5000;
};

// Before vg_ipc_start.
void vg_ipc_set_hooks(vg_ipc_hooks hooks);

// Creates both sockets (exit 22 when one cannot be bound, or another daemon serves it), sends
// the extension's configuration, enables when "AutoLaunch" is set and starts the command thread.
void vg_ipc_start();
// Ends the command thread (a command waiting on the host stops waiting; those not yet run are
// dropped unanswered), state 2, answers and closes every parked poll and registration, clears
// the path rules, closes and removes both sockets.
void vg_ipc_stop();

// Runs `command` on the command thread after those queued before it.
void vg_ipc_queue_command(std::function<void()> command);

// The commands: true when every write to the extension they made succeeded.
bool vg_ipc_enable();
bool vg_ipc_disable();
bool vg_ipc_restart();
bool vg_ipc_reload();
bool vg_ipc_send_kext_config();
bool vg_ipc_send_exclusions();
void vg_ipc_clear_exclusions();
bool vg_ipc_send_backup_exclusion(std::string_view path);
// The extension's host came back after it went away: queues its configuration again, and its
// activation when the daemon was enabled.
void vg_ipc_extension_came_back();

// The daemon state: 0 enabled, 1 disabled, 2 stopping. Any thread.
std::uint32_t vg_ipc_state();

// For tests and status: how many connections are parked or registered now.
struct vg_ipc_counts {
    std::size_t parkedStatus = 0;
    std::size_t parkedMonitor = 0;
    std::size_t registrations = 0;
    std::size_t unread = 0;
};
vg_ipc_counts vg_ipc_get_counts();

} // namespace tavrel::onaccess

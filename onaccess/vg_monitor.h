// The on-access monitor counters: threats and scan errors reported since the last disable, the
// paths of the last of each, what changed last, and the items-scanned total that exists only
// while the stop line of a disable is written. The event dispatcher counts through
// vg_ipc_update; the log writer reads the stop line's figures through vg_ipc_snapshot; the
// control sockets build their monitor replies from vg_ipc_monitor_view and register, through
// the monitor hook, to answer their parked monitor polls after every change.
// Not for: the control sockets themselves or the daemon state.
// Threads: main thread only (the dispatcher and the control sockets both run there).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tavrel::onaccess {

inline constexpr std::uint32_t kMonitorKindThreat = 2;
inline constexpr std::uint32_t kMonitorKindError = 3;
inline constexpr std::uint32_t kMonitorKindNothingYet = 4;

struct vg_monitor_view {
    std::uint32_t itemsScanned = 0;
    std::uint32_t threats = 0;
    std::uint32_t errors = 0;
    std::string lastThreat; // at most 1023 bytes
    std::string lastError;  // at most 1023 bytes
    std::uint32_t kind = kMonitorKindNothingYet;
};

// Kind 2 counts a threat, kind 3 a scan error, with the file's path; then the hook runs. Any
// other kind changes nothing (a debug entry says so).
void vg_ipc_update(std::uint32_t kind, std::string_view path);
void vg_ipc_snapshot(std::uint32_t* itemsScanned, std::uint32_t* threats, std::uint32_t* errors);
vg_monitor_view vg_ipc_monitor_view();

// For the disable: the workers' total while the stop line is written, then everything but the
// kind back to zero and empty.
void vg_ipc_set_items_scanned(std::uint32_t itemsScanned);
void vg_ipc_reset_counters();

// Called on the main thread after every vg_ipc_update; empty: none.
void vg_ipc_set_monitor_hook(std::function<void()> hook);

} // namespace tavrel::onaccess

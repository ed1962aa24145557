/*
 * Keeps the monitor figures in one static record and runs a hook after each counted event. Every
 * access goes through state(), which checks the calling thread, and that confinement to one thread
 * stands in for a lock.
 */
#include "onaccess/vg_monitor.h"

#include "onaccess/vg_log.h"
#include "platform/runloop/thread_affinity.h"

namespace tavrel::onaccess {
namespace {

constexpr std::size_t kMonitorTextMax = 1023;

struct vg_monitor_state {
    vg_monitor_view counters;
    std::function<void()> monitorHook;
    ThreadAffinity affinity; // the thread of the first call: the daemon's main thread
};

vg_monitor_state& state(CallSite where = CallSite::current()) {
    static vg_monitor_state monitor;
    monitor.affinity.check(where);
    return monitor;
}

std::string monitorText(std::string_view path) {
    return std::string(path.substr(0, kMonitorTextMax));
}

} // namespace

void vg_ipc_update(std::uint32_t kind, std::string_view path) {
    vg_monitor_view& counters = state().counters;
    switch (kind) {
    case kMonitorKindError:
        ++counters.errors;
        counters.lastError = monitorText(path);
        break;
    case kMonitorKindThreat:
        ++counters.threats;
        counters.lastThreat = monitorText(path);
        break;
    default:
        // No event of another kind is made; one would change no counter.
        vg_log_debug("vg_ipc_update: switch failed");
        return;
    }
    // Set before the hook runs, so a hook that reads the view finds the new counter, path and kind
    // together.
    counters.kind = kind;
    if (state().monitorHook) {
        state().monitorHook();
    }
}

void vg_ipc_snapshot(std::uint32_t* itemsScanned, std::uint32_t* threats, std::uint32_t* errors) {
    const vg_monitor_view& counters = state().counters;
    *itemsScanned = counters.itemsScanned;
    *threats = counters.threats;
    *errors = counters.errors;
}

vg_monitor_view vg_ipc_monitor_view() {
    return state().counters;
}

void vg_ipc_set_items_scanned(std::uint32_t itemsScanned) {
    state().counters.itemsScanned = itemsScanned;
}

void vg_ipc_reset_counters() {
    const std::uint32_t kind = state().counters.kind;
    // Assigning a fresh view would also put kind back to kMonitorKindNothingYet, so the old value
    // is saved first and restored after; following a threat it stays 2. The hook is not run for a
    // reset.
    state().counters = vg_monitor_view{};
    state().counters.kind = kind;
}

void vg_ipc_set_monitor_hook(std::function<void()> hook) {
    state().monitorHook = std::move(hook);
}

} // namespace tavrel::onaccess

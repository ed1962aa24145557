// The update daemon's schedule: the interval timer, the start-up timer and the watch of the
// machine's IPv4 state, on the main run loop. Both timers follow the wall clock and rest at
// "never" (2098) while parked; no timer fires within 300 s of boot.
//
// Not for: taking the update lock or running updates (gw_ipc, gw_worker).
// Threads: main thread only.
#pragma once

#include "platform/runloop/run_loop.h"
#include "platform/runloop/wall_clock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tavrel::autoupdate {

// "Never": 3,061,152,000 s after 2001-01-01, as Unix seconds.
inline constexpr std::int64_t kGWNever = 978307200LL + 3061152000LL;
inline constexpr std::int64_t kGWBootGrace = 300;
inline constexpr std::int64_t kGWOverdueDelay = 90;
inline constexpr std::int64_t kGWStartupDelay = 60;

// When the interval timer fires (Unix seconds): never without an interval or a usable server;
// otherwise one interval after the last run, 90 s from now when that has come, one interval
// from now when the last run lies in the future; never before boot + 300 s.
std::int64_t gw_auto_interval_fire(double intervalMinutes, bool active, std::int64_t lastRun,
                                   std::int64_t now, std::int64_t bootTime);

struct gw_auto_hooks {
    std::shared_ptr<WallClock> clock;       // empty: the machine's clock
    std::function<std::int64_t()> bootTime; // empty: sysinfo::bootTime()
    bool watchNetwork = true;               // false: tests call gw_auto_network themselves
};
void gw_auto_set_hooks(gw_auto_hooks hooks);

// Unix seconds on the daemon's wall clock.
std::int64_t gw_auto_now();

void gw_auto_init();
void gw_auto_enable(bool newFirst);
void gw_auto_start();
void gw_auto_disable();
void gw_auto_update();
void gw_auto_network();
void gw_auto_timer();
void gw_auto_startup();
void gw_auto_destroy();

// For tests and status: where the timers are aimed (Unix seconds).
struct gw_auto_view {
    bool enabled = false;
    bool first = true;
    std::int64_t intervalFire = kGWNever;
    std::int64_t startupFire = kGWNever;
};
gw_auto_view gw_auto_get_view();

} // namespace tavrel::autoupdate

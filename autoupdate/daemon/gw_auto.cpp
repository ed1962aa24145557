#include "autoupdate/daemon/gw_auto.h"

#include "autoupdate/core/gw_exit.h"
#include "autoupdate/core/gw_prefs.h"
#include "autoupdate/daemon/gw_ipc.h"
#include "autoupdate/daemon/gw_worker.h"
#include "platform/netconfig/network_change.h"
#include "platform/runloop/thread_affinity.h"
#include "platform/runloop/wall_clock_timer.h"
#include "platform/sysinfo/sysinfo.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tavrel::autoupdate {
namespace {

struct AutoState {
    gw_auto_hooks hooks;
    bool enabled = false;
    bool first = true;
    std::int64_t intervalFire = kGWNever;
    std::int64_t startupFire = kGWNever;
    std::unique_ptr<WallClockTimer> timer;
    std::unique_ptr<WallClockTimer> startup;
    std::unique_ptr<netconfig::NetworkChangeSource> store;
    ThreadAffinity affinity; // bound by gw_auto_init: the main thread
};

AutoState& autoState() {
    static AutoState instance;
    return instance;
}

// The schedule's own entry points run on the main thread; the clock is read from any thread.
AutoState& mainThreadState(CallSite where = CallSite::current()) {
    AutoState& s = autoState();
    s.affinity.check(where);
    return s;
}

std::shared_ptr<WallClock> clock() {
    auto& s = autoState();
    return s.hooks.clock ? s.hooks.clock : machineWallClock();
}

std::int64_t bootTime() {
    auto& s = autoState();
    if (s.hooks.bootTime) {
        return s.hooks.bootTime();
    }
    return static_cast<std::int64_t>(sysinfo::bootTime().value_or(0));
}

WallClock::TimePoint dateOf(std::int64_t unixSeconds) {
    return WallClock::TimePoint(std::chrono::seconds(unixSeconds));
}

void aim(std::unique_ptr<WallClockTimer>& timer, std::int64_t& fire, std::int64_t at) {
    fire = at;
    if (timer) {
        timer->setFireDate(dateOf(at));
    }
}

std::int64_t parkedDate() {
    return std::max(bootTime() + kGWBootGrace, kGWNever);
}

// The automatic run of either timer: a run when the update lock can be taken, else a retry. A
// run waits for the credentials being read, so as to start with them.
void fired(std::int32_t trigger) {
    if (gw_prefs_reading()) {
        gw_prefs_when_read([trigger] { fired(trigger); });
        return;
    }
    if (gw_ipc_start(false)) {
        gw_worker_update(trigger, false, nullptr);
    } else {
        gw_auto_enable(true);
    }
}

} // namespace

std::int64_t gw_auto_interval_fire(double intervalMinutes, bool active, std::int64_t lastRun,
                                   std::int64_t now, std::int64_t bootTime) {
    std::int64_t next = kGWNever;
    if (intervalMinutes > 0 && active) {
        const auto interval = static_cast<std::int64_t>(std::llround(intervalMinutes * 60));
        // Whole seconds: a timer that fires on time finds now equal to its date, and a retry
        // behind the update lock must then wait like an overdue run, not fire at once again.
        if (lastRun > now) {
            next = now + interval;
        } else if (now >= lastRun + interval) {
            next = now + kGWOverdueDelay;
        } else {
            next = lastRun + interval;
        }
    }
    return std::max(bootTime + kGWBootGrace, next);
}

void gw_auto_set_hooks(gw_auto_hooks hooks) {
    autoState().hooks = std::move(hooks);
}

std::int64_t gw_auto_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock()->now().time_since_epoch())
        .count();
}

void gw_auto_init() {
    auto& s = autoState();
    s.affinity.bindToCurrentThread();
    RunLoop* loop = RunLoop::current();
    if (loop == nullptr) {
        gw_fail_start(kStartFailureStatus, "gw_auto_init CFRunLoopTimerCreate failed");
    }
    s.enabled = false;
    s.first = true;
    try {
        s.timer = std::make_unique<WallClockTimer>(*loop, clock(), [] { gw_auto_timer(); });
        s.startup = std::make_unique<WallClockTimer>(*loop, clock(), [] { gw_auto_startup(); });
    } catch (const std::exception&) {
        gw_fail_start(kStartFailureStatus, "gw_auto_init CFRunLoopTimerCreate failed");
    }
    aim(s.timer, s.intervalFire, kGWNever);
    aim(s.startup, s.startupFire, kGWNever);
    if (s.hooks.watchNetwork) {
        s.store = netconfig::watchIPv4Changes(*loop, [] { gw_auto_network(); });
        if (!s.store) {
            gw_fail_start(kStartFailureStatus, "gw_auto_init SCDynamicStoreCreate failed");
        }
    }
}

void gw_auto_enable(bool newFirst) {
    auto& s = mainThreadState();
    s.enabled = true;
    if (s.first) {
        s.first = newFirst;
    }
    const GWPreferences& prefs = gw_prefs_get();
    aim(s.timer, s.intervalFire,
        gw_auto_interval_fire(prefs.updateInterval, prefs.active, gw_ipc_last_run(), gw_auto_now(),
                              bootTime()));
}

void gw_auto_start() {
    auto& s = mainThreadState();
    if (s.first && gw_prefs_get().updateOnConnection) {
        aim(s.startup, s.startupFire,
            std::max(bootTime() + kGWBootGrace, gw_auto_now() + kGWStartupDelay));
        return;
    }
    gw_auto_enable(s.first);
}

void gw_auto_disable() {
    auto& s = mainThreadState();
    const std::int64_t parked = parkedDate();
    aim(s.timer, s.intervalFire, parked);
    aim(s.startup, s.startupFire, parked);
    s.enabled = false;
}

void gw_auto_update() {
    if (mainThreadState().enabled) {
        gw_auto_enable(autoState().first);
    }
}

void gw_auto_network() {
    if (mainThreadState().enabled) {
        gw_auto_start();
    }
}

void gw_auto_timer() {
    fired(kGWTriggerInterval);
}

void gw_auto_startup() {
    if (!gw_prefs_get().updateOnConnection) {
        return;
    }
    fired(kGWTriggerSystem);
}

void gw_auto_destroy() {
    auto& s = mainThreadState();
    s.store.reset();
    s.timer.reset();
    s.startup.reset();
    s.enabled = false;
    s.first = true;
    s.intervalFire = kGWNever;
    s.startupFire = kGWNever;
}

gw_auto_view gw_auto_get_view() {
    const auto& s = autoState();
    return {s.enabled, s.first, s.intervalFire, s.startupFire};
}

} // namespace tavrel::autoupdate

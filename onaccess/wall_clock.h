// The wall clock the on-access daemon's reporting reads (repeat suppression, dates of log
// entries), replaceable by tests so that seconds-long rules run at once.
// Not for: run-loop timers (platform/runloop's Clock).
// Threads: any thread; replace it only while no other thread reads it.
#pragma once

#include <ctime>
#include <functional>

namespace tavrel::onaccess {

// Seconds since 1970.
std::time_t vg_wall_clock_now();

// An empty function restores the system clock.
void vg_set_wall_clock_for_testing(std::function<std::time_t()> clock);

} // namespace tavrel::onaccess

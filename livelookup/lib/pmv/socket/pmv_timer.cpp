#include "livelookup/lib/pmv/socket/pmv.h"

namespace {

// Timers may be set up before pmv_init; they then use the main loop it will use.
struct ev_loop* timer_loop() {
    return pmv_private_main_loop != nullptr ? pmv_private_main_loop : pmv_get_main_loop();
}

} // namespace

void pmv_timer_init(ev_timer* timer, void (*callback)(struct ev_loop*, ev_timer*, int),
                    double after, double repeat) {
    ev_init(timer, callback); // clears active, pending and priority; keeps data
    ev_timer_set(timer, after, repeat);
}

void pmv_timer_set(ev_timer* timer, double after, double repeat) {
    ev_timer_set(timer, after, repeat);
}

void pmv_timer_start(ev_timer* timer) {
    ev_timer_start(timer_loop(), timer);
}
void pmv_timer_stop(ev_timer* timer) {
    ev_timer_stop(timer_loop(), timer);
}
void pmv_timer_again(ev_timer* timer) {
    ev_timer_again(timer_loop(), timer);
}

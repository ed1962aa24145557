// The worker pool's mutex calls: a failed lock or unlock of any pool or worker mutex ends the
// daemon, since a check could otherwise run unguarded or a disable wait for ever.
// Threads: any.
#pragma once

#include <pthread.h>

namespace tavrel::onaccess {

void VGLOCK(const char* caller, pthread_mutex_t* mutex);
void VGUNLOCK(const char* caller, pthread_mutex_t* mutex);

// Holds `mutex` for a scope, through VGLOCK and VGUNLOCK.
class vg_locked {
  public:
    vg_locked(const char* caller, pthread_mutex_t* mutex) : caller_(caller), mutex_(mutex) {
        VGLOCK(caller_, mutex_);
    }
    ~vg_locked() { VGUNLOCK(caller_, mutex_); }
    vg_locked(const vg_locked&) = delete;
    vg_locked& operator=(const vg_locked&) = delete;

  private:
    const char* caller_;
    pthread_mutex_t* mutex_;
};

} // namespace tavrel::onaccess

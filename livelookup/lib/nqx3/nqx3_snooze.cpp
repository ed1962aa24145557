// Snooze mode: after repeated DNS time-outs with no answer, network lookups stop for 30, 60,
// 120, 180, 240 and then 300 seconds, and requests are answered from the cache alone. Client
// threads ask the state for every request; the service thread counts time-outs and resets it.
// Every operation holds the snooze spinlock and logs after giving it back; an operation that
// cannot take the lock changes nothing.

#include "livelookup/lib/nqx3/nqx3_internal.h"
#include "livelookup/lib/pmv/log/pmv_log.h"
#include "livelookup/lib/pmv/pool/pmv_spinlock.h"

#include <cstdio>

namespace {

// Indexed by snooze.level, so SNOOZE_LEVEL_MAXIMUM must stay the index of the last entry: a longer
// table would leave its tail unreached, and a shorter one would be read past its end.
constexpr std::uint32_t nqx3_snooze_time[] = {30, 60, 120, 180, 240, 300};
constexpr std::uint32_t SNOOZE_LEVEL_MAXIMUM = 5;
// How long time-outs must go on after the count reaches its maximum before a snooze may begin.
constexpr std::uint32_t COOL_OFF_SECONDS = 2;
constexpr std::uint32_t TIME_TEXT_SIZE = PMV_TIMESTAMP_LENGTH(3);

NQX3_SNOOZE& snooze = nqx3_service.snooze;

bool lock_snooze() {
    if (pmv_spinlock_take(&snooze.lock) != PMV_SPINLOCK_TAKEN) {
        PMVL(3, PMV_LOG_NO_ID, "nqx3_lock failed");
        return false;
    }
    return true;
}

void unlock_snooze() {
    pmv_spinlock_give(&snooze.lock);
}

// PMV_TIME holds whole seconds in its upper 32 bits. The count is widened before the shift,
// because shifting a 32-bit value by 32 is undefined.
PMV_TIME seconds(std::uint32_t count) {
    return PMV_TIME{count} << 32;
}

// What a counted time-out led to. It is settled under the lock and logged once the lock is free.
enum class CountOutcome { StillSnoozing, Incremented, CoolingOff, Snoozed };

} // namespace

// Clears the lock word itself instead of taking the lock, so no other thread may be using the
// state at that moment. The callback and its user data stay as they were.
void nqx3_snooze_reset_all() {
    snooze.lock = 0;
    snooze.mode = false;
    snooze.timeout_count = 0;
    snooze.level = 0;
    snooze.cool_off_deadline = 0;
    snooze.expiry = 0;
}

// Both fields change under one lock, so a reader that copies them gets a matching pair.
void nqx3_set_snooze_callback(NQX3_SNOOZE_CALLBACK callback, void* user_data) {
    if (!lock_snooze()) {
        return;
    }
    snooze.callback = callback;
    snooze.user_data = user_data;
    unlock_snooze();
}

// Passing true reports one more DNS time-out, which may or may not start a snooze. Passing false
// ends any snooze and clears all counters, the level included.
void nqx3_set_snooze_status(bool on) {
    if (!lock_snooze()) {
        return;
    }
    // Copied under the lock and called after it is given back, so a callback that calls into the
    // snooze functions does not meet a lock held by its own thread.
    NQX3_SNOOZE_CALLBACK callback = snooze.callback;
    void* user_data = snooze.user_data;
    const PMV_TIME now = pmv_time_get();
    if (!on) {
        const bool was_on = snooze.mode;
        snooze.mode = false;
        snooze.expiry = 0;
        snooze.cool_off_deadline = 0;
        snooze.timeout_count = 0;
        snooze.level = 0;
        unlock_snooze();
        if (was_on) {
            PMVL(4, PMV_LOG_NO_ID, "Woke up from snooze mode");
        } else {
            PMVL(6, PMV_LOG_NO_ID, "Resetting snooze counters");
        }
        // The callback gets 0 on every reset, even when no snooze was on.
        if (callback != nullptr) {
            callback(user_data, 0);
        }
        return;
    }

    ++nqx3_service.snooze_timeouts_counted;
    ++snooze.timeout_count;
    const std::uint32_t count = snooze.timeout_count;
    // Three time-outs are allowed per local DNS server: with two servers the maximum is 6, so
    // counts 1 to 5 only increment.
    const std::uint32_t maximum = 3 * nqx2_get_local_dns_server_count();
    CountOutcome outcome = CountOutcome::Snoozed;
    std::uint32_t snooze_seconds = 0;
    if (snooze.mode) {
        outcome = CountOutcome::StillSnoozing;
    } else if (count < maximum) {
        outcome = CountOutcome::Incremented;
    } else {
        // The time-out that reaches the maximum only starts the cool-off, so a snooze needs a
        // later one. With one server, a third time-out at second 10 sets the deadline to 12;
        // another at 11 is still cooling off, and one at 12 snoozes.
        if (snooze.cool_off_deadline == 0) {
            snooze.cool_off_deadline = now + seconds(COOL_OFF_SECONDS);
        }
        if (now < snooze.cool_off_deadline) {
            outcome = CountOutcome::CoolingOff;
        } else {
            // The level is read before it is raised: level 0 gives 30 seconds and leaves level 1
            // for the next snooze. At level 5 it stays put, so the time remains 300.
            snooze_seconds = nqx3_snooze_time[snooze.level];
            if (snooze.level < SNOOZE_LEVEL_MAXIMUM) {
                ++snooze.level;
            }
            snooze.expiry = now + seconds(snooze_seconds);
            snooze.mode = true;
        }
    }
    const PMV_TIME expiry = snooze.expiry;
    unlock_snooze();

    switch (outcome) {
    case CountOutcome::StillSnoozing:
        PMVL(6, PMV_LOG_NO_ID, "Still in snooze mode");
        break;
    case CountOutcome::Incremented:
        PMVL(6, PMV_LOG_NO_ID,
             "Incrementing snooze timeout count. Is now: '%u' (maximum %u before snoozing)", count,
             maximum);
        break;
    case CountOutcome::CoolingOff:
        PMVL(6, PMV_LOG_NO_ID, "Cool-off period before snoozing");
        break;
    case CountOutcome::Snoozed: {
        if (callback != nullptr) {
            callback(user_data, 1);
        }
        char now_text[TIME_TEXT_SIZE];
        char expiry_text[TIME_TEXT_SIZE];
        PMVL(4, PMV_LOG_NO_ID,
             "No working nqx server, snooze for %u seconds, current time is %s, expire time is %s",
             snooze_seconds, pmv_time_to_string(now, now_text, sizeof now_text),
             pmv_time_to_string(expiry, expiry_text, sizeof expiry_text));
        break;
    }
    }
}

// Besides reporting the mode, this is where a snooze runs out: the first call at or after the
// expiry time switches it off. A failed lock reads as not snoozing.
bool nqx3_get_snooze_status() {
    if (nqx3_private_snooze_mode_enabled == 0) {
        return false;
    }
    if (!lock_snooze()) {
        return false;
    }
    const PMV_TIME now = pmv_time_get();
    bool woke = false;
    // Kept for the log line, since waking sets the field to 0.
    const PMV_TIME expiry = snooze.expiry;
    // The level is deliberately not cleared here: if the servers are still silent after a 30
    // second snooze, the next one lasts 60. The time-out count does start again from 0.
    if (snooze.mode && now >= snooze.expiry) {
        snooze.mode = false;
        snooze.expiry = 0;
        snooze.cool_off_deadline = 0;
        snooze.timeout_count = 0;
        woke = true;
    }
    const bool mode = snooze.mode;
    unlock_snooze();
    if (woke) {
        char now_text[TIME_TEXT_SIZE];
        char expiry_text[TIME_TEXT_SIZE];
        PMVL(4, PMV_LOG_NO_ID,
             "Snooze timer expired: current time is %s, expire time is %s -- will now try "
             "requests again",
             pmv_time_to_string(now, now_text, sizeof now_text),
             pmv_time_to_string(expiry, expiry_text, sizeof expiry_text));
    }
    return mode;
}

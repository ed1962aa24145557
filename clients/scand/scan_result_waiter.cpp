/*
 * Turns scan result announcements into a wait for one result. The constructor's observer records
 * each announced id, or sets missed_ when notifications were lost; fetchWhenReady runs the loop
 * until either happens and then asks the pool. Both callbacks capture `this`, so the waiter must
 * stay at its address while registered.
 */
#include "clients/scand/scan_result_waiter.h"

#include "clients/scand/scan_protocol.h"

#include <algorithm>

namespace tavrel::scand {

namespace {

std::optional<pl::Dictionary> fetch(ipc::DistantObject& pool, const std::string& scanId) {
    const ipc::Argument answer = pool.call(kGetScanResultsSelector, {scanId});
    if (const pl::Dictionary* result = answer.value().ifDictionary()) {
        return *result;
    }
    return std::nullopt;
}

} // namespace

ZTKScanResultWaiter::ZTKScanResultWaiter(notify::DistributedNotificationCenter& center,
                                         std::string* errorText) {
    notify::ObserverOptions options;
    options.missed = [this](const notify::MissedNotifications&) { missed_ = true; };
    registration_ = center.addObserver(
        kScanResultsNotification, {},
        [this](const notify::DistributedNotification& posted) {
            const auto id = posted.userInfo.find(kScanIdKey);
            if (id != posted.userInfo.end()) {
                announced_.push_back(id->second.stringOr(""));
            }
        },
        std::move(options), errorText);
}

std::optional<pl::Dictionary>
ZTKScanResultWaiter::fetchWhenReady(RunLoop& loop, ipc::DistantObject& pool,
                                    const std::string& scanId, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // Ids are never removed from announced_, so an announcement heard before this call counts too.
    const auto heard = [&] {
        return std::find(announced_.begin(), announced_.end(), scanId) != announced_.end();
    };
    while (true) {
        missed_ = false;
        // Recomputed from one deadline each round, so repeated losses do not stretch the patience:
        // of 5000 ms, a loss after 2000 leaves at most 3000.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        loop.runUntil([&] { return heard() || missed_; },
                      std::max(left, std::chrono::milliseconds(0)));
        if (!heard() && !missed_) {
            return std::nullopt;
        }
        // After a loss the result may be ready, or may come with an announcement of its own.
        if (std::optional<pl::Dictionary> result = fetch(pool, scanId); result || heard()) {
            // Once the id was heard, even an empty fetch ends the wait; after a mere loss it goes
            // round again.
            return result;
        }
    }
}

} // namespace tavrel::scand

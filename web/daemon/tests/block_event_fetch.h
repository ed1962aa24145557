// How the tests read a ticket's records as the scan server does: through the block-event
// client's call sent without waiting, its answer taken on the calling thread's run loop. Test
// code.
#pragma once

#include "clients/web/block_event_client.h"
#include "platform/plist/value.h"
#include "platform/runloop/run_loop.h"

#include <chrono>
#include <optional>
#include <string>

namespace tavrel::testing {

// The records of `ticket`, running `loop` (the calling thread's) until the answer comes; nullopt
// when the service answered nil, failed or is absent, or no answer came within a generous bound.
inline std::optional<pl::Array> fetchBlockEvents(HKBBlockEventClient& client, RunLoop& loop,
                                                 const std::string& ticket) {
    std::optional<std::optional<pl::Array>> answer;
    if (!client.blockEventsForTicketAsync(
            ticket, [&answer](std::optional<pl::Array> records) { answer = std::move(records); })) {
        return std::nullopt;
    }
    loop.runUntil([&answer] { return answer.has_value(); }, std::chrono::seconds(60));
    return answer.value_or(std::nullopt);
}

} // namespace tavrel::testing

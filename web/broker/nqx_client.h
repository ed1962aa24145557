// ZTKNQXClient: the web protection service's client of the lookup daemon's job service. Each
// lookup is one call of the daemon's one-round-trip road, answered with the lookup result itself
// once the lookup ends (at once for an answer the daemon holds): no job id to keep, no
// announcement to hear and no fetch.
//
// The daemon's name, protocol, keys and notifications are its own (clients/livelookup/
// nqx_protocol.h); this client adds none. It connects only to a daemon running as root.
//
// Calls are sent without waiting: the daemon's answers come later on the calling thread's run
// loop, so that a stopped or slow daemon never holds the thread that carries every connection.
//
// Not for: deciding what a lookup means (the connection proxy), nor how long a lookup may take
// (the request broker, with its pulse).
// Threads: the main thread only; answers are heard on the main run loop, never inside a call of
// the client's.
#pragma once

#include "foundation/distantobject/distant_object.h"
#include "platform/plist/value.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tavrel::web {

// How one lookup ended.
struct NqxLookupAnswer {
    // The lookup result dictionary when the daemon ran the job.
    std::optional<pl::Dictionary> result;
    // The daemon answered (nil included): without a result that is a refusal (more than its 40
    // jobs at once, or an address it will not look up); without an answer, the call failed (no
    // answer within the time-out, the daemon went).
    bool answered = false;
};
using NqxLookupCompletion = std::function<void(NqxLookupAnswer)>;

class ZTKNQXClient final : public TavrelDistantObject {
  public:
    ZTKNQXClient();
    ~ZTKNQXClient() override;

    // runNqxQueryJobOfType:forAddress: (kNqxQueryTypeUrl or kNqxQueryTypeIp). True when the
    // request went out: `answered` runs later, once, on this thread's run loop. False when
    // nobody serves the name or sending failed; `answered` then never runs.
    bool runNqxQueryJobOfTypeForAddress(std::int32_t queryType, const std::string& address,
                                        NqxLookupCompletion answered);
};

} // namespace tavrel::web

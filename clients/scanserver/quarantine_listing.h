// One look at the quarantine list through the scan server's quarantine socket, as a command-line
// client takes it: the threats this process may see (all of them for root, its own files'
// threats for anyone else), or why none came. For Kinbolt, which names the threats a scan found,
// and tavrel-quarantine. Not for the desktop application, which keeps a connection open.
//
// Threads: the calling thread, whose run loop must exist; the call serves it until the answer or
// the wait's end.
#pragma once

#include "platform/plist/value.h"
#include "platform/runloop/run_loop.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tavrel::scanclient {

struct QuarantineListing {
    enum class Outcome { Listed, NoServer, NoAnswer };
    Outcome outcome = Outcome::NoServer;
    std::optional<pl::Array> threats; // the list's threat dictionaries; none when it failed
    std::string failure;              // why no list came
};

QuarantineListing fetchQuarantineList(RunLoop& loop, std::chrono::milliseconds wait);

// A listed threat's identifier ("ThreatId"); none when it carries no number there.
std::optional<std::uint64_t> threatIdentifierOf(const pl::Value& threat);

// The list's dictionary of the threat with that identifier; null when it is not listed.
const pl::Dictionary* listedThreat(const pl::Array& threats, std::uint64_t identifier);

} // namespace tavrel::scanclient

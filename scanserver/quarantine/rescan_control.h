// What the quarantine socket asks of the rescans: a client's request for a rescan of every listed
// threat, and the ids a client removed, which a running rescan must not list again.
// Threads: the scan server's main thread only.
#pragma once

#include <cstdint>
#include <vector>

namespace tavrel::quarantine {

class QuarantineRescanControl {
  public:
    virtual ~QuarantineRescanControl() = default;
    // Ignored while a rescan is pending.
    virtual void rescanAllThreats() = 0;
    // Only while a rescan is pending do the ids become its ignored ids.
    virtual void clientRemovedThreatIDs(const std::vector<std::uint64_t>& identifiers) = 0;
};

} // namespace tavrel::quarantine

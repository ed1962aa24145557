// QDMQuarantineItem: one row of the Quarantine Manager's table, over the threat dictionary the
// scan server sent ("ThreatInfoList" of the quarantine socket). It answers what the table and
// the details area show of a threat: the file name, the first component's path, the short and
// the long action texts, and whether it can be cleaned up.
//
// A row keeps its identity across updates: the adaptor replaces the dictionary of an existing
// row, so the row's clean-up mark survives a re-sent threat.
//
// Threads: the GUI thread.
#pragma once

#include "platform/plist/value.h"
#include "platform/runloop/thread_affinity.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::app {

// Keys the scan server adds to threat dictionaries (beside the scan kit's threat keys).
inline constexpr std::string_view QDMThreatId = "ThreatId";
inline constexpr std::string_view QDMThreatDateDetectedLast = "DateDetectedLast";

// The identifier of a threat dictionary, none when it has no unsigned "ThreatId".
std::optional<std::uint64_t> threatIdentifierOf(const pl::Dictionary& threat);

class QDMQuarantineItem {
  public:
    explicit QDMQuarantineItem(pl::Dictionary values = {}) {
        setValuesDictionary(std::move(values));
    }

    const pl::Dictionary& valuesDictionary() const { return values_; }
    // Stores the dictionary and takes the row's identifier from its "ThreatId".
    void setValuesDictionary(pl::Dictionary values);
    std::uint64_t threatID() const { return threatID_; }

    bool cleanupRunning() const { return cleanupRunning_; }
    void setCleanupRunning(bool running) { cleanupRunning_ = running; }

    // The last path component of the first component path, ", ..." after it when there are
    // more; "..." when there is none.
    std::string filename() const;
    // The first component path, "..." when there is none.
    std::string primaryComponentPath() const;
    std::string threatName() const;
    // Seconds since the Unix epoch of the first detection; none when the threat has no date.
    std::optional<double> dateDetected() const { return dateDetected_; }

    bool isCleanupable() const;
    bool didCleanupFail() const;
    // The action column's text and the details area's sentence (localized).
    std::string actionAvailable() const;
    std::string detailedActionAvailable() const;

    // Whether a threat flag of the dictionary is set.
    bool flag(std::string_view key) const;
    // The threat's class, 0 when it has none.
    std::int64_t threatClass() const;

    friend bool operator==(const QDMQuarantineItem& a, const QDMQuarantineItem& b) {
        return a.threatID_ == b.threatID_ && a.values_ == b.values_;
    }

  private:
    std::string manualCleanupText() const;

    pl::Dictionary values_;
    std::uint64_t threatID_ = 0;
    // Read once per dictionary: the table sorts by it at every change.
    std::optional<double> dateDetected_;
    bool cleanupRunning_ = false;
    ThreadAffinity affinity_;
};

} // namespace tavrel::app

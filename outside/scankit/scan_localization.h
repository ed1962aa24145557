// ScanLocalization: the localizer the scan workers give their executors (QDMScanLocalizer). It
// answers the kit's text keys in the first requested language it has a table for, else in
// English, and a key that no table knows as itself.
//
// Threads: immutable after construction; any thread.
#pragma once

#include "outside/scankit/scan_executor.h"

#include <string>
#include <string_view>
#include <vector>

namespace scankit {

// Keys of the kit's texts.
inline constexpr std::string_view kTextEngineErrorPrefix = "EngineError"; // + 0 to 9
inline constexpr std::string_view kTextFatalErrorPrefix = "FatalError";   // + 0 to 2
inline constexpr std::string_view kTextScanStarted = "ScanStarted";
inline constexpr std::string_view kTextScanCompleted = "ScanCompleted";
inline constexpr std::string_view kTextScanStopped = "ScanStopped";
inline constexpr std::string_view kTextThreatFound = "ThreatFound";
inline constexpr std::string_view kTextFileError = "FileError";

class ScanLocalization : public QDMScanLocalizer {
  public:
    // Language codes ("en", "de-CH", ...), most wanted first; empty for the system's.
    explicit ScanLocalization(std::vector<std::string> localizations = {});

    std::string localizedString(std::string_view key) const override;
    // The language whose table answers: the first requested one the kit has, else "en".
    const std::string& language() const { return language_; }

  private:
    std::string language_;
};

} // namespace scankit

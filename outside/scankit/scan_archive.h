// The kit's keyed archive of a scan and the keys it shares with scan definition files.
//
// An archive is a binary property list: a dictionary holding the archived class's name under
// "$class" and the scan's keys (README). Decoding checks the type of every key, reports the
// class name and refuses classes the unarchiver does not know, so a caller can require one exact
// class. Class names map both ways: the archiver can write another name for a class (a
// ClientScan archived as "QDMIPCScan"), the unarchiver can build another class for a name
// ("QDMIPCScan" read as a ServerScan).
//
// Threads: archivers and unarchivers are used by one thread at a time.
#pragma once

#include "platform/plist/value.h"

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace scankit {

class QDMScan;

// Keys of archives and definitions.
inline constexpr std::string_view kArchiveClassKey = "$class";
inline constexpr std::string_view kScanNameKey = "Name";
inline constexpr std::string_view kScanIdentifierKey = "Identifier";
inline constexpr std::string_view kScanGroupKey = "Group";
inline constexpr std::string_view kScanOwnerUIDKey = "OwnerUID";
inline constexpr std::string_view kScanScheduleEnabledKey = "ScheduleEnabled";
inline constexpr std::string_view kScanScheduleDaysKey = "ScheduleDays";
inline constexpr std::string_view kScanScheduleTimesKey = "ScheduleTimes";
inline constexpr std::string_view kScanItemsKey = "ScanItems";
inline constexpr std::string_view kScanItemPathKey = "Path";
inline constexpr std::string_view kScanItemEnabledKey = "Enabled";
inline constexpr std::string_view kScanAllLocalVolumesKey = "AllLocalVolumes";
inline constexpr std::string_view kScanTransientKey = "Transient";
inline constexpr std::string_view kScanLastScannedKey = "LastScanned";
inline constexpr std::string_view kScanLogPathKey = "LogPath";

// The exception name of refused archives and definitions.
inline constexpr const char* NSInvalidUnarchiveOperationException =
    "NSInvalidUnarchiveOperationException";

class QDMKeyedArchiver {
  public:
    // Archives under `archivedName` the objects whose className() is `className`.
    void setClassNameForClass(std::string archivedName, std::string className);
    std::string classNameForClass(const std::string& className) const;

    // The archive's bytes; raises ns::Exception when the scan cannot be encoded.
    pl::Data archivedDataWithRootObject(const QDMScan& scan) const;

  private:
    std::map<std::string, std::string, std::less<>> names_;
};

class QDMKeyedUnarchiver {
  public:
    using Factory = std::function<std::shared_ptr<QDMScan>()>;

    // Knows "QDMScan".
    QDMKeyedUnarchiver();

    // Builds `factory`'s objects for archives of class `archivedName`.
    void setClassForClassName(std::string archivedName, Factory factory);

    // Decodes an archive; className receives the archived class name. Raises ns::Exception
    // (NSInvalidUnarchiveOperationException) for bytes that are not an archive, an unknown
    // class, or keys the scan refuses.
    std::shared_ptr<QDMScan> decodeRootObject(std::span<const std::uint8_t> bytes,
                                              std::string* className = nullptr) const;

  private:
    std::map<std::string, Factory, std::less<>> factories_;
};

} // namespace scankit

// This service's engine binding: an engine instance set up for one worker (options per pool
// type, archive scanning, live lookup), the virus data loaded and its version dictionary built
// (by the data-loading worker only), the stream and buffer scans, and the reading of a scan's
// result items.
//
// The process-wide archive option list is rebuilt by a data load while other workers write
// archive options from it: a rebuild takes the writer lock, a walk the reader lock.
//
// Not for: taking requests or storing results (scan_operation.h).
// Threads: each engine context on its worker's thread; the archive option list from any worker.
#pragma once

#include "outside/orvex/orvex_abi.h"
#include "platform/plist/value.h"
#include "scand/orvex_host_objects.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::scand {

struct EngineContext {
    OrvexEngine* engine = nullptr;
    CIOrvexStream2* stream = nullptr;
    std::int32_t poolType = 0;
    std::int32_t archive = 0;    // scan inside archives
    std::int32_t appControl = 0; // always 0 in this service
    std::int32_t nimbrel = 0;    // live lookup
    // A scan on an engine lent to the pool's main thread stops at the engine's first question
    // (an archive member found, a threat, an error, a megabyte read), so that the thread that
    // reads every client's requests is never held longer than the buffer's own reading; the
    // request is then left to a worker (stoppedAtQuestion).
    bool stopAtFirstQuestion = false;
    bool stoppedAtQuestion = false;
};

// Keys of the version dictionary ("OrvexVersion").
inline constexpr const char* kJDFListKey = "JDFList";
inline constexpr const char* kEngineVersionKey = "EngineVersion";
inline constexpr const char* kDataVersionKey = "DataVersion";
inline constexpr const char* kDataReleaseDateKey = "DataReleaseDate";
inline constexpr const char* kThreatCountKey = "ThreatCount";
inline constexpr const char* kJDFChecksumKey = "JDFChecksum";

bool vg_orvex_init(EngineContext& context, bool loadData, pl::Dictionary* versionDictionary);
// 0 on success, else the failing code. When the engine could not load the data, the data it
// had loaded before stays in force, and so do the archive option list and the version.
ORVEX_RESULT vg_orvex_reset(EngineContext& context, pl::Dictionary* versionDictionary);
bool vg_orvex_setoptions(EngineContext& context);
bool vg_orvex_setArchiveScanning(EngineContext& context);
bool vg_orvex_setNimbrel(EngineContext& context);
ORVEX_RESULT vg_orvex_setConfigValue(OrvexEngine* engine, const char* name, std::uint32_t type,
                                     const char* value);
void vg_orvex_destroy(EngineContext& context);
std::int64_t vg_orvex_lseek(int descriptor, std::int32_t offset, int origin);

ORVEX_RESULT vg_orvex_skorlstream(EngineContext& context, void** results);
ORVEX_RESULT vg_orvex_skorlbuffer(EngineContext& context, const char* url, const void* bytes,
                                  std::uint32_t length, void** results);

struct ScanReport {
    std::string threatName; // at most 127 characters
    bool multi = false;
    bool fullScan = false;
    std::uint32_t threatClass = 0;
};
void vg_orvex_report(void* results, ScanReport& report);

// Logs one engine option at debug level as "%-28s [%ld] : %s\n".
void DescribeConfig(OrvexEngine* engine, const char* name, std::uint32_t type);

// "EngineVersion": "%d.%d", "%d.%d.%d.%d" or "%d.%d.%d" from the version and the extended
// version (at most 49 characters).
std::string engineVersionText(std::uint32_t version, std::uint32_t extendedVersion);

// The archive option names, newest first (a copy).
std::vector<std::string> vg_orvex_archive_options();

} // namespace tavrel::scand

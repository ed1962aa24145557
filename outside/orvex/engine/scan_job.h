// One scan call: the content is read once from start to end through the signature matcher, then
// the archives it turns out to be (zip, gzip) are unpacked member by member, each member matched
// as it is unpacked and unpacked further when it is an archive itself, as deep as the limits
// allow. What matched becomes result items, error codes or accumulated threats; the host's
// notification object is told about members, threats and errors and is asked regularly whether
// to go on.
//
// Outcome of a scan: ORVEX_S_THREAT when anything was reported (a threat outranks every error);
// otherwise ORVEX_E_SCAN_STOPPED when the host stopped it, the code that aborted it (zip bomb,
// unreadable content), the first error met (error trigger, encrypted or corrupt member, ...), or
// ORVEX_S_OK.
#pragma once

#include "outside/orvex/engine/content_source.h"
#include "outside/orvex/engine/data_set.h"
#include "outside/orvex/engine/expander.h"
#include "outside/orvex/engine/result_objects.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvex {

class ContentMatcher;

// Archives nested deeper than this are treated as a zip bomb.
inline constexpr int kDeepestArchive = 8;
// An archive member is kept in memory to look inside it only up to this size.
inline constexpr std::uint64_t kLargestNestedArchive = 64 * 1024 * 1024;
// The host is asked whether to go on after each this many bytes scanned.
inline constexpr std::uint64_t kProgressInterval = 1024 * 1024;
// All members of one scanned object together unpack to at most this much; beyond it the object
// is a zip bomb, however each member's ratio looks (many members, or members nested deep).
inline constexpr std::uint64_t kLargestUnpackedTotal = 1024 * 1024 * 1024;

// The buffers an engine instance keeps from one scan to the next (see ExpandBuffers).
struct ScanBuffers {
    std::vector<std::uint8_t> read;
    ExpandBuffers expand;
};

struct ScanSettings {
    bool scanInsideZip = false;
    bool scanInsideGzip = false;
    bool applicationControl = false;
    bool accumulateThreats = false;
    bool disinfectionAllowed = true; // the scan properties may forbid writing
};

struct NotifyHost {
    OrvexNotify* notify = nullptr; // may be null: nobody to tell or ask
    void* token = nullptr;
};

class ThreatAccumulator {
  public:
    void add(const Signature& signature, const std::string& location);
    const std::vector<AccumulatedThreat>& threats() const { return threats_; }
    void clear() { threats_.clear(); }

  private:
    std::vector<AccumulatedThreat> threats_;
};

class ScanJob {
  public:
    ScanJob(std::shared_ptr<const DataSet> data, ScanSettings settings, NotifyHost host,
            ThreatAccumulator& accumulator, DisinfectTarget target, ScanBuffers& buffers);

    ORVEX_RESULT run(ContentSource& source, std::optional<std::uint64_t> declaredSize,
                     const std::string& name);
    std::vector<Ref<Object>> takeItems() { return std::move(items_); }

  private:
    class MemberSink;

    bool finished() const { return stopped_ || abortCode_ != 0; }
    void matchWholeContent(ContentSource& source, std::optional<std::uint64_t> declaredSize,
                           const std::string& location);
    void matchInMemory(std::span<const std::uint8_t> bytes, ContentMatcher& matcher,
                       const std::string& location);
    void readAndMatch(ContentSource& source, std::optional<std::uint64_t> declaredSize,
                      ContentMatcher& matcher, const std::string& location);
    enum class Level { TopLevel, Member };
    void report(const std::vector<Match>& matches, const std::string& location, Level level);
    // Unpacks the content when it is an archive, then drops from matches the signatures that
    // were reported from inside it.
    void lookInsideFirst(ContentSource& source, std::uint64_t size,
                         std::span<const std::uint8_t> prefix, const std::string& location,
                         int depth, std::vector<Match>& matches);
    void lookInside(ContentSource& source, std::uint64_t size, std::span<const std::uint8_t> prefix,
                    const std::string& location, int depth);
    void unpackZip(ContentSource& source, std::uint64_t size, const std::string& location,
                   int depth);
    void unpackGzip(ContentSource& source, std::uint64_t size, const std::string& location,
                    int depth);
    void scanMember(ContentSource& source, std::uint64_t offset, std::uint64_t length,
                    Packing packing, std::optional<std::uint64_t> declaredSize,
                    std::optional<std::uint32_t> expectedCrc, const std::string& location,
                    int depth);
    bool memberFound(const std::string& location, int depth);
    bool endsLikeZip(ContentSource& source, std::uint64_t size);
    // Counts bytes unpacked from members; false (and the scan aborted) beyond the total.
    bool unpacked(std::uint64_t bytes, const std::string& location);
    bool scanned(std::uint64_t bytes, const std::string& location);
    bool hostAgrees(ORVEX_RESULT answer);
    void recordError(ORVEX_RESULT code, const std::string& location);
    void abort(ORVEX_RESULT code, const std::string& location);
    bool wantsNestedCopy(std::span<const std::uint8_t> prefix) const;

    std::shared_ptr<const DataSet> data_;
    ScanSettings settings_;
    NotifyHost host_;
    ThreatAccumulator& accumulator_;
    DisinfectTarget target_;
    ScanBuffers& buffers_;
    // The scanned content, when it lies in memory or one read took all of it (then it stays in
    // buffers_.read).
    std::optional<std::span<const std::uint8_t>> wholeContent_;

    std::vector<Ref<Object>> items_;
    std::vector<std::uint32_t> reported_; // signatures reported so far, in order
    ORVEX_RESULT firstError_ = ORVEX_S_OK;
    ORVEX_RESULT abortCode_ = ORVEX_S_OK;
    bool stopped_ = false;
    std::uint64_t bytesScanned_ = 0;
    std::uint64_t nextProgress_ = kProgressInterval;
    std::uint64_t unpackedTotal_ = 0;
};

} // namespace orvex

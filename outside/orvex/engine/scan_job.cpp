/*
 * Runs one scan by feeding the content through a signature matcher, then opening it when it is a
 * zip or gzip and doing the same with its members, recursively. Matches are collected before the
 * inside of an archive is searched but reported after it, so a hit inside an archive takes
 * precedence over the same signature in the archive's raw bytes. Errors come in two strengths:
 * recorded ones let the scan go on, aborting ones end it together with a host's stop. Both endings
 * only set state that finished() reads, so loops must test it after work that can stop or abort.
 */
#include "outside/orvex/engine/scan_job.h"

#include "outside/orvex/engine/content_matcher.h"
#include "outside/orvex/engine/zip_directory.h"

#include <algorithm>
#include <iterator>
#include <map>

namespace orvex {

namespace {

// Also the slice size for content in memory. Four full chunks make up one kProgressInterval, so
// large content leads to one question to the host per four chunks.
constexpr std::uint32_t kReadChunk = 256 * 1024;
constexpr std::size_t kLongestMemberName = 255;
// What a gzip member is called when its header stores no name.
constexpr std::string_view kUnnamedGzipContent = "gzip-content";

enum class ArchiveKind { None, Zip, Gzip };

// Decides by magic bytes alone. PK 3 4 begins a local file header, and PK 5 6 is the end record
// with which an empty zip starts. The third gzip byte must be 8, deflate. A prefix too short for a
// signature yields None.
ArchiveKind archiveKindOf(std::span<const std::uint8_t> prefix) {
    if (prefix.size() >= 4 && prefix[0] == 'P' && prefix[1] == 'K' &&
        ((prefix[2] == 3 && prefix[3] == 4) || (prefix[2] == 5 && prefix[3] == 6))) {
        return ArchiveKind::Zip;
    }
    if (prefix.size() >= 3 && prefix[0] == 0x1f && prefix[1] == 0x8b && prefix[2] == 8) {
        return ArchiveKind::Gzip;
    }
    return ArchiveKind::None;
}

// Member names come from the archive: control characters are replaced so that a location is
// always one line of text, and the length is bounded.
std::string memberLocation(const std::string& parent, std::string_view name) {
    // Nested members chain their names, as in outer.zip/inner.zip/a.txt. The length limit applies
    // to each name separately, not to the whole location.
    std::string location = parent + "/";
    // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 names, do not compare
    // as negative and turn into question marks.
    for (unsigned char c : name.substr(0, kLongestMemberName)) {
        location.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
    }
    return location;
}

// The name stored in a gzip header (FNAME), when there is one.
std::optional<std::string> gzipStoredName(ContentSource& source, std::uint64_t size) {
    constexpr std::uint8_t kExtra = 4;
    constexpr std::uint8_t kName = 8;
    constexpr std::size_t kFixedHeader = 10;
    // The header, an extra field of at most 64 KiB and the name.
    constexpr std::size_t kLongestHeader = kFixedHeader + 2 + 0xffff + kLongestMemberName + 1;
    // Reads at most 65803 bytes (10 + 2 + 65535 + 255 + 1), or the whole content when that is
    // smaller.
    std::vector<std::uint8_t> header(
        static_cast<std::size_t>(std::min<std::uint64_t>(size, kLongestHeader)));
    std::uint32_t done = 0;
    // The length test must stay before the flag test: with empty or very short content header[3]
    // does not exist or was not filled.
    if (source.readAt(0, header.data(), static_cast<std::uint32_t>(header.size()), &done) < 0 ||
        done < kFixedHeader || (header[3] & kName) == 0) {
        return std::nullopt;
    }
    std::size_t at = kFixedHeader;
    if ((header[3] & kExtra) != 0) {
        if (done < at + 2) {
            return std::nullopt;
        }
        // The extra field's length is little-endian and does not count its own two bytes. Bytes 05
        // 01 mean 261, so the name starts at 10 + 2 + 261 = 273. The result may lie beyond what
        // was read; the loop below checks for that.
        at += 2 + (header[at] | header[at + 1] << 8);
    }
    std::string name;
    // A name that reaches the length limit or the end of the bytes read is used as far as it goes,
    // without its terminating zero. An empty one counts as no name.
    while (at < done && header[at] != 0 && name.size() < kLongestMemberName) {
        name.push_back(static_cast<char>(header[at++]));
    }
    return name.empty() ? std::nullopt : std::optional<std::string>(name);
}

// Separates codes about the archive's own structure, which unpackZip records before going on, from
// other failures, for which it aborts with ORVEX_E_ACCESS.
bool isArchiveFormatCode(ORVEX_RESULT code) {
    return code == ORVEX_E_CORRUPT || code == ORVEX_E_MULTI_VOLUME ||
           code == ORVEX_E_FORMAT_UNSUPPORTED;
}

} // namespace

// Threats are keyed by signature name. The first signature with a name sets the number and the
// flags; later ones with that name only contribute locations, and a location already listed is not
// added again.
void ThreatAccumulator::add(const Signature& signature, const std::string& location) {
    auto threat = std::find_if(threats_.begin(), threats_.end(),
                               [&](const auto& known) { return known.name == signature.name; });
    if (threat == threats_.end()) {
        threats_.push_back({signature.name,
                            signature.virusType,
                            signature.disinfect != DisinfectMethod::None,
                            signature.rebootRequired,
                            signature.fullScanRequired,
                            {}});
        // push_back may have moved the elements, so the iterator is taken anew.
        threat = threats_.end() - 1;
    }
    auto& locations = threat->componentLocations;
    if (std::find(locations.begin(), locations.end(), location) == locations.end()) {
        locations.push_back(location);
    }
}

// Feeds an unpacked member to its matcher and keeps a copy when the member is itself an archive
// the scan will look inside.
class ScanJob::MemberSink final : public ByteSink {
  public:
    // Keeps references to the matcher and the location, which must outlive the sink; scanMember
    // holds both for the duration of the unpacking.
    MemberSink(ScanJob& job, ContentMatcher& matcher, const std::string& location)
        : job_(job), matcher_(matcher), location_(location) {}

    // The matcher is fed first because its prefix, including these bytes, decides whether the copy
    // is worth keeping. Dropping the copy ends only the look inside; matching continues to the end
    // of the member.
    bool accept(const std::uint8_t* data, std::size_t size) override {
        matcher_.feed(data, size);
        if (keeping_) {
            if (copy_.size() + size > kLargestNestedArchive) {
                dropCopy();
            } else {
                copy_.insert(copy_.end(), data, data + size);
                // With fewer than four bytes a zip cannot be recognized yet, so the decision waits
                // for more.
                if (copy_.size() >= 4 && !job_.wantsNestedCopy(matcher_.prefix())) {
                    dropCopy();
                }
            }
        }
        // Once the unpacked total is exceeded, the short circuit keeps the host from being asked
        // about a scan that is already aborted.
        return job_.unpacked(size, location_) && job_.scanned(size, location_);
    }

    // The whole member, when it was kept.
    const std::vector<std::uint8_t>* copy() const { return keeping_ ? &copy_ : nullptr; }

  private:
    void dropCopy() {
        keeping_ = false;
        // Swapping with an empty vector gives the memory back; clear() would hold on to up to 64
        // MiB.
        std::vector<std::uint8_t>().swap(copy_);
    }

    ScanJob& job_;
    ContentMatcher& matcher_;
    const std::string& location_;
    bool keeping_ = true;
    std::vector<std::uint8_t> copy_;
};

// The accumulator and the buffers are held by reference, so they must outlive the job.
ScanJob::ScanJob(std::shared_ptr<const DataSet> data, ScanSettings settings, NotifyHost host,
                 ThreatAccumulator& accumulator, DisinfectTarget target, ScanBuffers& buffers)
    : data_(std::move(data)), settings_(settings), host_(host), accumulator_(accumulator),
      target_(std::move(target)), buffers_(buffers) {}

// Nothing is reset here: errors, counters and reported signatures would carry over into a second
// call, so a job serves one scan.
ORVEX_RESULT ScanJob::run(ContentSource& source, std::optional<std::uint64_t> declaredSize,
                          const std::string& name) {
    matchWholeContent(source, declaredSize, name);
    // Only matches that became result items count here. Content that matched nothing but error
    // triggers has no items and ends with firstError_ unless it was stopped or aborted.
    if (!items_.empty()) {
        return ORVEX_S_THREAT;
    }
    if (stopped_) {
        return ORVEX_E_SCAN_STOPPED;
    }
    // Outranks firstError_, which may hold something milder: an encrypted member followed by a zip
    // bomb returns the bomb.
    if (abortCode_ != ORVEX_S_OK) {
        return abortCode_;
    }
    return firstError_;
}

void ScanJob::matchWholeContent(ContentSource& source, std::optional<std::uint64_t> declaredSize,
                                const std::string& location) {
    ContentMatcher matcher(data_->signatures, data_->index, declaredSize);
    if (const auto bytes = source.inMemory()) {
        matchInMemory(*bytes, matcher, location);
    } else {
        readAndMatch(source, declaredSize, matcher, location);
    }
    // What matched in the part that was read still counts when the rest could not be.
    std::vector<Match> matches = matcher.finish();
    // A stopped or aborted scan skips the archive, but the matches already collected are still
    // reported below.
    if (!finished()) {
        lookInsideFirst(source, matcher.size(), matcher.prefix(), location, 0, matches);
    }
    report(matches, location, Level::TopLevel);
}

void ScanJob::matchInMemory(std::span<const std::uint8_t> bytes, ContentMatcher& matcher,
                            const std::string& location) {
    // In the same slices as a read, so that the host is asked as often whether to go on.
    wholeContent_ = bytes;
    // The span set above is not a copy, so the source's memory must stay valid until the scan
    // ends. Empty content never enters the loop.
    for (std::size_t offset = 0; offset < bytes.size() && !finished();) {
        const std::size_t slice = std::min<std::size_t>(kReadChunk, bytes.size() - offset);
        matcher.feed(bytes.data() + offset, slice);
        offset += slice;
        if (!scanned(slice, location)) {
            break;
        }
    }
}

void ScanJob::readAndMatch(ContentSource& source, std::optional<std::uint64_t> declaredSize,
                           ContentMatcher& matcher, const std::string& location) {
    // One byte more than a known size, so that a single read finds the end.
    const auto chunk = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(kReadChunk, declaredSize.value_or(kReadChunk - 1) + 1));
    // With a declared size of 1000 the chunk is 1001 bytes, and a read that returns 1000 is both
    // the first and the last. If the content turns out longer than declared, the loop simply goes
    // on in steps of 1001.
    const std::span<std::uint8_t> buffer = reuse(buffers_.read, chunk);
    for (std::uint64_t offset = 0; !finished();) {
        std::uint32_t done = 0;
        if (source.readAt(offset, buffer.data(), chunk, &done) < 0) {
            abort(ORVEX_E_ACCESS, location);
            break;
        }
        matcher.feed(buffer.data(), done);
        // A short first read means the buffer holds everything. endsLikeZip can then use it
        // without reading again, as long as buffers_.read is not refilled.
        if (offset == 0 && done < chunk) {
            wholeContent_ = buffer.first(done);
        }
        offset += done;
        // scanned() comes first so that the last, short chunk is counted too.
        if (!scanned(done, location) || done < chunk) {
            break;
        }
    }
}

void ScanJob::lookInsideFirst(ContentSource& source, std::uint64_t size,
                              std::span<const std::uint8_t> prefix, const std::string& location,
                              int depth, std::vector<Match>& matches) {
    // An index rather than an iterator, because reported_ grows and may reallocate meanwhile. With
    // three entries before and signature 7 appended by the look inside, only the entries from
    // index 3 on are searched, and an outer match of 7 is dropped.
    const std::size_t before = reported_.size();
    lookInside(source, size, prefix, location, depth);
    // A member stored without compression also matches in the archive's own bytes; it is
    // reported once, where it really is.
    const auto foundInside = [&](const Match& match) {
        return std::find(reported_.begin() + static_cast<std::ptrdiff_t>(before), reported_.end(),
                         match.signature) != reported_.end();
    };
    matches.erase(std::remove_if(matches.begin(), matches.end(), foundInside), matches.end());
}

void ScanJob::report(const std::vector<Match>& matches, const std::string& location, Level level) {
    const bool topLevel = level == Level::TopLevel;
    for (const Match& match : matches) {
        const Signature& signature = data_->signatures[match.signature];
        // Noted before the outcome is examined, so that an error trigger found inside an archive
        // is not recorded again for the archive itself.
        reported_.push_back(match.signature);
        if (signature.outcome == Outcome::Error) {
            recordError(signature.errorCode, location);
            continue;
        }
        if (signature.outcome == Outcome::ControlledApplication && !settings_.applicationControl) {
            continue;
        }
        // Only the scanned content itself can be rewritten; a member inside an archive cannot.
        const bool writable = target_.stream != nullptr || target_.buffer != nullptr;
        // A multi-component threat is not offered for disinfection through a single item.
        const bool disinfectable = topLevel && writable && settings_.disinfectionAllowed &&
                                   signature.disinfect != DisinfectMethod::None &&
                                   !signature.multiComponent;
        // A member's item gets an empty target and so holds no reference to the host's stream.
        auto item = makeObject<ResultItem>(data_, match, location, disinfectable,
                                           topLevel ? target_ : DisinfectTarget{});
        // Stored before the host is told, so that a stop answered to the notification does not
        // lose the threat. The loop also goes on after a stop, turning the remaining matches into
        // items.
        items_.push_back(Ref<Object>::share(item.get()));
        if (signature.multiComponent && settings_.accumulateThreats) {
            accumulator_.add(signature, location);
        }
        if (host_.notify != nullptr) {
            hostAgrees(host_.notify->slots->OnVirusFound(host_.notify, host_.token,
                                                         &TAVREL_IID_SKORLRESULTS, item->abi()));
        }
    }
}

void ScanJob::lookInside(ContentSource& source, std::uint64_t size,
                         std::span<const std::uint8_t> prefix, const std::string& location,
                         int depth) {
    ArchiveKind kind = archiveKindOf(prefix);
    // A scanned object may be a zip with bytes in front (a self-extracting program).
    if (kind == ArchiveKind::None && depth == 0 && settings_.scanInsideZip &&
        endsLikeZip(source, size)) {
        kind = ArchiveKind::Zip;
    }
    // wantsNestedCopy makes the same choice for members and has to stay in step: a kind accepted
    // only here would find its copy already dropped.
    const bool enabled = (kind == ArchiveKind::Zip && settings_.scanInsideZip) ||
                         (kind == ArchiveKind::Gzip && settings_.scanInsideGzip);
    if (!enabled) {
        return;
    }
    // The scanned object has depth 0 and its members depth 1. An archive at depth 7 is still
    // opened, one at depth 8 aborts the scan, while a plain file at depth 8 has returned above.
    if (depth + 1 > kDeepestArchive) {
        abort(ORVEX_E_ZIP_BOMB, location);
        return;
    }
    if (kind == ArchiveKind::Zip) {
        unpackZip(source, size, location, depth + 1);
    } else {
        unpackGzip(source, size, location, depth + 1);
    }
}

void ScanJob::unpackZip(ContentSource& source, std::uint64_t size, const std::string& location,
                        int depth) {
    std::vector<ZipEntry> entries;
    const ORVEX_RESULT directory = readZipDirectory(source, size, &entries);
    if (directory < 0) {
        // A malformed directory spoils only this archive, so members of an enclosing one are still
        // scanned. Any other failure ends the whole scan.
        if (isArchiveFormatCode(directory)) {
            recordError(directory, location);
        } else {
            abort(ORVEX_E_ACCESS, location);
        }
        return;
    }
    // Where each member's local header and data lie: a member whose bytes overlap another's
    // unpacks data already unpacked, the way a zip bomb multiplies itself without nesting.
    std::map<std::uint64_t, std::uint64_t> claimed; // start -> end
    for (const ZipEntry& entry : entries) {
        if (finished()) {
            return;
        }
        if (entry.isFolder()) {
            continue;
        }
        const std::string member = memberLocation(location, entry.name);
        // Comes before the checks below, so the host also hears of members that cannot be
        // unpacked.
        if (!memberFound(member, depth)) {
            return;
        }
        if (entry.encrypted()) {
            recordError(ORVEX_E_ENCRYPTED, member);
            continue;
        }
        if (entry.method != kZipStored && entry.method != kZipDeflated) {
            recordError(ORVEX_E_COMPRESSED, member);
            continue;
        }
        std::uint64_t dataOffset = 0;
        const ORVEX_RESULT located = zipEntryDataOffset(source, size, entry, &dataOffset);
        if (located < 0) {
            if (isArchiveFormatCode(located)) {
                recordError(located, member);
                continue;
            }
            abort(ORVEX_E_ACCESS, member);
            return;
        }
        const std::uint64_t start = entry.localHeaderOffset;
        const std::uint64_t end = dataOffset + entry.compressedSize;
        // The claimed ranges never overlap each other, so comparing with the two neighbours is
        // enough. With 0-100 claimed, a member at 50-80 is refused because the range before it
        // ends at 100, past 50; one at 100-150 only touches it and passes.
        const auto next = claimed.lower_bound(start);
        const bool overlaps = (next != claimed.end() && next->first < end) ||
                              (next != claimed.begin() && std::prev(next)->second > start);
        if (overlaps) {
            // Only the overlapping member is skipped, and its range is not claimed; the scan goes
            // on with the next entry.
            recordError(ORVEX_E_ZIP_BOMB, member);
            continue;
        }
        claimed.emplace(start, end);
        scanMember(source, dataOffset, entry.compressedSize,
                   entry.method == kZipStored ? Packing::Stored : Packing::Deflated,
                   entry.uncompressedSize, entry.crc, member, depth);
    }
}

void ScanJob::unpackGzip(ContentSource& source, std::uint64_t size, const std::string& location,
                         int depth) {
    const std::string member = memberLocation(
        location, gzipStoredName(source, size).value_or(std::string(kUnnamedGzipContent)));
    if (!memberFound(member, depth)) {
        return;
    }
    // The expander gets the content from offset 0, header included; reading the name did not
    // consume anything. No size or checksum is passed on, so scanMember has nothing to compare
    // afterwards.
    scanMember(source, 0, size, Packing::Gzip, std::nullopt, std::nullopt, member, depth);
}

// Unpacks and matches one member completely before looking inside it. That order matters because
// buffers_.expand is shared by all depths: a nested archive may use it only after expand() has
// returned for the outer member.
void ScanJob::scanMember(ContentSource& source, std::uint64_t offset, std::uint64_t length,
                         Packing packing, std::optional<std::uint64_t> declaredSize,
                         std::optional<std::uint32_t> expectedCrc, const std::string& location,
                         int depth) {
    ContentMatcher matcher(data_->signatures, data_->index, declaredSize);
    MemberSink sink(*this, matcher, location);
    const ExpandResult unpacked =
        expand(source, offset, length, packing, sink, buffers_.expand, declaredSize);
    bool intact = unpacked.status == ExpandStatus::Done;
    switch (unpacked.status) {
    case ExpandStatus::Done:
        // Data that unpacked without complaint can still contradict the checksum or size its
        // archive states. It is then treated as corrupt and not opened as an archive, though its
        // matches stand.
        if ((expectedCrc && unpacked.crc != *expectedCrc) ||
            (declaredSize && unpacked.produced != *declaredSize)) {
            recordError(ORVEX_E_CORRUPT, location);
            intact = false;
        }
        break;
    case ExpandStatus::Corrupt:
        recordError(ORVEX_E_CORRUPT, location);
        break;
    case ExpandStatus::Bomb:
        abort(ORVEX_E_ZIP_BOMB, location);
        break;
    case ExpandStatus::ReadFailed:
        abort(ORVEX_E_ACCESS, location);
        break;
    // The sink refuses data only when the scan is finished, so the stop or abort has already been
    // noted.
    case ExpandStatus::Stopped:
        break;
    }
    std::vector<Match> matches = matcher.finish();
    const std::vector<std::uint8_t>* copy = sink.copy();
    if (intact && copy != nullptr && !finished()) {
        // Reads from the copy owned by the sink, which therefore has to live until the nested scan
        // returns. Each open level can hold its own copy of up to 64 MiB.
        MemorySource inner(*copy);
        lookInsideFirst(inner, copy->size(), matcher.prefix(), location, depth, matches);
    }
    report(matches, location, Level::Member);
}

// Ignores the depth on purpose of the limit check: an archive that is too deep still gets its
// copy, and lookInside then aborts on it.
bool ScanJob::wantsNestedCopy(std::span<const std::uint8_t> prefix) const {
    const ArchiveKind kind = archiveKindOf(prefix);
    return (kind == ArchiveKind::Zip && settings_.scanInsideZip) ||
           (kind == ArchiveKind::Gzip && settings_.scanInsideGzip);
}

// Asks the host before announcing the member, and a stop to the first call suppresses the second.
// False means the scan is over for whatever reason, also when there is no host.
bool ScanJob::memberFound(const std::string& location, int depth) {
    OrvexNotify* notify = host_.notify;
    if (notify == nullptr) {
        return !finished();
    }
    if (hostAgrees(notify->slots->OkToContinue(notify, host_.token, ORVEX_ACTIVITY_MEMBER,
                                               static_cast<std::uint32_t>(depth),
                                               location.c_str()))) {
        hostAgrees(notify->slots->OnFileFound(notify, host_.token, location.c_str()));
    }
    return !finished();
}

// Meant for the scanned object itself: wholeContent_ describes that object, so a call for a member
// would examine the wrong bytes.
bool ScanJob::endsLikeZip(ContentSource& source, std::uint64_t size) {
    if (wholeContent_) {
        return endsWithZipEndRecord(
            wholeContent_->last(std::min<std::size_t>(wholeContent_->size(), kZipTailSize)));
    }
    std::vector<std::uint8_t> tail(
        static_cast<std::size_t>(std::min<std::uint64_t>(size, kZipTailSize)));
    std::uint32_t done = 0;
    // The tail is never longer than size, so the offset cannot wrap below zero.
    if (source.readAt(size - tail.size(), tail.data(), static_cast<std::uint32_t>(tail.size()),
                      &done) < 0) {
        // A failed read here counts as not being a zip and records no error.
        return false;
    }
    return endsWithZipEndRecord(std::span(tail).first(done));
}

bool ScanJob::unpacked(std::uint64_t bytes, const std::string& location) {
    // Counts at every depth, so the bytes of an inner archive and those of its members both add
    // up. Exactly 1 GiB still passes.
    unpackedTotal_ += bytes;
    if (unpackedTotal_ > kLargestUnpackedTotal) {
        abort(ORVEX_E_ZIP_BOMB, location);
    }
    return !finished();
}

bool ScanJob::scanned(std::uint64_t bytes, const std::string& location) {
    bytesScanned_ += bytes;
    if (bytesScanned_ >= nextProgress_) {
        // Counted from the current position, not in fixed multiples: one step of 3 MiB leads to a
        // single question, and the next follows at 4 MiB.
        nextProgress_ = bytesScanned_ + kProgressInterval;
        if (host_.notify != nullptr) {
            hostAgrees(host_.notify->slots->OkToContinue(
                host_.notify, host_.token, ORVEX_ACTIVITY_READING,
                static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(bytesScanned_ / 1024, UINT32_MAX)),
                location.c_str()));
        }
    }
    return !finished();
}

// Only ORVEX_S_STOP ends the scan; other answers, error codes included, count as consent. A stop
// is final, since later answers do not clear it.
bool ScanJob::hostAgrees(ORVEX_RESULT answer) {
    if (answer == ORVEX_S_STOP) {
        stopped_ = true;
    }
    return !stopped_;
}

// Only the first error is kept for the result, but the host hears of each one and may answer with
// a stop. Recording alone does not end the scan.
void ScanJob::recordError(ORVEX_RESULT code, const std::string& location) {
    if (firstError_ == ORVEX_S_OK) {
        firstError_ = code;
    }
    if (host_.notify != nullptr) {
        auto error = makeObject<ErrorItem>(TAVREL_IID_SKORLERROR, ErrorData{code, location});
        hostAgrees(host_.notify->slots->OnErrorFound(host_.notify, host_.token,
                                                     &TAVREL_IID_SKORLERROR, error->abi()));
    }
}

// Ends the scan, not the process, by making finished() true. It returns normally, so the caller
// has to leave its own loop.
void ScanJob::abort(ORVEX_RESULT code, const std::string& location) {
    recordError(code, location);
    abortCode_ = code;
}

} // namespace orvex

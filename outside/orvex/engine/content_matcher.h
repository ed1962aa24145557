// Finding signatures in one piece of content that arrives in chunks of any size: the content of
// a stream, of a buffer or of an archive member as it is unpacked. Memory stays bounded by the
// longest signature, whatever the content's size.
//
// SignatureIndex is built once per loaded data set and shared by every scan: floating patterns
// are found through a 4-byte key of fixed bytes (a bit filter, then a table of candidates), so
// the cost per byte does not grow with the number of patterns. The filter is tried on eight
// positions at once where the processor has AVX2; a data set of up to four distinct keys (a small
// or demonstration set) has them compared directly, 32 positions at once, which costs less than
// the filter's lookups. Both work on the caller's bytes where they lie: only
// the few bytes a pattern may span between two chunks are kept. Hashes are computed only when the
// content's size is one that a hash signature names.
//
// Not for: unpacking archives or deciding what a match means (scan_job.h).
#pragma once

#include "outside/orvex/engine/signature.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

struct evp_md_ctx_st;

namespace orvex {

class SignatureIndex {
  public:
    SignatureIndex() = default;
    explicit SignatureIndex(const std::vector<Signature>& signatures);

  private:
    friend class ContentMatcher;

    static constexpr unsigned kFilterBits = 20;
    // Up to this many distinct keys are compared directly instead of through the filter.
    static constexpr std::size_t kDirectKeys = 4;

    std::vector<std::uint32_t> literals_;
    std::vector<std::uint32_t> startPatterns_;
    std::vector<std::uint32_t> endPatterns_;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> hashesBySize_;
    std::uint64_t largestHashedSize_ = 0;
    std::vector<std::uint64_t> keyFilter_;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> keyCandidates_;
    // The distinct keys when there are at most kDirectKeys of them; empty otherwise.
    std::vector<std::uint32_t> directKeys_;
    std::size_t longestKeyOffset_ = 0;
    std::size_t longestReach_ = kPatternKeyLength; // pattern bytes from its key on
    std::size_t prefixNeeded_ = kPatternKeyLength;
    std::size_t suffixNeeded_ = 0;
};

// Where a signature matched: the region a disinfection overwrites or cuts at.
struct Match {
    std::uint32_t signature = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

class ContentMatcher {
  public:
    // declaredSize: the size the content says it has, when known (it only decides whether
    // hashing is worth doing; the size that counts is the one fed).
    ContentMatcher(const std::vector<Signature>& signatures, const SignatureIndex& index,
                   std::optional<std::uint64_t> declaredSize);
    ~ContentMatcher();
    ContentMatcher(const ContentMatcher&) = delete;
    ContentMatcher& operator=(const ContentMatcher&) = delete;

    void feed(const std::uint8_t* data, std::size_t size);
    // Each matching signature once, in the order found. Call once, after the last feed.
    std::vector<Match> finish();

    std::uint64_t size() const { return total_; }
    // The first bytes of the content (at least 4 when it has them).
    std::span<const std::uint8_t> prefix() const { return prefix_; }

  private:
    // Bytes of the content seen through a pointer: `start` is the offset of bytes[0].
    struct Stretch {
        const std::uint8_t* bytes;
        std::uint64_t start;
        std::uint64_t end;
    };
    void scanKeys(const std::uint8_t* data, std::size_t size);
    void keepCarry(const std::uint8_t* data, std::size_t size);
    void examineKeys(const Stretch& stretch, std::uint64_t from, std::uint64_t to);
    std::uint64_t examineKeysWide(const Stretch& stretch, std::uint64_t from, std::uint64_t to);
    std::uint64_t examineKeysDirect(const Stretch& stretch, std::uint64_t from, std::uint64_t to);
    void checkCandidates(std::uint32_t key, std::uint64_t position, const Stretch& stretch);
    void found(std::uint32_t signature, std::uint64_t offset, std::uint64_t length);
    void finishLiterals();
    void finishAnchoredPatterns();
    void finishHashes();

    struct HashContextDeleter {
        void operator()(evp_md_ctx_st* context) const;
    };

    const std::vector<Signature>& signatures_;
    const SignatureIndex& index_;
    // The content's last bytes that keys not yet examined, or the patterns they may start, still
    // need; everything else is matched where the caller's bytes lie, without a copy.
    std::vector<std::uint8_t> carry_;
    std::uint64_t carryStart_ = 0;
    // The carry joined with the start of the next chunk, for the keys near the seam.
    std::vector<std::uint8_t> seam_;
    std::uint64_t nextKey_ = 0;
    std::uint64_t total_ = 0;
    std::vector<std::uint8_t> prefix_;
    std::vector<std::uint8_t> suffix_;
    std::unique_ptr<evp_md_ctx_st, HashContextDeleter> hash_;
    std::vector<Match> matches_;
};

} // namespace orvex

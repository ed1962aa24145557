/*
 * Searches content that arrives in chunks for literals at its start, byte patterns and SHA-256
 * digests, without holding the whole of it. The index sorts the signatures by how they are
 * searched and works out how many bytes each search must keep; one matcher then goes through one
 * content. Chunks go to feed in content order, which keeps the prefix and suffix, updates the hash
 * and looks for the four-byte keys of unanchored patterns. finish comes once after the last chunk,
 * examines the keys still waiting and settles whatever depends on the total size.
 */
#include "outside/orvex/engine/content_matcher.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <immintrin.h>
#include <openssl/evp.h>

namespace orvex {

namespace {

// Reads four bytes at any alignment. On x86-64 the first byte ends up lowest, which
// examineKeysDirect relies on when it takes a key apart again.
std::uint32_t loadKey(const std::uint8_t* at) {
    std::uint32_t key;
    std::memcpy(&key, at, sizeof key);
    return key;
}

constexpr std::uint32_t kFilterMultiplier = 0x9e3779b1u;

// Keeps the top Bits bits of the product. The index, the scalar loop and the vector loop must all
// compute the same slot, or a key that was indexed would be turned away.
template <unsigned Bits> std::uint32_t filterSlot(std::uint32_t key) {
    return (key * kFilterMultiplier) >> (32 - Bits);
}

// Decided once: the build targets every x86-64, the vector loop needs AVX2. The engine may be
// loaded before the processor's features were read, hence the explicit initialisation.
bool detectWideFilter() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}
const bool wideFilterAvailable = detectWideFilter();

bool isTailWhitespace(std::uint8_t byte) {
    return byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n' || byte == 0x1a;
}

} // namespace

// Signatures are recorded by their position in the vector, so a matcher must be given the same
// signatures in the same order as its index.
SignatureIndex::SignatureIndex(const std::vector<Signature>& signatures) {
    for (std::uint32_t i = 0; i < signatures.size(); ++i) {
        const Signature& signature = signatures[i];
        switch (signature.kind) {
        case MatchKind::Literal:
            literals_.push_back(i);
            // maxSize counts too, so that content within the limit is kept whole and its tail can
            // be checked: a literal of 10 bytes with maxSize 16 keeps 16 bytes.
            prefixNeeded_ =
                std::max<std::size_t>({prefixNeeded_, signature.literal.size(), signature.maxSize});
            break;
        case MatchKind::Sha256:
            hashesBySize_[signature.size].push_back(i);
            largestHashedSize_ = std::max(largestHashedSize_, signature.size);
            break;
        case MatchKind::Pattern: {
            const Pattern& pattern = signature.pattern;
            // A pattern anchored at both ends lands here as well; finishAnchoredPatterns then
            // compares its size with the total.
            if (pattern.anchoredStart) {
                startPatterns_.push_back(i);
                prefixNeeded_ = std::max(prefixNeeded_, pattern.size());
            } else if (pattern.anchoredEnd) {
                endPatterns_.push_back(i);
                suffixNeeded_ = std::max(suffixNeeded_, pattern.size());
            } else {
                if (keyFilter_.empty()) {
                    keyFilter_.assign((std::size_t{1} << kFilterBits) / 64, 0);
                }
                const std::uint32_t key = loadKey(pattern.bytes.data() + pattern.keyOffset);
                const std::uint32_t slot = filterSlot<kFilterBits>(key);
                // One bit per slot, for example slot 70 is bit 6 of word 1. Different keys may
                // share a bit, so a set bit only means that the key is worth looking up.
                keyFilter_[slot / 64] |= std::uint64_t{1} << (slot % 64);
                keyCandidates_[key].push_back(i);
                // The most bytes a pattern has before its key and, below, the most from its key to
                // its end. A 12-byte pattern with its key at 5 gives 5 and 7. The two maxima may
                // come from different patterns.
                longestKeyOffset_ = std::max(longestKeyOffset_, pattern.keyOffset);
                longestReach_ = std::max(longestReach_, pattern.size() - pattern.keyOffset);
            }
            break;
        }
        }
    }
    // With few distinct keys, comparing them directly replaces the filter in the vector loop.
    // Otherwise directKeys_ stays empty, which is how examineKeys chooses examineKeysWide.
    if (keyCandidates_.size() <= kDirectKeys) {
        for (const auto& [key, candidates] : keyCandidates_) {
            directKeys_.push_back(key);
        }
    }
}

void ContentMatcher::HashContextDeleter::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

ContentMatcher::ContentMatcher(const std::vector<Signature>& signatures,
                               const SignatureIndex& index,
                               std::optional<std::uint64_t> declaredSize)
    : signatures_(signatures), index_(index) {
    // Hashing is spent only where a digest could match: when the declared size has hash signatures
    // or, with no size declared, when there are any at all. If OpenSSL fails to set up, hash_
    // stays null and the digests are skipped.
    const bool worthHashing =
        declaredSize ? index.hashesBySize_.contains(*declaredSize) : !index.hashesBySize_.empty();
    if (worthHashing) {
        hash_.reset(EVP_MD_CTX_new());
        if (hash_ && EVP_DigestInit_ex(hash_.get(), EVP_sha256(), nullptr) != 1) {
            hash_.reset();
        }
    }
}

ContentMatcher::~ContentMatcher() = default;

void ContentMatcher::feed(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return;
    }
    if (prefix_.size() < index_.prefixNeeded_) {
        const std::size_t take = std::min(size, index_.prefixNeeded_ - prefix_.size());
        prefix_.insert(prefix_.end(), data, data + take);
    }
    if (index_.suffixNeeded_ > 0) {
        // The suffix holds the last suffixNeeded_ bytes seen, or everything while there are fewer.
        // With 8 needed and 8 held, a chunk of 3 makes 11 and the oldest 3 are dropped.
        if (size >= index_.suffixNeeded_) {
            suffix_.assign(data + size - index_.suffixNeeded_, data + size);
        } else {
            suffix_.insert(suffix_.end(), data, data + size);
            if (suffix_.size() > index_.suffixNeeded_) {
                suffix_.erase(suffix_.begin(),
                              suffix_.begin() + static_cast<std::ptrdiff_t>(suffix_.size() -
                                                                            index_.suffixNeeded_));
            }
        }
    }
    if (hash_) {
        // Content larger than the largest hashed size can no longer match a digest, so the rest of
        // it is not hashed.
        if (total_ + size > index_.largestHashedSize_ ||
            EVP_DigestUpdate(hash_.get(), data, size) != 1) {
            hash_.reset();
        }
    }
    if (!index_.keyCandidates_.empty()) {
        scanKeys(data, size);
    }
    // Advanced last: until here total_ is the content offset of this chunk's first byte, which the
    // hash limit, scanKeys and keepCarry count from.
    total_ += size;
}

// Examines the keys from nextKey_ up to the last one with longestReach_ bytes behind it. Those
// whose patterns may begin in an earlier chunk are read from a joined copy, the others straight
// from the chunk.
void ContentMatcher::scanKeys(const std::uint8_t* data, std::size_t size) {
    const std::uint64_t dataStart = total_;
    const std::uint64_t dataEnd = total_ + size;
    // Until the end, a key is examined only once every pattern it may start has all its bytes.
    const std::size_t reach = index_.longestReach_;
    // Below this size the subtraction would wrap; the bytes are only carried. With reach 7 and
    // dataEnd 100, last is 94, as the key at 93 needs bytes 93 to 99.
    if (dataEnd >= reach) {
        const std::uint64_t last = dataEnd - reach + 1;
        // From here on, every pattern a key may start begins inside this chunk.
        const std::uint64_t direct = dataStart + index_.longestKeyOffset_;
        const std::uint64_t seamEnd = std::min(last, direct);
        if (nextKey_ < seamEnd) {
            // Enough of the chunk for the longest pattern of the last seam key. With key offset 5,
            // reach 7 and a chunk starting at 100, the key at 104 needs bytes up to 110, and 12
            // bytes reach 111.
            const std::size_t joined =
                std::min<std::size_t>(size, index_.longestKeyOffset_ + reach);
            seam_.assign(carry_.begin(), carry_.end());
            seam_.insert(seam_.end(), data, data + joined);
            examineKeys({seam_.data(), carryStart_, dataStart + joined}, nextKey_, seamEnd);
        }
        if (direct < last) {
            examineKeys({data, dataStart, dataEnd}, std::max(nextKey_, direct), last);
        }
        nextKey_ = std::max(nextKey_, last);
    }
    keepCarry(data, size);
}

// Leaves carry_ holding the content from carryStart_ to the end of this chunk without a gap; the
// next seam and finish depend on that. It never holds more than longestKeyOffset_ + longestReach_
// - 1 bytes: with offset 5, reach 7 and 100 bytes seen, nextKey_ is 94 and bytes 89 to 99 stay.
void ContentMatcher::keepCarry(const std::uint8_t* data, std::size_t size) {
    const std::uint64_t dataStart = total_;
    // Keep what a pattern whose key comes later may still start in.
    const std::uint64_t keepFrom = std::max(
        carryStart_, nextKey_ > index_.longestKeyOffset_ ? nextKey_ - index_.longestKeyOffset_ : 0);
    if (keepFrom >= dataStart) {
        carry_.assign(data + (keepFrom - dataStart), data + size);
    } else {
        carry_.erase(carry_.begin(),
                     carry_.begin() + static_cast<std::ptrdiff_t>(keepFrom - carryStart_));
        carry_.insert(carry_.end(), data, data + size);
    }
    carryStart_ = keepFrom;
}

// Examines the key positions from `from` up to but not including `to`. The caller makes sure that
// from is not past to, since the block loops subtract them unsigned, and that the last key's four
// bytes lie inside the stretch.
void ContentMatcher::examineKeys(const Stretch& stretch, std::uint64_t from, std::uint64_t to) {
    std::uint64_t at = from;
    // Both block loops use AVX2 instructions and may run only behind this test. The scalar loop
    // below finishes what they leave, or does all the work without them.
    if (wideFilterAvailable) {
        at = index_.directKeys_.empty() ? examineKeysWide(stretch, from, to)
                                        : examineKeysDirect(stretch, from, to);
    }
    const std::uint64_t* filter = index_.keyFilter_.data();
    const std::uint8_t* const bytes = stretch.bytes;
    const std::uint64_t start = stretch.start;
    for (; at < to; ++at) {
        const std::uint32_t key = loadKey(bytes + (at - start));
        const std::uint32_t slot = filterSlot<SignatureIndex::kFilterBits>(key);
        if ((filter[slot / 64] >> (slot % 64)) & 1) {
            checkCandidates(key, at, stretch);
        }
    }
}

// Eight positions at a time: their keys hashed in one vector and their filter bits gathered, so
// the loop costs about a processor cycle per byte; almost every block of eight is turned away
// whole. Answers where the block loop stopped (it leaves the last few positions to the caller).
__attribute__((target("avx2"))) std::uint64_t
ContentMatcher::examineKeysWide(const Stretch& stretch, std::uint64_t from, std::uint64_t to) {
    constexpr std::uint64_t kBlock = 8;
    constexpr std::uint64_t kBlockBytes = 16; // what one load takes; the keys need 11 of them
    // Dword i of each 128-bit lane takes bytes i .. i + 3 of the block (lane 1: keys 4 to 7).
    const __m256i keyBytes = _mm256_setr_epi8(0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6, //
                                              4, 5, 6, 7, 5, 6, 7, 8, 6, 7, 8, 9, 7, 8, 9, 10);
    const __m256i multiplier = _mm256_set1_epi32(static_cast<int>(kFilterMultiplier));
    const __m256i lowFiveBits = _mm256_set1_epi32(31);
    const auto* filterWords = reinterpret_cast<const int*>(index_.keyFilter_.data());
    const std::uint8_t* const bytes = stretch.bytes;
    std::uint64_t at = from;
    // The second condition keeps the 16-byte load inside the stretch, even where the keys
    // themselves would still fit.
    for (; to - at >= kBlock && stretch.end - at >= kBlockBytes; at += kBlock) {
        const std::uint8_t* block = bytes + (at - stretch.start);
        // The shuffle picks bytes only within its own 128-bit lane, so both lanes need a copy of
        // the block.
        const __m256i loaded =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)));
        const __m256i keys = _mm256_shuffle_epi8(loaded, keyBytes);
        const __m256i slots = _mm256_srli_epi32(_mm256_mullo_epi32(keys, multiplier),
                                                32 - SignatureIndex::kFilterBits);
        // The filter's 64-bit words read as 32-bit words: bit slot % 32 of word slot / 32.
        const __m256i words = _mm256_i32gather_epi32(filterWords, _mm256_srli_epi32(slots, 5), 4);
        // Slot 100 is bit 4 of 32-bit word 3, which in little-endian memory is bit 36 of 64-bit
        // word 1, the bit the index set.
        const __m256i bits = _mm256_srlv_epi32(words, _mm256_and_si256(slots, lowFiveBits));
        auto hits = static_cast<std::uint32_t>(
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(bits, 31))));
        // Clearing the lowest set bit each time visits the hits in ascending position: hits
        // 0b100100 gives i = 2, then 5.
        for (; hits != 0; hits &= hits - 1) {
            const auto i = static_cast<std::uint32_t>(std::countr_zero(hits));
            checkCandidates(loadKey(block + i), at + i, stretch);
        }
    }
    return at;
}

// Thirty-two positions at a time: the bytes at the four offsets of a key loaded once, and each
// key's bytes compared with them, so a block where no key starts costs a few instructions per
// key. Answers where the block loop stopped (it leaves the last few positions to the caller).
__attribute__((target("avx2"))) std::uint64_t
ContentMatcher::examineKeysDirect(const Stretch& stretch, std::uint64_t from, std::uint64_t to) {
    static_assert(kPatternKeyLength == 4);
    constexpr std::uint64_t kBlock = 32;
    // The load for the key's last byte starts 3 bytes into the block, so a block touches 35 bytes.
    constexpr std::uint64_t kBlockBytes = kBlock + kPatternKeyLength - 1;
    constexpr std::size_t kMostKeys = SignatureIndex::kDirectKeys;
    const std::size_t keys = std::min(index_.directKeys_.size(), kMostKeys);
    __m256i keyBytes[kMostKeys][kPatternKeyLength]; // NOLINT(*-avoid-c-arrays): vectors in arrays
    for (std::size_t k = 0; k < keys; ++k) {
        for (std::size_t b = 0; b < kPatternKeyLength; ++b) {
            keyBytes[k][b] = _mm256_set1_epi8(static_cast<char>(index_.directKeys_[k] >> (8 * b)));
        }
    }
    const std::uint8_t* const bytes = stretch.bytes;
    std::uint64_t at = from;
    for (; to - at >= kBlock && stretch.end - at >= kBlockBytes; at += kBlock) {
        const std::uint8_t* block = bytes + (at - stretch.start);
        __m256i loaded[kPatternKeyLength]; // NOLINT(*-avoid-c-arrays): vectors in arrays
        for (std::size_t b = 0; b < kPatternKeyLength; ++b) {
            loaded[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + b));
        }
        std::uint32_t hits = 0;
        for (std::size_t k = 0; k < keys; ++k) {
            const __m256i low = _mm256_and_si256(_mm256_cmpeq_epi8(loaded[0], keyBytes[k][0]),
                                                 _mm256_cmpeq_epi8(loaded[1], keyBytes[k][1]));
            const __m256i high = _mm256_and_si256(_mm256_cmpeq_epi8(loaded[2], keyBytes[k][2]),
                                                  _mm256_cmpeq_epi8(loaded[3], keyBytes[k][3]));
            // Hits of all keys are merged, so which key matched is lost here; it is read again
            // from the content below.
            hits |= static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(low, high)));
        }
        for (; hits != 0; hits &= hits - 1) {
            const auto i = static_cast<std::uint32_t>(std::countr_zero(hits));
            checkCandidates(loadKey(block + i), at + i, stretch);
        }
    }
    return at;
}

// Confirms a possible key through the exact map, which also weeds out filter collisions, then
// compares each pattern that has this key.
void ContentMatcher::checkCandidates(std::uint32_t key, std::uint64_t position,
                                     const Stretch& stretch) {
    const auto candidates = index_.keyCandidates_.find(key);
    if (candidates == index_.keyCandidates_.end()) {
        return;
    }
    for (std::uint32_t signature : candidates->second) {
        const Pattern& pattern = signatures_[signature].pattern;
        if (position < pattern.keyOffset) {
            continue;
        }
        const std::uint64_t start = position - pattern.keyOffset;
        // matchesAt gets a bare pointer, so the whole pattern must lie in the stretch first. A key
        // at 93 with offset 5 and size 12 covers bytes 88 to 99 and needs an end of at least 100.
        if (start < stretch.start || start + pattern.size() > stretch.end) {
            continue;
        }
        if (pattern.matchesAt(stretch.bytes + (start - stretch.start))) {
            found(signature, start, pattern.size());
        }
    }
}

// Keeps one match per signature, the first reported. Keys are examined in ascending order, so for
// an unanchored pattern that is its earliest occurrence.
void ContentMatcher::found(std::uint32_t signature, std::uint64_t offset, std::uint64_t length) {
    for (const Match& match : matches_) {
        if (match.signature == signature) {
            return;
        }
    }
    matches_.push_back({signature, offset, length});
}

std::vector<Match> ContentMatcher::finish() {
    // Short patterns near the end may still be unexamined, because every key waited for the
    // longest reach. With fewer than four bytes there is no key, and the subtraction would wrap.
    if (!index_.keyCandidates_.empty() && total_ >= kPatternKeyLength) {
        // At the end, keys whose patterns run past it are examined too (they cannot match).
        examineKeys({carry_.data(), carryStart_, total_}, nextKey_, total_ - kPatternKeyLength + 1);
    }
    finishLiterals();
    finishAnchoredPatterns();
    finishHashes();
    return std::move(matches_);
}

void ContentMatcher::finishLiterals() {
    for (std::uint32_t index : index_.literals_) {
        const Signature& signature = signatures_[index];
        const std::size_t length = signature.literal.size();
        if (total_ < length || prefix_.size() < length ||
            std::memcmp(prefix_.data(), signature.literal.data(), length) != 0) {
            continue;
        }
        // A maxSize of 0 means no limit. Past this check, content with a limit is entirely in
        // prefix_, so the tail check below sees all of it: for a 10-byte literal in 14 bytes of
        // content, bytes 10 to 13.
        if (signature.maxSize != 0 && total_ > signature.maxSize) {
            continue;
        }
        if (signature.whitespaceTail &&
            !std::all_of(prefix_.begin() + static_cast<std::ptrdiff_t>(length), prefix_.end(),
                         isTailWhitespace)) {
            continue;
        }
        found(index, 0, length);
    }
}

void ContentMatcher::finishAnchoredPatterns() {
    for (std::uint32_t index : index_.startPatterns_) {
        const Pattern& pattern = signatures_[index].pattern;
        if (prefix_.size() < pattern.size() || !pattern.matchesAt(prefix_.data())) {
            continue;
        }
        if (pattern.anchoredEnd && total_ != pattern.size()) {
            continue;
        }
        found(index, 0, pattern.size());
    }
    for (std::uint32_t index : index_.endPatterns_) {
        const Pattern& pattern = signatures_[index].pattern;
        // A suffix shorter than the pattern means the content itself is shorter. The suffix is
        // kept for the longest end pattern, so a shorter one is compared with its last bytes only.
        if (suffix_.size() < pattern.size() ||
            !pattern.matchesAt(suffix_.data() + suffix_.size() - pattern.size())) {
            continue;
        }
        found(index, total_ - pattern.size(), pattern.size());
    }
}

void ContentMatcher::finishHashes() {
    if (!hash_) {
        return;
    }
    // Looked up by the size actually fed, not the declared one, and before the digest is
    // finalised, so content of another size costs no more work.
    const auto sameSize = index_.hashesBySize_.find(total_);
    if (sameSize == index_.hashesBySize_.end()) {
        return;
    }
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestLength = 0;
    if (EVP_DigestFinal_ex(hash_.get(), digest.data(), &digestLength) != 1 || digestLength != 32) {
        return;
    }
    for (std::uint32_t index : sameSize->second) {
        if (std::equal(signatures_[index].digest.begin(), signatures_[index].digest.end(),
                       digest.begin())) {
            found(index, 0, total_);
        }
    }
}

} // namespace orvex

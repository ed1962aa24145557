#include "outside/orvex/engine/content_matcher.h"

#include <algorithm>
#include <cstring>
#include <openssl/evp.h>

namespace orvex {

namespace {

std::uint32_t loadKey(const std::uint8_t* at) {
    std::uint32_t key;
    std::memcpy(&key, at, sizeof key);
    return key;
}

template <unsigned Bits> std::uint32_t filterSlot(std::uint32_t key) {
    return (key * 0x9e3779b1u) >> (32 - Bits);
}

bool isTailWhitespace(std::uint8_t byte) {
    return byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n' || byte == 0x1a;
}

} // namespace

SignatureIndex::SignatureIndex(const std::vector<Signature>& signatures) {
    for (std::uint32_t i = 0; i < signatures.size(); ++i) {
        const Signature& signature = signatures[i];
        switch (signature.kind) {
        case MatchKind::Literal:
            literals_.push_back(i);
            prefixNeeded_ =
                std::max<std::size_t>({prefixNeeded_, signature.literal.size(), signature.maxSize});
            break;
        case MatchKind::Sha256:
            hashesBySize_[signature.size].push_back(i);
            largestHashedSize_ = std::max(largestHashedSize_, signature.size);
            break;
        case MatchKind::Pattern: {
            const Pattern& pattern = signature.pattern;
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
                keyFilter_[slot / 64] |= std::uint64_t{1} << (slot % 64);
                keyCandidates_[key].push_back(i);
                longestKeyOffset_ = std::max(longestKeyOffset_, pattern.keyOffset);
                longestReach_ = std::max(longestReach_, pattern.size() - pattern.keyOffset);
            }
            break;
        }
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
        if (total_ + size > index_.largestHashedSize_ ||
            EVP_DigestUpdate(hash_.get(), data, size) != 1) {
            hash_.reset();
        }
    }
    total_ += size;
    if (!index_.keyCandidates_.empty()) {
        window_.insert(window_.end(), data, data + size);
        scanKeys(false);
        // Keep what a pattern whose key comes later may still start in.
        const std::uint64_t keepFrom =
            nextKey_ > index_.longestKeyOffset_ ? nextKey_ - index_.longestKeyOffset_ : 0;
        if (keepFrom > windowStart_) {
            window_.erase(window_.begin(),
                          window_.begin() + static_cast<std::ptrdiff_t>(keepFrom - windowStart_));
            windowStart_ = keepFrom;
        }
    }
}

void ContentMatcher::scanKeys(bool final) {
    const std::uint64_t windowEnd = windowStart_ + window_.size();
    // Until the end, a key is examined only once every pattern it may start has all its bytes.
    const std::size_t reach = final ? kPatternKeyLength : index_.longestReach_;
    if (windowEnd < reach) {
        return;
    }
    const std::uint64_t last = windowEnd - reach + 1;
    const std::uint8_t* window = window_.data();
    const std::uint64_t* filter = index_.keyFilter_.data();
    for (std::uint64_t at = nextKey_ - windowStart_, end = last - windowStart_; at < end; ++at) {
        const std::uint32_t key = loadKey(window + at);
        const std::uint32_t slot = filterSlot<SignatureIndex::kFilterBits>(key);
        if ((filter[slot / 64] >> (slot % 64)) & 1) {
            checkCandidates(key, windowStart_ + at, windowEnd);
        }
    }
    nextKey_ = std::max(nextKey_, last);
}

void ContentMatcher::checkCandidates(std::uint32_t key, std::uint64_t position,
                                     std::uint64_t windowEnd) {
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
        if (start < windowStart_ || start + pattern.size() > windowEnd) {
            continue;
        }
        if (pattern.matchesAt(window_.data() + (start - windowStart_))) {
            found(signature, start, pattern.size());
        }
    }
}

void ContentMatcher::found(std::uint32_t signature, std::uint64_t offset, std::uint64_t length) {
    for (const Match& match : matches_) {
        if (match.signature == signature) {
            return;
        }
    }
    matches_.push_back({signature, offset, length});
}

std::vector<Match> ContentMatcher::finish() {
    if (!index_.keyCandidates_.empty()) {
        scanKeys(true);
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

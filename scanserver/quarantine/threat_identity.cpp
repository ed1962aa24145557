/*
 * Turns a threat dictionary into two names: a 64-bit hash used as its identifier, and a text key
 * that states exactly what the hash was made from. Both start from the threat's name and, for a
 * single-component threat, add the place of its first component. The hash reads the text as UTF-8
 * and feeds it on as UTF-16 units, so changing the decoding, the separator or the seed changes
 * identifiers already stored.
 */
#include "scanserver/quarantine/threat_identity.h"

#include "outside/scankit/threat_keys.h"
#include "scanserver/quarantine/dictionary_access.h"

namespace tavrel::quarantine {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes one code point at position; advances past it. Malformed input yields U+FFFD for one
// byte, so that every text hashes to something and nothing is skipped silently.
char32_t nextCodePoint(std::string_view text, std::size_t& position) {
    // The cast to unsigned keeps bytes from 0x80 up from turning negative in the comparisons and
    // shifts below.
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(position);
    std::size_t length = 0;
    char32_t codePoint = 0;
    if (lead < 0x80) {
        ++position;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
    } else {
        ++position;
        return kReplacementCharacter;
    }
    // A sequence cut off by the end of the text costs one byte per step: a final E2 82 yields
    // U+FFFD twice.
    if (position + length > text.size()) {
        ++position;
        return kReplacementCharacter;
    }
    for (std::size_t index = 1; index < length; ++index) {
        const unsigned char continuation = byte(position + index);
        if ((continuation & 0xC0) != 0x80) {
            ++position;
            return kReplacementCharacter;
        }
        codePoint = (codePoint << 6) | (continuation & 0x3F);
    }
    const bool overlong =
        (length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000);
    const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
    // The lead byte alone does not rule these out: F4 90 80 80 decodes to 0x110000, one past the
    // last code point.
    if (overlong || surrogate || codePoint > 0x10FFFF) {
        ++position;
        return kReplacementCharacter;
    }
    position += length;
    return codePoint;
}

std::string describe(const std::string* text) {
    return text != nullptr ? *text : "(null)";
}

} // namespace

std::uint64_t hashForString(std::string_view text) {
    std::uint64_t hash = kThreatHashSeed;
    // Unsigned arithmetic wraps modulo 2^64. Different texts can meet: "Aa" adds 65 * 31 + 97 =
    // 2112 and "BB" adds 66 * 31 + 66 = 2112.
    const auto add = [&hash](std::uint32_t unit) { hash = hash * 31 + unit; };
    std::size_t position = 0;
    while (position < text.size()) {
        const char32_t codePoint = nextCodePoint(text, position);
        if (codePoint >= 0x10000) {
            // Splits the code point into a surrogate pair. For U+1F600 the offset is 0xF600,
            // giving 0xD83D and 0xDE00.
            const std::uint32_t offset = codePoint - 0x10000;
            add(0xD800 + (offset >> 10));
            add(0xDC00 + (offset & 0x3FF));
        } else {
            add(codePoint);
        }
    }
    return hash;
}

std::uint64_t identifierForThreatWithName(const std::string* name, const std::string* location) {
    return hashForString(describe(name) + "///" + describe(location));
}

std::uint64_t identifierForMultiComponentThreatWithName(const std::string* name) {
    // A missing name hashes as empty text here, not as "(null)"; threatIdentityKey makes the same
    // choice, and the two must agree.
    return hashForString(name != nullptr ? *name : std::string());
}

// A missing or non-boolean flag makes the threat a multi-component one, named without its
// location.
bool isSingleComponentThreat(const pl::Dictionary& threat) {
    const auto found = threat.find(scankit::QDMThreatIsSingleComponent);
    return found != threat.end() && found->second.boolOr(false);
}

// Returns null when the component list is missing, not an array or empty, or when its first entry
// is not a dictionary.
const std::string* firstComponentString(const pl::Dictionary& threat, std::string_view key) {
    const pl::Value* components = nullptr;
    if (const auto found = threat.find(scankit::QDMThreatComponents); found != threat.end()) {
        components = &found->second;
    }
    const pl::Array* list = components != nullptr ? components->ifArray() : nullptr;
    if (list == nullptr || list->empty()) {
        return nullptr;
    }
    const pl::Dictionary* first = list->front().ifDictionary();
    return first != nullptr ? stringFor(*first, key) : nullptr;
}

std::uint64_t identifierForThreatInfo(const pl::Dictionary& threat) {
    const std::string* name = stringFor(threat, scankit::QDMThreatName);
    if (isSingleComponentThreat(threat)) {
        return identifierForThreatWithName(
            name, firstComponentString(threat, scankit::QDMThreatComponentLocationInformation));
    }
    return identifierForMultiComponentThreatWithName(name);
}

std::string singleComponentIdentityKey(const std::string* name, const std::string* location) {
    // The prefix keeps the two kinds apart: a multi-component threat named "X////a" would
    // otherwise share its key with the single-component threat X at /a.
    return "single:" + describe(name) + "///" + describe(location);
}

std::string threatIdentityKey(const pl::Dictionary& threat) {
    const std::string* name = stringFor(threat, scankit::QDMThreatName);
    if (!isSingleComponentThreat(threat)) {
        return "multi:" + (name != nullptr ? *name : std::string());
    }
    const std::string* location =
        firstComponentString(threat, scankit::QDMThreatComponentLocationInformation);
    // A component that a rescan found gone has no present location. Falling back to the earlier
    // one gives the same key as before, so the listed entry is still found by it.
    if (location == nullptr) {
        location = firstComponentString(threat, scankit::QDMThreatComponentOriginalLocation);
    }
    return singleComponentIdentityKey(name, location);
}

} // namespace tavrel::quarantine

// One signature of the engine's data files and the parser of its line (the format is described
// in outside/orvex/README.md). A signature says what content it matches (a literal at the start
// of the content, the SHA-256 of the whole content with its size, or a hex pattern with
// wildcards and anchors) and what a match means (a threat, a scan error with a chosen result
// code, or a controlled application).
//
// Not for: finding signatures in content (content_matcher.h) or reading files (data_loader.h).
#pragma once

#include "outside/orvex/orvex_abi.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

enum class Outcome : std::uint8_t { Threat, Error, ControlledApplication };
enum class MatchKind : std::uint8_t { Literal, Sha256, Pattern };
enum class DisinfectMethod : std::uint8_t { None, Zero, Truncate };

// Limits that keep the matcher's buffers small.
inline constexpr std::size_t kLongestLiteral = 4096;
inline constexpr std::size_t kLongestPattern = 256;
// Unanchored patterns are found through a run of this many fixed bytes.
inline constexpr std::size_t kPatternKeyLength = 4;

struct Pattern {
    std::vector<std::uint8_t> bytes; // wildcard positions hold 0
    std::vector<std::uint8_t> mask;  // 0xff fixed byte, 0x00 wildcard
    bool anchoredStart = false;
    bool anchoredEnd = false;
    std::size_t keyOffset = 0; // where the fixed key run starts (unanchored patterns)

    std::size_t size() const { return bytes.size(); }
    // at points to size() readable bytes.
    bool matchesAt(const std::uint8_t* at) const {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if ((at[i] & mask[i]) != bytes[i]) {
                return false;
            }
        }
        return true;
    }
};

struct Signature {
    Outcome outcome = Outcome::Threat;
    std::string name;
    std::uint32_t virusType = ORVEX_VIRUS_TYPE_VIRUS;

    MatchKind kind = MatchKind::Pattern;
    std::vector<std::uint8_t> literal;
    std::uint64_t maxSize = 0;   // literal: the content may not be larger (0: no limit)
    bool whitespaceTail = false; // literal: what follows it may only be white space
    std::uint64_t size = 0;      // sha256: the content's size
    std::array<std::uint8_t, 32> digest{};
    Pattern pattern;

    DisinfectMethod disinfect = DisinfectMethod::None;
    bool multiComponent = false;
    bool fullScanRequired = false;
    bool rebootRequired = false;
    std::uint32_t subtype = 0;  // controlled applications
    std::string longName;       // controlled applications
    ORVEX_RESULT errorCode = 0; // error triggers
};

// Parses "kind|name|match|attributes"; nullopt (with a reason in error) when malformed.
std::optional<Signature> parseSignature(std::string_view line, std::string* error);

// "2024-05-17" into its parts; nullopt unless it is a real date from 1970 on.
struct CalendarDate {
    int year = 0;
    int month = 0;
    int day = 0;
};
std::optional<CalendarDate> parseDate(std::string_view text);
// Days from 1970-01-01 to date.
std::int64_t daysSinceEpoch(const CalendarDate& date);

// Lower- or upper-case hexadecimal text into bytes; nullopt for odd lengths or other characters.
std::optional<std::vector<std::uint8_t>> parseHex(std::string_view text);

} // namespace orvex

/*
 * Turns one '|'-separated line into a Signature, refusing it at the first rule it breaks.
 * parseSignature splits the fields and sets the outcome, parseMatch fills in the content test, and
 * applyAttribute then takes the attributes one at a time. That order matters, because the
 * attributes accepted depend on the outcome and match kind already stored. Refusals go through
 * fail, which passes a short reason to the caller. Date parsing and day counting stand apart and
 * share only the splitting and number helpers.
 */
#include "outside/orvex/engine/signature.h"

#include "platform/text/hex_digit.h"

#include <algorithm>
#include <charconv>

namespace orvex {

namespace {

constexpr std::size_t kLongestName = 255;
constexpr std::size_t kLongestLongName = 511;

// Keeps empty parts and returns at least one: "" gives one empty part, and "a;" gives "a" and "".
// The views point into the caller's text, so they must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + 1);
    }
}

// The number must fill the whole text, so "12x" and " 12" are refused, as are values too large for
// Number. A minus sign passes only for signed types.
template <class Number> std::optional<Number> parseDecimal(std::string_view text) {
    Number value{};
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || status != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint32_t> parseCode(std::string_view text) {
    if (text.starts_with("0x") || text.starts_with("0X")) {
        // std::from_chars does not accept a 0x prefix in base 16, so it is removed first; a bare
        // "0x" then leaves empty text and is refused.
        text.remove_prefix(2);
        std::uint32_t value = 0;
        const auto [end, status] =
            std::from_chars(text.data(), text.data() + text.size(), value, 16);
        if (text.empty() || status != std::errc() || end != text.data() + text.size()) {
            return std::nullopt;
        }
        return value;
    }
    return parseDecimal<std::uint32_t>(text);
}

std::optional<bool> parseFlag(std::string_view text) {
    if (text == "1") {
        return true;
    }
    if (text == "0") {
        return false;
    }
    return std::nullopt;
}

bool printable(std::string_view text) {
    // Going through unsigned char keeps bytes from 0x80 up, as in UTF-8 names, from turning
    // negative where char is signed and failing the 0x20 test.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

// Returns false in every case so that a parser can store the reason and refuse in one return
// statement; error may be null.
bool fail(std::string* error, std::string reason) {
    if (error != nullptr) {
        *error = std::move(reason);
    }
    return false;
}

// The longest run of fixed bytes; its start becomes the pattern's key.
bool chooseKey(Pattern& pattern) {
    std::size_t bestStart = 0;
    std::size_t bestLength = 0;
    std::size_t runStart = 0;
    for (std::size_t i = 0; i <= pattern.size(); ++i) {
        if (i < pattern.size() && pattern.mask[i] != 0) {
            continue;
        }
        if (i - runStart > bestLength) {
            bestStart = runStart;
            bestLength = i - runStart;
        }
        runStart = i + 1;
    }
    pattern.keyOffset = bestStart;
    return bestLength >= kPatternKeyLength;
}

bool parsePattern(std::string_view text, Pattern& pattern, std::string* error) {
    if (text.starts_with('^')) {
        pattern.anchoredStart = true;
        text.remove_prefix(1);
    }
    if (text.ends_with('$')) {
        pattern.anchoredEnd = true;
        text.remove_suffix(1);
    }
    if (text.empty() || text.size() % 2 != 0 || text.size() / 2 > kLongestPattern) {
        return fail(error, "pattern length");
    }
    for (std::size_t i = 0; i < text.size(); i += 2) {
        if (text[i] == '?' && text[i + 1] == '?') {
            // A zero in both vectors makes matchesAt compare 0 with 0, so the position accepts
            // whatever byte is there.
            pattern.bytes.push_back(0);
            pattern.mask.push_back(0);
            continue;
        }
        const int high = tavrel::hexDigitValue(text[i]);
        const int low = tavrel::hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return fail(error, "pattern byte");
        }
        pattern.bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
        pattern.mask.push_back(0xff);
    }
    const bool hasKey = chooseKey(pattern);
    // An anchored pattern has a fixed place to be tested at, so its longest run may be shorter or
    // missing; an unanchored one is found through its key.
    if (!pattern.anchoredStart && !pattern.anchoredEnd && !hasKey) {
        return fail(error, "an unanchored pattern needs 4 fixed bytes in a row");
    }
    return true;
}

bool parseMatch(std::string_view text, Signature& signature, std::string* error) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return fail(error, "match kind");
    }
    const std::string_view kind = text.substr(0, colon);
    const std::string_view value = text.substr(colon + 1);
    if (kind == "literal") {
        auto bytes = parseHex(value);
        if (!bytes || bytes->empty() || bytes->size() > kLongestLiteral) {
            return fail(error, "literal");
        }
        signature.kind = MatchKind::Literal;
        signature.literal = std::move(*bytes);
        return true;
    }
    if (kind == "sha256") {
        const auto parts = split(value, ':');
        const auto size = parts.size() == 2 ? parseDecimal<std::uint64_t>(parts[0]) : std::nullopt;
        const auto digest = parts.size() == 2 ? parseHex(parts[1]) : std::nullopt;
        if (!size || !digest || digest->size() != signature.digest.size()) {
            return fail(error, "sha256");
        }
        signature.kind = MatchKind::Sha256;
        signature.size = *size;
        std::copy(digest->begin(), digest->end(), signature.digest.begin());
        return true;
    }
    if (kind == "pattern") {
        signature.kind = MatchKind::Pattern;
        return parsePattern(value, signature.pattern, error);
    }
    return fail(error, "match kind");
}

// Literal attributes come first and are open to each outcome. After them an error trigger takes
// only code, a controlled application only subtype and longname, and a threat the rest. A key that
// does not fit is refused, not ignored; for a repeated key the last value stands.
bool applyAttribute(std::string_view key, std::string_view value, Signature& signature,
                    std::string* error) {
    const bool literal = signature.kind == MatchKind::Literal;
    if (key == "maxsize" && literal) {
        const auto size = parseDecimal<std::uint64_t>(value);
        // A limit below the literal's own length could not be met by matching content. As
        // parseMatch refuses empty literals, an accepted limit is at least 1, which leaves 0 free
        // to mean that none was given.
        if (!size || *size < signature.literal.size() || *size > kLongestLiteral) {
            return fail(error, "maxsize");
        }
        signature.maxSize = *size;
        return true;
    }
    if (key == "tail" && literal && value == "space") {
        signature.whitespaceTail = true;
        return true;
    }
    if (signature.outcome == Outcome::Error) {
        const auto code = key == "code" ? parseCode(value) : std::nullopt;
        // Zero is the success code and also marks a missing code in parseSignature; ORVEX_S_THREAT
        // is the result for a found threat, so neither can serve as an error.
        if (!code || *code == 0 || *code == static_cast<std::uint32_t>(ORVEX_S_THREAT)) {
            return fail(error, "attribute " + std::string(key));
        }
        // A failure code such as 0x80040211 becomes negative in the signed ORVEX_RESULT.
        signature.errorCode = static_cast<ORVEX_RESULT>(*code);
        return true;
    }
    if (signature.outcome == Outcome::ControlledApplication) {
        if (key == "subtype") {
            const auto subtype = parseDecimal<std::uint32_t>(value);
            if (!subtype) {
                return fail(error, "subtype");
            }
            signature.subtype = *subtype;
            return true;
        }
        if (key == "longname" && !value.empty() && value.size() <= kLongestLongName &&
            printable(value)) {
            signature.longName = std::string(value);
            return true;
        }
        return fail(error, "attribute " + std::string(key));
    }
    if (key == "type") {
        const auto type = parseDecimal<std::uint32_t>(value);
        if (!type || *type == 0 || *type == ORVEX_VIRUS_TYPE_CONTROLLED_APPLICATION ||
            *type > 255) {
            return fail(error, "type");
        }
        signature.virusType = *type;
        return true;
    }
    if (key == "disinfect") {
        if (value == "zero") {
            signature.disinfect = DisinfectMethod::Zero;
        } else if (value == "truncate") {
            signature.disinfect = DisinfectMethod::Truncate;
        } else {
            return fail(error, "disinfect");
        }
        return true;
    }
    bool* switched = key == "multi"      ? &signature.multiComponent
                     : key == "fullscan" ? &signature.fullScanRequired
                     : key == "reboot"   ? &signature.rebootRequired
                                         : nullptr;
    if (switched == nullptr) {
        return fail(error, "unknown attribute " + std::string(key));
    }
    const auto flag = parseFlag(value);
    if (!flag) {
        return fail(error, "attribute " + std::string(key) + " takes 0 or 1");
    }
    *switched = *flag;
    return true;
}

} // namespace

// Empty text gives an empty vector, not nullopt, so callers that need bytes must test for that, as
// parseMatch does for literals.
std::optional<std::vector<std::uint8_t>> parseHex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = tavrel::hexDigitValue(text[i]);
        const int low = tavrel::hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

std::optional<CalendarDate> parseDate(std::string_view text) {
    const auto parts = split(text, '-');
    if (parts.size() != 3 || parts[0].size() != 4 || parts[1].size() != 2 || parts[2].size() != 2) {
        return std::nullopt;
    }
    const auto year = parseDecimal<int>(parts[0]);
    const auto month = parseDecimal<int>(parts[1]);
    const auto day = parseDecimal<int>(parts[2]);
    if (!year || !month || !day || *year < 1970 || *month < 1 || *month > 12 || *day < 1) {
        return std::nullopt;
    }
    // The month has passed its range check by now, so the index stays between 0 and 11. 2024 and
    // 2000 count as leap years, 2100 does not.
    static constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    const int days = kDaysInMonth[*month - 1] + ((*month == 2 && leap) ? 1 : 0);
    if (*day > days) {
        return std::nullopt;
    }
    return CalendarDate{*year, *month, *day};
}

std::int64_t daysSinceEpoch(const CalendarDate& date) {
    // Civil-calendar day count with years starting in March, so leap days come last.
    const std::int64_t year = date.year - (date.month <= 2 ? 1 : 0);
    // Division rounds toward zero, which suits the years from 1970 on that parseDate lets through.
    const std::int64_t era = year / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t monthFromMarch = (date.month + 9) % 12;
    const std::int64_t dayOfYear = (153 * monthFromMarch + 2) / 5 + date.day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 2024-05-17 era is 5, yearOfEra 24, dayOfYear 77 and dayOfEra 8843, so the result is
    // 730485 + 8843 - 719468 = 19860.
    return era * 146097 + dayOfEra - 719468;
}

std::optional<Signature> parseSignature(std::string_view line, std::string* error) {
    const auto fields = split(line, '|');
    if (fields.size() != 4) {
        fail(error, "a signature has four fields");
        return std::nullopt;
    }
    Signature signature;
    if (fields[0] == "threat") {
        signature.outcome = Outcome::Threat;
    } else if (fields[0] == "error") {
        signature.outcome = Outcome::Error;
    } else if (fields[0] == "appctl") {
        signature.outcome = Outcome::ControlledApplication;
        signature.virusType = ORVEX_VIRUS_TYPE_CONTROLLED_APPLICATION;
    } else {
        fail(error, "signature kind");
        return std::nullopt;
    }
    if (fields[1].empty() || fields[1].size() > kLongestName || !printable(fields[1])) {
        fail(error, "signature name");
        return std::nullopt;
    }
    signature.name = std::string(fields[1]);
    if (!parseMatch(fields[2], signature, error)) {
        return std::nullopt;
    }
    // For an empty field split would return one empty part, and that would be refused as an
    // attribute without a value.
    if (!fields[3].empty()) {
        for (std::string_view attribute : split(fields[3], ';')) {
            // Only the first '=' separates, so a long name may contain more of them.
            const auto equals = attribute.find('=');
            if (equals == std::string_view::npos ||
                !applyAttribute(attribute.substr(0, equals), attribute.substr(equals + 1),
                                signature, error)) {
                if (equals == std::string_view::npos) {
                    fail(error, "attribute without a value");
                }
                return std::nullopt;
            }
        }
    }
    // These checks wait until the attributes have been applied, so their order in the line is
    // free: tail=space;maxsize=64 passes although the tail comes first.
    if (signature.outcome == Outcome::Error && signature.errorCode == 0) {
        fail(error, "an error trigger needs a code");
        return std::nullopt;
    }
    if (signature.outcome == Outcome::ControlledApplication && signature.longName.empty()) {
        fail(error, "a controlled application needs a long name");
        return std::nullopt;
    }
    if (signature.whitespaceTail && signature.maxSize == 0) {
        fail(error, "a white-space tail needs a maximum size");
        return std::nullopt;
    }
    return signature;
}

} // namespace orvex

/*
 * Builds message text from a printf-style format and a list of typed arguments. parse() cuts the
 * format into literal pieces and checked specifiers, render() turns one specifier and its argument
 * into text, and formatMessage() and fillFormat() join the results in format order. The first
 * parses strictly and gives up on any mismatch, while the second parses leniently and puts
 * something readable in its place. sameSpecifiers() needs no arguments: it parses two formats and
 * compares which arguments they use, and as what kind. Nothing is kept between calls.
 */
#include "foundation/format/message_format.h"

#include "platform/plist/utf8.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace tavrel {
namespace {

enum class Kind { Text, Number, Real, Character };

// Strict: a specifier the parser cannot read fails the whole format. Lenient: it stays as text.
enum class Mode { Strict, Lenient };

// A width or precision of -1 means that none was written, which differs from 0: "%.0f" prints no
// decimals, while "%f" gets printf's default of six.
struct Specifier {
    std::size_t argument; // 0-based
    Kind kind;
    char conversion;
    std::string flags;
    int width = -1;
    int precision = -1;
};

// One piece of a parsed format: literal text, or a specifier.
struct Piece {
    std::string literal;
    std::optional<Specifier> specifier;
};

// Returns none in two cases that callers tell apart by `at`. Without a digit `at` has not moved;
// with a number above 4096 it has, since one digit alone cannot exceed the limit. "99999" stops at
// its fourth digit with `at` three further on. Checking after each digit also keeps the int from
// overflowing.
std::optional<int> readNumber(std::string_view format, std::size_t& at) {
    if (at >= format.size() || format[at] < '0' || format[at] > '9') {
        return std::nullopt;
    }
    int value = 0;
    while (at < format.size() && format[at] >= '0' && format[at] <= '9') {
        value = value * 10 + (format[at] - '0');
        if (value > 4096) {
            return std::nullopt;
        }
        ++at;
    }
    return value;
}

std::optional<Kind> kindOfConversion(char conversion) {
    switch (conversion) {
    case '@':
    case 's':
        return Kind::Text;
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        return Kind::Number;
    case 'f':
    case 'e':
    case 'g':
        return Kind::Real;
    case 'c':
    case 'C':
        return Kind::Character;
    default:
        return std::nullopt;
    }
}

// The specifier whose "%" is just before `at`; `at` ends after it. None when it is malformed.
std::optional<Specifier> readSpecifier(std::string_view format, std::size_t& at,
                                       std::size_t nextArgument) {
    Specifier specifier{};
    // A number followed by "$" picks the argument; otherwise it was the width.
    const std::size_t numberStart = at;
    std::optional<std::size_t> position;
    // In "%2$02d" the 2 is followed by "$" and becomes index 1. In "%08lx" the number 8 is read
    // but no "$" follows, so `at` goes back and the same characters are read again as the flag "0"
    // and the width 8.
    if (const auto number = readNumber(format, at);
        number && at < format.size() && format[at] == '$') {
        // Positions count from 1, so 0 would turn into -1 and wrap to a huge index.
        if (*number == 0) {
            return std::nullopt;
        }
        position = static_cast<std::size_t>(*number - 1);
        ++at;
    } else {
        at = numberStart;
    }
    while (at < format.size() &&
           std::string_view("-+ #0").find(format[at]) != std::string_view::npos) {
        specifier.flags += format[at++];
    }
    const std::size_t widthStart = at;
    if (const auto width = readNumber(format, at)) {
        // Reached when `at` moved but no number came back: the width is above 4096.
        specifier.width = *width;
    } else if (at != widthStart) {
        return std::nullopt;
    }
    if (at < format.size() && format[at] == '.') {
        ++at;
        const std::size_t precisionStart = at;
        specifier.precision = readNumber(format, at).value_or(0);
        if (at == precisionStart && at < format.size() && format[at] >= '0' && format[at] <= '9') {
            return std::nullopt;
        }
    }
    // Length modifiers are skipped in any number and order because the argument already carries
    // its own type. "%q" therefore ends here without a conversion and is malformed.
    while (at < format.size() &&
           std::string_view("hlqz").find(format[at]) != std::string_view::npos) {
        ++at;
    }
    if (at >= format.size()) {
        return std::nullopt;
    }
    specifier.conversion = format[at++];
    const std::optional<Kind> kind = kindOfConversion(specifier.conversion);
    if (!kind) {
        return std::nullopt;
    }
    specifier.kind = *kind;
    specifier.argument = position.value_or(nextArgument);
    return specifier;
}

// Only strict mode can return none; fillFormat() relies on this when it dereferences the result
// unchecked.
std::optional<std::vector<Piece>> parse(std::string_view format, Mode mode) {
    std::vector<Piece> pieces;
    std::string literal;
    std::size_t nextArgument = 0;
    std::size_t at = 0;
    while (at < format.size()) {
        const char c = format[at++];
        if (c != '%') {
            literal += c;
            continue;
        }
        if (at < format.size() && format[at] == '%') {
            literal += '%';
            ++at;
            continue;
        }
        const std::size_t afterPercent = at;
        const std::optional<Specifier> specifier = readSpecifier(format, at, nextArgument);
        if (!specifier) {
            if (mode == Mode::Strict) {
                return std::nullopt;
            }
            // Only the percent sign becomes text, and reading resumes right after it, so the rest
            // of the bad specifier is copied as ordinary characters. nextArgument stays as it was:
            // in "%K like[cd] %@" the "%@" still takes the first argument.
            literal += '%';
            at = afterPercent;
            continue;
        }
        // A numbered specifier moves the sequence too: after "%2$@" a plain "%@" takes the third
        // argument.
        nextArgument = specifier->argument + 1;
        pieces.push_back({std::move(literal), std::nullopt});
        // A moved-from string has an unspecified content, so it is cleared before it collects the
        // next literal.
        literal.clear();
        pieces.push_back({{}, specifier});
    }
    pieces.push_back({std::move(literal), std::nullopt});
    return pieces;
}

// Used for texts and characters. Of the flags only "-" counts here; the fill is spaces even when
// "0" is given.
std::string pad(std::string text, const Specifier& specifier) {
    if (specifier.width < 0 || text.size() >= static_cast<std::size_t>(specifier.width)) {
        return text;
    }
    const std::size_t fill = static_cast<std::size_t>(specifier.width) - text.size();
    if (specifier.flags.find('-') != std::string::npos) {
        return text + std::string(fill, ' ');
    }
    return std::string(fill, ' ') + text;
}

// printf with a conversion made here from the specifier's checked parts, on one number.
template <typename Number>
std::string printNumber(const Specifier& specifier, std::string_view conversion, Number number) {
    // Rebuilds the conversion for the type really passed: "%4$04d" becomes "%04lld". The position
    // and the written length modifiers are left out, so they cannot disagree with the argument.
    std::string printfFormat = "%" + specifier.flags;
    if (specifier.width >= 0) {
        printfFormat += std::to_string(specifier.width);
    }
    if (specifier.precision >= 0) {
        printfFormat += "." + std::to_string(specifier.precision);
    }
    printfFormat += conversion;
    // Widths and precisions reach 4096; "%f" of the largest double has 309 digits before them.
    char buffer[2 * 4096 + 400];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(buffer, sizeof buffer, printfFormat.c_str(), number);
#pragma GCC diagnostic pop
    return buffer;
}

std::string formatNumber(std::int64_t value, const Specifier& specifier) {
    if (specifier.conversion == 'd' || specifier.conversion == 'i') {
        return printNumber(specifier, "lld", static_cast<long long>(value));
    }
    unsigned long long bits = static_cast<unsigned long long>(value);
    // A negative value that fits 32 bits is cut to them: -1 under "%x" prints ffffffff, not
    // sixteen f's. Values below the 32-bit minimum keep all 64 bits.
    if (value < 0 && value >= std::numeric_limits<std::int32_t>::min()) {
        bits = static_cast<std::uint32_t>(value);
    }
    return printNumber(specifier, std::string("ll") + specifier.conversion, bits);
}

std::string utf8Character(std::int64_t code) {
    // Surrogates and values outside Unicode have no UTF-8 form and become U+FFFD. The check comes
    // before the cast to 32 bits, which could otherwise turn a large code into a valid one.
    if (code < 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        code = 0xFFFD;
    }
    std::string out;
    pl::appendUtf8(out, static_cast<std::uint32_t>(code));
    return out;
}

// "%.15g" drops trailing zeros, so 0.5 gives "0.5" and 3.0 gives "3".
std::string shortestReal(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.15g", value);
    return buffer;
}

// The argument as the specifier asks for it; none when its kind does not fit.
std::optional<std::string> render(const Specifier& specifier, const FormatArgument& argument) {
    switch (specifier.kind) {
    case Kind::Text: {
        const auto* text = std::get_if<std::string_view>(&argument);
        if (text == nullptr) {
            return std::nullopt;
        }
        std::string value(*text);
        // As with printf, the precision of a text is its greatest length in bytes; the cut comes
        // before the padding.
        if (specifier.precision >= 0 &&
            value.size() > static_cast<std::size_t>(specifier.precision)) {
            value.resize(static_cast<std::size_t>(specifier.precision));
        }
        return pad(std::move(value), specifier);
    }
    case Kind::Number:
        if (const auto* number = std::get_if<std::int64_t>(&argument)) {
            return formatNumber(*number, specifier);
        }
        return std::nullopt;
    case Kind::Real:
        if (const auto* real = std::get_if<double>(&argument)) {
            return printNumber(specifier, std::string_view(&specifier.conversion, 1), *real);
        }
        // A whole number is accepted for a real specifier, so 3 under "%2.1f" gives "3.0". The
        // reverse does not hold: a double under "%d" is a mismatch.
        if (const auto* number = std::get_if<std::int64_t>(&argument)) {
            return printNumber(specifier, std::string_view(&specifier.conversion, 1),
                               static_cast<double>(*number));
        }
        return std::nullopt;
    case Kind::Character:
        if (const auto* number = std::get_if<std::int64_t>(&argument)) {
            return pad(utf8Character(*number), specifier);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// What a lenient fill shows for an argument its specifier does not fit.
std::string asItIs(const FormatArgument& argument) {
    if (const auto* text = std::get_if<std::string_view>(&argument)) {
        return std::string(*text);
    }
    if (const auto* number = std::get_if<std::int64_t>(&argument)) {
        return std::to_string(*number);
    }
    if (const auto* real = std::get_if<double>(&argument)) {
        return shortestReal(*real);
    }
    // Only an absent value gets here. It matches no specifier in render() either, so it fails a
    // strict format and fills nothing in a lenient one.
    return {};
}

// Sorting and removing duplicates makes order and repetition irrelevant: "%2$@ %1$d" and "%1$d
// %2$@" both give (0, Number), (1, Text). Flags, widths and the exact conversion letter are not
// compared. An argument used as two kinds keeps two entries.
std::vector<std::pair<std::size_t, Kind>> signature(const std::vector<Piece>& pieces) {
    std::vector<std::pair<std::size_t, Kind>> used;
    for (const Piece& piece : pieces) {
        if (piece.specifier) {
            used.emplace_back(piece.specifier->argument, piece.specifier->kind);
        }
    }
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    return used;
}

} // namespace

std::optional<std::string> formatMessage(std::string_view format,
                                         std::span<const FormatArgument> arguments) {
    const auto pieces = parse(format, Mode::Strict);
    if (!pieces) {
        return std::nullopt;
    }
    std::string out;
    for (const Piece& piece : *pieces) {
        if (!piece.specifier) {
            out += piece.literal;
            continue;
        }
        // Surplus arguments are ignored, but a missing one fails the whole message, and the text
        // built so far is dropped.
        if (piece.specifier->argument >= arguments.size()) {
            return std::nullopt;
        }
        const std::optional<std::string> filled =
            render(*piece.specifier, arguments[piece.specifier->argument]);
        if (!filled) {
            return std::nullopt;
        }
        out += *filled;
    }
    return out;
}

std::string fillFormat(std::string_view format, std::span<const FormatArgument> arguments) {
    std::string out;
    const std::optional<std::vector<Piece>> pieces = parse(format, Mode::Lenient);
    for (const Piece& piece : *pieces) {
        if (!piece.specifier) {
            out += piece.literal;
        } else if (piece.specifier->argument < arguments.size()) {
            const FormatArgument& argument = arguments[piece.specifier->argument];
            // The fallback text is inserted without the specifier's width or precision, since
            // those belong to a kind the argument does not have.
            out += render(*piece.specifier, argument).value_or(asItIs(argument));
        }
    }
    return out;
}

bool sameSpecifiers(std::string_view key, std::string_view translation) {
    const auto keyPieces = parse(key, Mode::Strict);
    const auto translationPieces = parse(translation, Mode::Strict);
    // Two formats without specifiers have equal, empty signatures and match; a malformed format on
    // either side never does.
    return keyPieces && translationPieces && signature(*keyPieces) == signature(*translationPieces);
}

} // namespace tavrel

#include "foundation/format/message_format.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace tavrel {
namespace {

enum class Kind { Text, Number };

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

std::optional<std::vector<Piece>> parse(std::string_view format) {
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
        Specifier specifier{};
        // A number followed by "$" picks the argument; otherwise it was the width.
        const std::size_t numberStart = at;
        std::optional<std::size_t> position;
        if (const auto number = readNumber(format, at);
            number && at < format.size() && format[at] == '$') {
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
        if (const auto width = readNumber(format, at)) {
            specifier.width = *width;
        }
        if (at < format.size() && format[at] == '.') {
            ++at;
            specifier.precision = readNumber(format, at).value_or(0);
        }
        while (at < format.size() &&
               std::string_view("hlqz").find(format[at]) != std::string_view::npos) {
            ++at;
        }
        if (at >= format.size()) {
            return std::nullopt;
        }
        specifier.conversion = format[at++];
        switch (specifier.conversion) {
        case '@':
        case 's':
            specifier.kind = Kind::Text;
            break;
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
            specifier.kind = Kind::Number;
            break;
        default:
            return std::nullopt;
        }
        specifier.argument = position.value_or(nextArgument);
        nextArgument = specifier.argument + 1;
        pieces.push_back({std::move(literal), std::nullopt});
        literal.clear();
        pieces.push_back({{}, specifier});
    }
    pieces.push_back({std::move(literal), std::nullopt});
    return pieces;
}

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

std::string formatNumber(std::int64_t value, const Specifier& specifier) {
    std::string printfFormat = "%" + specifier.flags;
    if (specifier.width >= 0) {
        printfFormat += std::to_string(specifier.width);
    }
    if (specifier.precision >= 0) {
        printfFormat += "." + std::to_string(specifier.precision);
    }
    char buffer[128];
    if (specifier.conversion == 'd' || specifier.conversion == 'i') {
        printfFormat += "lld";
        std::snprintf(buffer, sizeof buffer, printfFormat.c_str(), static_cast<long long>(value));
    } else {
        unsigned long long bits = static_cast<unsigned long long>(value);
        if (value < 0 && value >= std::numeric_limits<std::int32_t>::min()) {
            bits = static_cast<std::uint32_t>(value);
        }
        printfFormat += "ll";
        printfFormat += specifier.conversion;
        std::snprintf(buffer, sizeof buffer, printfFormat.c_str(), bits);
    }
    return buffer;
}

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
    const auto pieces = parse(format);
    if (!pieces) {
        return std::nullopt;
    }
    std::string out;
    for (const Piece& piece : *pieces) {
        if (!piece.specifier) {
            out += piece.literal;
            continue;
        }
        const Specifier& specifier = *piece.specifier;
        if (specifier.argument >= arguments.size()) {
            return std::nullopt;
        }
        const FormatArgument& argument = arguments[specifier.argument];
        if (specifier.kind == Kind::Text) {
            const auto* text = std::get_if<std::string_view>(&argument);
            if (text == nullptr) {
                return std::nullopt;
            }
            std::string value(*text);
            if (specifier.precision >= 0 &&
                value.size() > static_cast<std::size_t>(specifier.precision)) {
                value.resize(static_cast<std::size_t>(specifier.precision));
            }
            out += pad(std::move(value), specifier);
        } else {
            const auto* number = std::get_if<std::int64_t>(&argument);
            if (number == nullptr) {
                return std::nullopt;
            }
            out += formatNumber(*number, specifier);
        }
    }
    return out;
}

bool sameSpecifiers(std::string_view key, std::string_view translation) {
    const auto keyPieces = parse(key);
    const auto translationPieces = parse(translation);
    return keyPieces && translationPieces && signature(*keyPieces) == signature(*translationPieces);
}

} // namespace tavrel

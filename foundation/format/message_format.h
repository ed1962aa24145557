// Fills the suite's localized message texts (the on-access daemon's messages and frames, the
// update log's entries, the desktop programs' texts): printf-style specifiers, numbered
// ("%1$@", "%2$02d") or in order ("%s", "%d", "%08lx"), as the texts and their translations use
// them. "@" and "s" take a text, "d", "i", "u", "o", "x" and "X" a number, "f", "e" and "g" a real
// number, "c" and "C" a character (a number, its Unicode code point); flags, width, precision
// and length modifiers ("l", "ll", "h", "q", "z") are understood, the length modifiers do not
// change what is printed (numbers are 64-bit; a negative number printed in hex shows its 32-bit
// form, as engine result codes are 32-bit). "%%" is a percent sign. Widths and precisions above
// 4096 are refused. The format is never handed to printf.
//
// A translation may reorder its numbered arguments but must use the same arguments, of the
// same kinds, as its English key: sameSpecifiers() is how the message table refuses one that
// does not.
//
// Not for: dates (the log writer formats them).
// Threads: pure functions, any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrel {

// std::monostate: an absent value (a nil object).
using FormatArgument = std::variant<std::string_view, std::int64_t, double, std::monostate>;

template <typename T> FormatArgument formatArgument(const T& value) {
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<double>(value);
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<std::int64_t>(value);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        return value ? FormatArgument(std::string_view(*value)) : FormatArgument(std::monostate{});
    } else {
        return std::string_view(value);
    }
}

// The text, or nothing when a specifier is malformed, refers to a missing argument or to one of
// the wrong kind.
std::optional<std::string> formatMessage(std::string_view format,
                                         std::span<const FormatArgument> arguments);

template <typename... Args>
std::optional<std::string> formatMessageWith(std::string_view format, const Args&... args) {
    const FormatArgument arguments[] = {formatArgument(args)..., FormatArgument{std::int64_t{0}}};
    return formatMessage(format, std::span(arguments, sizeof...(Args)));
}

// The text for formats the program cannot vet (translations, texts from other files): never
// fails. A specifier that is malformed or unknown ("%K", "%2F", a lone "%") stays as written; a
// missing or absent argument fills ""; an argument of another kind than its specifier asks for
// is shown as what it is (a text under "%d" prints the text, a number under "%@" its digits).
std::string fillFormat(std::string_view format, std::span<const FormatArgument> arguments);

template <typename... Args>
std::string fillFormatWith(std::string_view format, const Args&... args) {
    const FormatArgument arguments[] = {formatArgument(args)..., FormatArgument{std::monostate{}}};
    return fillFormat(format, std::span(arguments, sizeof...(Args)));
}

// True when both formats are well formed and use the same arguments (by number) as the same
// kinds (text or number).
bool sameSpecifiers(std::string_view key, std::string_view translation);

} // namespace tavrel

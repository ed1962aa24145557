/*
 * Turns a text into a property-list boolean: a few words, in any mix of case, mean true and all
 * other text, including none, means false.
 */
#include "foundation/categories/number_extensions.h"

#include <algorithm>
#include <array>

namespace tavrel::NSNumberExtensions {
namespace {

bool equalsIgnoringCase(std::string_view left, std::string_view right) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    // The sizes are compared first because this form of std::equal takes right's length on trust
    // and would read past a shorter one.
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(),
                      [&lower](char a, char b) { return lower(a) == lower(b); });
}

} // namespace

pl::Value booleanTrue() {
    return pl::Value(true);
}

pl::Value booleanFalse() {
    return pl::Value(false);
}

pl::Value booleanForStringValue(std::string_view text) {
    // Both sides are lowered, so "yes" and "True" match, but "y" and " on" do not.
    constexpr std::array<std::string_view, 4> kTrueWords = {"true", "YES", "on", "1"};
    const bool isTrue =
        std::any_of(kTrueWords.begin(), kTrueWords.end(),
                    [text](std::string_view word) { return equalsIgnoringCase(text, word); });
    return isTrue ? booleanTrue() : booleanFalse();
}

} // namespace tavrel::NSNumberExtensions

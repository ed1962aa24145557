#include "platform/text/hex_digit.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace tavrel {
namespace {

// Every byte, against the C library's reading of the byte as a one-digit number in base 16:
// the 22 digits of either case have their value, every other byte (signs, blanks, "x", bytes of
// UTF-8 characters) has none.
TEST(HexDigitValue, ReadsTheTwentyTwoDigitsAndNothingElse) {
    int digits = 0;
    for (int byte = 0; byte < 256; ++byte) {
        const char digit = static_cast<char>(byte);
        const std::string text(1, digit);
        char* end = nullptr;
        const long expected = std::strtol(text.c_str(), &end, 16);
        const bool isDigit = byte != 0 && end == text.c_str() + 1;
        EXPECT_EQ(hexDigitValue(digit), isDigit ? expected : -1) << "byte " << byte;
        digits += isDigit ? 1 : 0;
    }
    EXPECT_EQ(digits, 22);
}

} // namespace
} // namespace tavrel

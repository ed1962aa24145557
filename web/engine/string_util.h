// Byte-string helpers of the web engine (ZTK::StringUtil) and the character classes of its HTTP
// parsers (ZTK::HTTPUtil). Lower-casing is byte by byte in the C locale, whatever the process
// locale; bytes compare unsigned, so bytes above 0x7F are never white space.
// Threads: pure functions; any thread.
// Not for: character sets or Unicode.
#pragma once

#include "platform/text/hex_digit.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ZTK {

class Flow;

namespace HTTPUtil {

// Inline: the parsers ask once a byte.
// TAB, LF, CR and SP only.
inline bool isWhiteSpace(char byte) {
    return byte == '\t' || byte == '\n' || byte == '\r' || byte == ' ';
}
inline bool isLineFeed(char byte) {
    return byte == '\n';
}
inline bool isCarriageReturn(char byte) {
    return byte == '\r';
}
inline bool isLineBreak(char byte) {
    return byte == '\r' || byte == '\n';
}
inline bool isDigit(char byte) {
    return byte >= '0' && byte <= '9';
}
// The value of a hexadecimal digit of either case; -1 for any other byte.
inline int hexValue(char byte) {
    return tavrel::hexDigitValue(byte);
}

} // namespace HTTPUtil

namespace StringUtil {

inline constexpr std::string_view kWhiteSpaces = " \t\r\n";

std::string toLower(std::string_view text);
void inPlaceLowerCase(std::string& text);
// From the first to the last character not in kWhiteSpaces; all white space stays unchanged.
std::string strip(std::string_view text);
// Up to the last character not in kWhiteSpaces; all white space stays unchanged.
std::string reverseStrip(std::string_view text);
// strip and reverseStrip as views into text, for callers that only read the result.
std::string_view stripView(std::string_view text);
std::string_view reverseStripView(std::string_view text);
// Like strip, but all white space gives an empty string.
std::string trim(std::string_view text);
std::string int2str(std::int32_t value);
// Drains what the flow reports available.
std::string output(Flow& flow);
// The flow's content from offset 0, size() bytes at most.
std::string content(const Flow& flow);
// Two lower-case hex digits a byte, separated by blanks, sixteen to a line.
std::string dump(std::string_view bytes);
bool caseInsensitiveContains(std::string_view haystack, std::string_view needle);
bool caseInsensitiveEquals(std::string_view a, std::string_view b);

} // namespace StringUtil

} // namespace ZTK

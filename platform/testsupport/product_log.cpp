/*
 * Strips the varying time from log text so that tests can compare the rest exactly. The text is
 * cut into lines, each is matched against one pattern, and lines that do not fit are carried over
 * unchanged.
 */
#include "platform/testsupport/product_log.h"

#include <regex>

namespace tavrel::testing {

std::optional<std::string> productLogLineWithoutTime(std::string_view line) {
    // The source id ends at the first colon, so it cannot hold one itself. The message is
    // optional: a line with nothing after its time becomes the id, a colon and a space.
    static const std::regex kLine(R"(([^:]+): \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(?: ([^]*))?)");
    std::match_results<std::string_view::const_iterator> parts;
    if (!std::regex_match(line.begin(), line.end(), parts, kLine)) {
        return std::nullopt;
    }
    return parts[1].str() + ": " + parts[2].str();
}

std::string productLogWithoutTimes(std::string_view text) {
    std::string bare;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        bare += productLogLineWithoutTime(line).value_or(std::string(line));
        // Newlines are copied only where the input had them, so a last line without one stays
        // without one. Text ending in a newline leaves nothing to read, and no extra empty line
        // appears.
        if (end == std::string_view::npos) {
            break;
        }
        bare.push_back('\n');
        text.remove_prefix(end + 1);
    }
    return bare;
}

} // namespace tavrel::testing

/*
 * Parses the text of containers and data files into structures, working on views into the caller's
 * text. Both parsers reduce the text to its meaningful lines, require the format's magic as the
 * first of them, and then take the rest one by one. The first line that does not fit ends the
 * parse with nullopt, so a caller gets no partly filled result. The reason for a failure goes to
 * error, which may be null.
 */
#include "outside/orvex/engine/data_format.h"

#include <charconv>

namespace orvex {

namespace {

constexpr std::string_view kContainerMagic = "OrvexContainer 1";
constexpr std::string_view kDataFileMagic = "OrvexData 1";
constexpr std::size_t kLongestDataVersion = 63;
constexpr std::size_t kLongestFileName = 255;

// The meaningful lines of a text: without comments, blank lines and line-end carriage returns.
std::vector<std::string_view> meaningfulLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline gives npos: substr then takes the rest, and the prefix to
        // remove has to be the whole remaining size, since npos + 1 would wrap to 0 and the loop
        // would not end.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        // Only a # in the first column makes a comment; one further along stays part of the line.
        if (!line.empty() && !line.starts_with('#')) {
            lines.push_back(line);
        }
    }
    return lines;
}

// "key value" with one space; nullopt when the line has no space.
std::optional<std::pair<std::string_view, std::string_view>> keyAndValue(std::string_view line) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    // The split is at the first space, so later spaces stay in the value: "a b c" gives "a" and "b
    // c".
    return std::make_pair(line.substr(0, space), line.substr(space + 1));
}

// Accepts a word of 1 to longest bytes without spaces, control characters or slashes. Data file
// names are later appended to a folder path, so refusing "/", "." and ".." keeps each one a single
// entry of that folder. Bytes above 0x7f pass, because the loop reads them as unsigned.
bool isPlainWord(std::string_view text, std::size_t longest) {
    if (text.empty() || text.size() > longest || text == "." || text == "..") {
        return false;
    }
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f || c == '/') {
            return false;
        }
    }
    return true;
}

// Returns false in every case, so that a parser returning bool can record the reason and fail in
// one statement.
bool failDataFormat(std::string* error, std::string reason) {
    if (error != nullptr) {
        *error = std::move(reason);
    }
    return false;
}

std::optional<EngineVersionNumber> parseVersion(std::string_view text) {
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    EngineVersionNumber version;
    const std::string_view major = text.substr(0, dot);
    const std::string_view minor = text.substr(dot + 1);
    const auto first = std::from_chars(major.data(), major.data() + major.size(), version.major);
    const auto second = std::from_chars(minor.data(), minor.data() + minor.size(), version.minor);
    // Both numbers must use up their whole text, so "3.2x" and "3.2.1" are refused. The parts are
    // compared as integers, which puts 3.10 after 3.2.
    if (major.empty() || minor.empty() || first.ec != std::errc() ||
        first.ptr != major.data() + major.size() || second.ec != std::errc() ||
        second.ptr != minor.data() + minor.size()) {
        return std::nullopt;
    }
    return version;
}

// Handles one line according to the section it stands in; an empty section means the header lines
// before the first bracketed name.
bool parseContainerLine(std::string_view section, std::string_view line, ContainerInfo& info,
                        std::string* error) {
    const auto parts = keyAndValue(line);
    if (!parts) {
        return failDataFormat(error, "container line without a value");
    }
    const auto [key, value] = *parts;
    if (section.empty()) {
        if (key == "DataVersion" && isPlainWord(value, kLongestDataVersion)) {
            info.dataVersion = std::string(value);
            return true;
        }
        if (key == "ReleaseDate") {
            const auto date = parseDate(value);
            if (!date) {
                return failDataFormat(error, "release date");
            }
            info.releaseDate = *date;
            return true;
        }
        return failDataFormat(error, "container header line");
    }
    if (section == "datafiles") {
        const auto checksum = parseHex(value);
        // The size must be checked before the copy below, which writes into a 32-byte array
        // without a bound of its own.
        if (!isPlainWord(key, kLongestFileName) || !checksum || checksum->size() != 32) {
            return failDataFormat(error, "data file entry");
        }
        DataFileEntry entry{std::string(key), {}};
        std::copy(checksum->begin(), checksum->end(), entry.checksum.begin());
        info.dataFiles.push_back(std::move(entry));
        return true;
    }
    if (section == "archinfo") {
        if (!isPlainWord(key, kLongestOptionName) || !isPlainWord(value, kLongestOptionName)) {
            return failDataFormat(error, "archive type entry");
        }
        info.archiveTypes.push_back({std::string(key), std::string(value)});
        return true;
    }
    return failDataFormat(error, "container section");
}

} // namespace

std::optional<ContainerInfo> parseContainer(std::string_view text, std::string* error) {
    const auto lines = meaningfulLines(text);
    if (lines.empty() || lines.front() != kContainerMagic) {
        failDataFormat(error, "not a container");
        return std::nullopt;
    }
    ContainerInfo info;
    // Tracks the date separately because releaseDate is a plain value and cannot show whether a
    // line has set it.
    bool dated = false;
    std::string_view section;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        // The section name is not checked here; an unknown one fails at the first line inside it,
        // and passes if it has none.
        if (line.starts_with('[') && line.ends_with(']')) {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        if (!parseContainerLine(section, line, info, error)) {
            return std::nullopt;
        }
        dated = dated || (section.empty() && line.starts_with("ReleaseDate "));
    }
    if (info.dataVersion.empty() || !dated) {
        failDataFormat(error, "container without data version or release date");
        return std::nullopt;
    }
    return info;
}

std::optional<DataFileContent> parseDataFile(std::string_view text, std::string* error) {
    const auto lines = meaningfulLines(text);
    if (lines.empty() || lines.front() != kDataFileMagic) {
        failDataFormat(error, "not a data file");
        return std::nullopt;
    }
    DataFileContent content;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        // A vertical bar anywhere marks the line as a signature, so this test comes before the
        // header keys, and header lines may also follow signatures.
        if (line.find('|') != std::string_view::npos) {
            auto signature = parseSignature(line, error);
            if (!signature) {
                // The number counts meaningful lines after the magic, not lines of the file: a
                // signature directly after the magic is entry 1 even with comments between them.
                if (error != nullptr) {
                    *error = "entry " + std::to_string(i) + ": " + *error;
                }
                return std::nullopt;
            }
            content.signatures.push_back(std::move(*signature));
            continue;
        }
        const auto parts = keyAndValue(line);
        // The assignment is part of the condition: a date that does not parse leaves nullopt and
        // falls through to the error below.
        if (parts && parts->first == "Date" && (content.date = parseDate(parts->second))) {
            continue;
        }
        if (parts && parts->first == "MinEngine" &&
            (content.minimumEngine = parseVersion(parts->second))) {
            continue;
        }
        failDataFormat(error, "data file header entry " + std::to_string(i));
        return std::nullopt;
    }
    return content;
}

} // namespace orvex

/*
 * Cuts log text into pieces that fit the fixed text field of a notification record and sends them
 * to the server, and also logs text line by line and picks the logging language. For sending, the
 * text is first split into whole UTF-8 characters; forEachChunk then cuts that list at newlines or
 * spaces and hands each piece on. Because the cutting counts characters and not bytes, no piece
 * ends inside a sequence. chunkLogText runs the same cutting but returns the pieces. The language
 * functions fall back to "en" for whatever they cannot read or do not accept.
 */
#include "onaccess/serverlog/server_log.h"

#include "platform/paths/paths.h"
#include "platform/posix/unique_fd.h"
#include "scanserver/client/notification_record.h"
#include "scanserver/client/notification_sender.h"

#include <array>
#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <unistd.h>

namespace tavrel::serverlog {
namespace {

// One character of the text: its UTF-8 bytes (1 to 4). Characters are counted as the
// platform's strings count them, except that a character outside the Basic Multilingual Plane
// is one unit here and two there; the cutting below never separates those two units, so the
// chunks come out the same.
struct Character {
    std::array<char, 4> bytes;
    // Says how many of the bytes count; the rest stay zero and are not copied out.
    std::uint8_t size;
};

std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    // 0 marks a byte that cannot start a character: continuation bytes 0x80 to 0xBF, 0xC0 and
    // 0xC1, which could only begin overlong forms, and 0xF5 upwards, which would lie beyond
    // U+10FFFF.
    return 0;
}

bool validSequence(std::string_view text, std::size_t at, std::size_t length) {
    // Checked before any byte is read, so a sequence cut off by the end of the text is refused and
    // not read past the end.
    if (at + length > text.size()) {
        return false;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return false;
        }
    }
    // Overlong forms, UTF-16 surrogates and values above U+10FFFF are not characters.
    if (length == 3) {
        // E0 9F BF would be U+07FF, which fits in two bytes; E0 A0 80 is U+0800, the first to need
        // three.
        if (byte(0) == 0xE0 && byte(1) < 0xA0) {
            return false;
        }
        // ED A0 80 would be U+D800, the first surrogate.
        if (byte(0) == 0xED && byte(1) >= 0xA0) {
            return false;
        }
    }
    if (length == 4) {
        // F0 8F BF BF would be U+FFFF, which fits in three bytes.
        if (byte(0) == 0xF0 && byte(1) < 0x90) {
            return false;
        }
        // F4 90 80 80 would be U+110000, one past the last character.
        if (byte(0) == 0xF4 && byte(1) >= 0x90) {
            return false;
        }
    }
    return true;
}

std::vector<Character> splitCharacters(std::string_view text) {
    std::vector<Character> characters;
    // A character takes at least one byte, so this is enough room and the list does not grow
    // again.
    characters.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = sequenceLength(static_cast<unsigned char>(text[at]));
        Character character{};
        if (length == 0 || !validSequence(text, at, length)) {
            // What UTF-8 cannot carry becomes "?", one byte for one.
            character.bytes[0] = '?';
            character.size = 1;
            // Moving on by a single byte keeps what follows a broken lead: E2 41 becomes "?" and
            // then "A".
            at += 1;
        } else {
            std::memcpy(character.bytes.data(), text.data() + at, length);
            character.size = static_cast<std::uint8_t>(length);
            at += length;
        }
        characters.push_back(character);
    }
    return characters;
}

std::string joinCharacters(const std::vector<Character>& characters, std::size_t from,
                           std::size_t count) {
    std::string out;
    // The caller has to keep from + count within the list; it is not checked here.
    for (std::size_t i = from; i < from + count; ++i) {
        out.append(characters[i].bytes.data(), characters[i].size);
    }
    return out;
}

bool isCharacter(const Character& character, char which) {
    return character.size == 1 && character.bytes[0] == which;
}

// How many whole characters from `from` (at most `limit`) fit into the record's text field.
std::size_t charactersThatFit(const std::vector<Character>& characters, std::size_t from,
                              std::size_t limit) {
    std::size_t bytes = 0;
    std::size_t count = 0;
    // The count is tested first, which keeps the index inside the list. Text that fills the field
    // exactly still fits.
    while (count < limit && bytes + characters[from + count].size <= notification::kLogTextSize) {
        bytes += characters[from + count].size;
        ++count;
    }
    return count;
}

// The last newline, else the last space, among the characters first..last (inclusive).
std::optional<std::size_t> findBreak(const std::vector<Character>& characters, std::size_t first,
                                     std::size_t last) {
    // A newline anywhere in the range wins over a space, even one nearer the end.
    for (const char breakCharacter : {'\n', ' '}) {
        // The comparison comes before the decrement, so i runs from last down to first inside the
        // loop, and even with first at 0 the body sees no wrapped index.
        for (std::size_t i = last + 1; i-- > first;) {
            if (isCharacter(characters[i], breakCharacter)) {
                return i;
            }
        }
    }
    return std::nullopt;
}

template <typename Deliver>
void forEachChunk(const std::vector<Character>& characters, Deliver&& deliver) {
    std::size_t position = 0;
    std::size_t remaining = characters.size();
    while (remaining > 0) {
        // At least one character has to fit or the loop would not move on, so the field needs room
        // for the longest, 4 bytes.
        const std::size_t converted = charactersThatFit(characters, position, remaining);
        std::size_t advance = converted;
        std::size_t sent = converted;
        // When the whole rest fits, it goes out as it is, with any newlines inside it.
        if (converted < remaining) {
            // The character right after the converted ones may be the break; the chunk's first
            // may not, so that every chunk carries at least one character.
            const auto found = findBreak(characters, position + 1, position + converted);
            if (found) {
                sent = *found - position;
                // The break character itself is dropped. If the field held 5 bytes, "abc defg"
                // would convert 5 characters and find the space at 3: "abc" is sent, the position
                // moves by 4, and "defg" then fits whole.
                advance = sent + 1;
            }
        }
        deliver(joinCharacters(characters, position, sent));
        position += advance;
        remaining -= advance;
    }
}

} // namespace

bool isLocalizationName(std::string_view name) {
    if (name.empty() || name.size() > 32) {
        return false;
    }
    for (const char c : name) {
        // Plain ASCII ranges, so the locale cannot widen what counts as a letter. Digits, dots and
        // slashes are refused.
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!letter && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

std::string replaceInvalidUtf8(std::string_view text) {
    const std::vector<Character> characters = splitCharacters(text);
    // The result is as long as the input, since each bad byte is replaced by one "?".
    return joinCharacters(characters, 0, characters.size());
}

std::vector<std::string> chunkLogText(std::string_view text) {
    std::vector<std::string> chunks;
    forEachChunk(splitCharacters(text), [&](std::string chunk) { chunks.push_back(chunk); });
    return chunks;
}

} // namespace tavrel::serverlog

using namespace tavrel;

int tavrel_server_logmessage(std::string_view text, std::int32_t source) {
    try {
        const std::vector<serverlog::Character> characters = serverlog::splitCharacters(text);
        if (characters.empty()) {
            return -1;
        }
        // One record serves the whole text: source and time are set once, and only the text field
        // is refilled, so the chunks of one message carry the same time.
        auto record = std::make_unique<notification::NotificationRecord>(
            notification::makeLogRecord(source, notification::recordTimeNow()));
        const std::string socketPath = paths::resolve(paths::kNotificationSocketRoot);
        serverlog::forEachChunk(characters, [&](const std::string& chunk) {
            notification::setLogText(*record, chunk);
            // A server that is not there loses the chunk; nothing is said about it.
            notification::sendRecord(socketPath, *record, notification::SendManner::Plain);
        });
    } catch (const std::bad_alloc&) {
        // Chunks sent before memory ran out stay sent.
        return -1;
    }
    // 0 says that the text was cut and handed over, not that the server received it.
    return 0;
}

int asl_log_separate_lines(const log::Client* client, log::Level level, const char* text) {
    int result = 0;
    // A null text is treated like an empty one: nothing is logged and the answer is 0.
    std::string_view rest = text == nullptr ? std::string_view{} : std::string_view{text};
    while (!rest.empty() && result == 0) {
        const std::size_t newline = rest.find('\n');
        if (newline == std::string_view::npos) {
            log::log(client, level, rest);
            break;
        }
        // Empty lines are left out, so "a\n\nb" logs "a" and "b".
        if (newline > 0) {
            log::log(client, level, rest.substr(0, newline));
        }
        // Takes the newline away too; a text ending in one leaves nothing behind, and the loop
        // ends.
        rest.remove_prefix(newline + 1);
    }
    return result;
}

std::string QDMCopySystemLoggingLanguage() {
    static constexpr std::string_view kPrefix = "LANGUAGE=";
    static constexpr std::size_t kMaxValue = 32;
    const std::string path = paths::resolve(paths::kLoggingLanguageFile);
    // Non-blocking, so that a FIFO put in the file's place cannot hold the daemon.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return "en";
    }
    char buffer[512];
    // A single read of at most 512 bytes: what lies beyond is not looked at, and an error and an
    // empty file both give "en". The buffer gets no terminator, so the text is bounded by the
    // count read.
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got <= 0) {
        return "en";
    }
    std::string_view content(buffer, static_cast<std::size_t>(got));
    if (!content.starts_with(kPrefix)) {
        return "en";
    }
    content.remove_prefix(kPrefix.size());
    // As a "%32s" conversion reads: blanks skipped, then up to 32 non-blank characters.
    const auto isBlank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    // Newlines count as blanks, so a value on the line after "LANGUAGE=" is found as well.
    while (!content.empty() && isBlank(content.front())) {
        content.remove_prefix(1);
    }
    std::size_t length = 0;
    // A longer value is cut at 32 characters and not refused, so the length check in
    // isLocalizationName can only fail on an empty one.
    while (length < content.size() && length < kMaxValue && !isBlank(content[length])) {
        ++length;
    }
    const std::string_view value = content.substr(0, length);
    // "pt_BR" passes, while "de.UTF-8" is refused for its dot and gives "en".
    if (!serverlog::isLocalizationName(value)) {
        return "en";
    }
    return std::string(value);
}

std::string QDMLoggingLanguageChoice(const std::optional<std::string_view>& language) {
    static constexpr std::string_view kLanguages[] = {"en", "de", "ja", "fr", "es"};
    if (!language) {
        return "en";
    }
    // Names are compared whole, here as given and below in lower case: "DE" becomes "de", but
    // "de_AT" matches nothing and gives "en".
    for (const std::string_view known : kLanguages) {
        if (*language == known) {
            return std::string(known);
        }
    }
    std::string lowered(*language);
    for (char& c : lowered) {
        // tolower is undefined for negative values other than EOF, which a plain char above 0x7F
        // can be, hence the unsigned step.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const std::string_view known : kLanguages) {
        if (lowered == known) {
            return std::string(known);
        }
    }
    return "en";
}

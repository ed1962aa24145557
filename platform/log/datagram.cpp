/*
 * Turns a resolved Entry plus the sender's header data into the single text datagram for the
 * system log socket. formatDatagram writes the parts strictly in wire order, and each piece of
 * caller text passes through a helper that fits its position: headerField for host and identity,
 * parameterName and parameterValue for structured data, neutralizeControlCharacters for the
 * message. The functions share no state, so the result depends on the arguments alone.
 */
#include "platform/log/datagram.h"

#include <cstdio>
#include <ctime>

namespace tavrel::log {
namespace {

// Bytes of 0x80 and above fail whether char is signed (they are negative) or unsigned (they exceed
// 0x7e).
bool isPrintableAscii(char character) {
    return character > ' ' && character < 0x7f;
}

// Without the unsigned cast, UTF-8 bytes would be negative where char is signed and count as
// control characters.
bool isControl(char character) {
    const auto byte = static_cast<unsigned char>(character);
    return (byte < 0x20 && character != '\t') || byte == 0x7f;
}

// Keys that the header or the message already carry.
bool isCarriedElsewhere(std::string_view key) {
    return key == keys::Message || key == keys::Level || key == keys::Sender ||
           key == keys::Facility;
}

// RFC 3339 in UTC with microseconds: "2024-05-01T12:34:56.123456Z".
std::string timestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<microseconds>(time.time_since_epoch());
    // Rounding down instead of towards zero keeps the microseconds in 0 to 999999 even before
    // 1970: -1 µs becomes second -1 plus 999999.
    const auto wholeSeconds = floor<seconds>(sinceEpoch);
    const std::time_t seconds = wholeSeconds.count();
    const long micros = static_cast<long>((sinceEpoch - wholeSeconds).count());
    std::tm utc{};
    if (gmtime_r(&seconds, &utc) == nullptr) {
        return "-";
    }
    char text[40];
    const int length =
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof text) {
        return "-";
    }
    return std::string(text, static_cast<std::size_t>(length));
}

void appendParameter(std::string& out, std::string_view key, std::string_view value) {
    const std::string name = parameterName(key);
    if (name.empty()) {
        return;
    }
    out += ' ';
    out += name;
    out += "=\"";
    out += parameterValue(value);
    out += '"';
}

} // namespace

int priority(Level level) {
    return kSyslogFacility * 8 + static_cast<int>(level);
}

std::string neutralizeControlCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char character : text) {
        if (!isControl(character)) {
            out += character;
            continue;
        }
        const auto byte = static_cast<unsigned char>(character);
        // The three digits hold 2, 3 and 3 bits, so 0x7f gives "#177". A literal "#" in the text
        // is not marked, so the output cannot be reliably turned back.
        out += '#';
        out += static_cast<char>('0' + ((byte >> 6) & 07));
        out += static_cast<char>('0' + ((byte >> 3) & 07));
        out += static_cast<char>('0' + (byte & 07));
    }
    return out;
}

std::string headerField(std::string_view text, std::size_t maxLength) {
    std::string out;
    for (const char character : text.substr(0, maxLength)) {
        out += isPrintableAscii(character) ? character : '_';
    }
    return out.empty() ? std::string("-") : out;
}

std::string parameterName(std::string_view key) {
    std::string out;
    for (const char character : key.substr(0, kParameterNameMaxLength)) {
        const bool allowed =
            isPrintableAscii(character) && character != '=' && character != ']' && character != '"';
        out += allowed ? character : '_';
    }
    return out;
}

std::string parameterValue(std::string_view value) {
    std::string out;
    // Neutralising can run first because it only adds "#" and digits, none of which need a
    // backslash.
    for (const char character : neutralizeControlCharacters(value)) {
        if (character == '"' || character == '\\' || character == ']') {
            out += '\\';
        }
        out += character;
    }
    return out;
}

std::string formatDatagram(const Entry& entry, const DatagramHeader& header) {
    std::string out;
    out += '<';
    out += std::to_string(priority(entry.level));
    out += ">1 ";
    out += timestamp(header.time);
    out += ' ';
    out += headerField(header.hostname, kHostnameMaxLength);
    out += ' ';
    out += headerField(entry.identity, kAppNameMaxLength);
    out += ' ';
    out += std::to_string(header.processId);
    out += " - [";
    out += kStructuredDataId;
    // The resolved facility goes first; a "Facility" key in the record is skipped below, so the
    // name is not written twice.
    appendParameter(out, keys::Facility, entry.facility);
    for (const auto& [key, value] : entry.keys.entries()) {
        if (!isCarriedElsewhere(key)) {
            appendParameter(out, key, value);
        }
    }
    out += ']';
    if (!entry.message.empty()) {
        out += ' ';
        out += neutralizeControlCharacters(entry.message);
    }
    return out;
}

} // namespace tavrel::log

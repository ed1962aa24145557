// The wire form of one log record on the system log socket: an RFC 5424 message,
//   <PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID - [tavrel@32473 Facility="..." KEY="..."] MSG
// and the neutralising of text that could otherwise forge a second record in a log file.
// Not for: delivery (client.h).
#pragma once

#include "platform/log/record.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel::log {

// Syslog facility of every datagram. The suite's log lines come almost all from its system
// services, so LOG_DAEMON (3) files them with the other daemons; the suite's own finer facility
// ("com.tavrel.scanserver", ...) travels in the structured data.
inline constexpr int kSyslogFacility = 3;

// SD-ID of the structured data element. RFC 5424 wants "name@<enterprise number>"; the suite
// has no number of its own, so it uses 32473, the number IANA set aside for examples and private
// use (RFC 5612).
inline constexpr std::string_view kStructuredDataId = "tavrel@32473";

inline constexpr std::size_t kAppNameMaxLength = 48;
inline constexpr std::size_t kHostnameMaxLength = 255;
inline constexpr std::size_t kParameterNameMaxLength = 32;

// What the sender adds to every datagram besides the record.
struct DatagramHeader {
    std::chrono::system_clock::time_point time;
    std::string_view hostname;
    long processId = 0;
};

std::string formatDatagram(const Entry& entry, const DatagramHeader& header);

// PRI of an entry: kSyslogFacility * 8 + level.
int priority(Level level);

// Control characters other than tab become "#" and three octal digits ("\n" -> "#012"), so that
// a message stays one line in every log file and on standard error.
std::string neutralizeControlCharacters(std::string_view text);

// A header field (APP-NAME, HOSTNAME): printable ASCII without spaces, other bytes become "_",
// cut to maxLength; "-" (the nil value) when empty.
std::string headerField(std::string_view text, std::size_t maxLength);

// A PARAM-NAME: printable ASCII without space, "=", "]" and '"' (others become "_"), at most
// 32 characters; empty when the key is empty.
std::string parameterName(std::string_view key);

// A PARAM-VALUE: control characters neutralised, then '"', '\' and ']' escaped with '\'.
std::string parameterValue(std::string_view value);

} // namespace tavrel::log

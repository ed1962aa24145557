// Internal to the codec: dates as XML property lists write them ("2001-01-01T00:00:00Z", UTC),
// and the range of dates both writers accept.
#pragma once

#include "platform/plist/value.h"

#include <optional>
#include <string>
#include <string_view>

namespace pl::detail {

// XML writes four-digit years, so both writers keep to 0001-01-01T00:00:00Z up to the end of
// 9999: a value that encodes in one format encodes in the other. Binary files hold any double,
// which is why the binary reader may still produce a date outside this range.
bool isWritableDate(Date date);

// Whole seconds, the fraction dropped (the text has none): "YYYY-MM-DDTHH:MM:SSZ". Only for a
// date isWritableDate accepted.
std::string formatDate(Date date);

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" with XML whitespace around it; nullopt for anything else.
std::optional<Date> parseDate(std::string_view text);

} // namespace pl::detail

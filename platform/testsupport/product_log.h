// The product log as tests compare it: each line "<source id>: <time> <line>" without the time,
// the one part that varies from run to run.
//
// Not for: production code. Threads: any.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrel::testing {

// "<source id>: <line>" for one line of the log, nullopt when the line carries no time
// ("yyyy-mm-dd hh:mm:ss") right after its source id.
std::optional<std::string> productLogLineWithoutTime(std::string_view line);

// The whole text with the time taken out of every line that carries one; other lines stay.
std::string productLogWithoutTimes(std::string_view text);

} // namespace tavrel::testing

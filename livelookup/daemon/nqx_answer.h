// The lookup result dictionary of one job: the result string of a return code, the display name
// of a query type, and the parse of an answer text into the dictionary's risk, category, rule,
// threat and extra fields.
//
// For: the job threads of the daemon. Not for: running lookups, or storing results.
// Threads: pure functions (debug lines go to the calling thread's logger); any thread.
#pragma once

#include "platform/plist/value.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tavrel {

// convertErrorCode: "nqxLookupSucceeded", "nqxLookupTimeout", "nqxInvalidUri" or
// "nqxLookupFailed".
const char* convertErrorCode(int code);

// convertNQXQueryTypeToString: "URL", "IP" or "invalid type".
const char* convertNQXQueryTypeToString(std::int32_t type);

// parseNqxResponse:forError: the dictionary of a lookup that ended with `code` and, when one came
// back, `answer`. NQXQueryType is the caller's to add.
pl::Dictionary parseNqxResponse(const std::optional<std::string>& answer, int code);

// The dictionary of a job whose lookup gave `code` and, maybe, `answer`: an IP job with an empty
// answer has an empty NqxRiskLevel, the rest is parseNqxResponse's; with NQXQueryType added.
pl::Dictionary lookupResultDictionary(std::int32_t type, const std::optional<std::string>& answer,
                                      int code);

} // namespace tavrel

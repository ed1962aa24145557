// printf-style lines of the web-protection daemon on the calling thread's logger client (opened
// by main with kWebdLoggerIdent and kWebdLoggerFacility).
// Threads: any.
#pragma once

#include "platform/log/record.h"

namespace tavrel::web {

inline constexpr const char* kWebdLoggerIdent = "TavrelWebD";
inline constexpr const char* kWebdLoggerFacility = "com.tavrel.tervola";

void webd_log(log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace tavrel::web

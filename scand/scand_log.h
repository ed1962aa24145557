// printf-style lines on the calling thread's logger (opened with ident "scanserver" and facility
// "com.tavrel.scanserver" by the program and by each worker).
// Threads: any.
#pragma once

#include "platform/log/record.h"

namespace tavrel::scand {

void scand_log(log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

inline constexpr const char* kLoggerIdent = "scanserver";
inline constexpr const char* kLoggerFacility = "com.tavrel.scanserver";

} // namespace tavrel::scand

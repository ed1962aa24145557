// printf-style lines on the calling thread's logger (opened with the program's name as its ident
// and facility "com.tavrel.scanserver" by the program and by each worker), so that the system
// log names the daemon as ps does.
// Threads: any.
#pragma once

#include "platform/log/record.h"

namespace tavrel::scand {

void scand_log(log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

inline constexpr const char* kLoggerIdent = "TavrelScanD";
inline constexpr const char* kLoggerFacility = "com.tavrel.scanserver";

} // namespace tavrel::scand

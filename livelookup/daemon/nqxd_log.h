// printf-style lines of the lookup daemon on the calling thread's logger client (opened with
// kNqxdLoggerIdent and kNqxdLoggerFacility by main and by each job thread).
// Threads: any.
#pragma once

#include "platform/log/record.h"

namespace tavrel {

inline constexpr const char* kNqxdLoggerIdent = "TavrelNQXD";
inline constexpr const char* kNqxdLoggerFacility = "com.tavrel.tervola";

void nqxd_log(log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace tavrel

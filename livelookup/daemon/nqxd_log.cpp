/*
 * Formats a line into a fixed buffer, cutting it after 4095 characters, and hands it to the logger
 * with its level.
 */
#include "livelookup/daemon/nqxd_log.h"

#include "foundation/logger/logger.h"

#include <cstdarg>
#include <cstdio>

namespace tavrel {

void nqxd_log(log::Level level, const char* format, ...) {
    char text[4096];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    tavrellogger_log(level, text);
}

} // namespace tavrel

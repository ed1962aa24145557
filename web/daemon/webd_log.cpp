/*
 * Packs printf-style arguments into a va_list and hands them to tavrellogger_logv with the level.
 */
#include "web/daemon/webd_log.h"

#include "foundation/logger/logger.h"

#include <cstdarg>

namespace tavrel::web {

void webd_log(log::Level level, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    tavrellogger_logv(level, format, arguments);
    va_end(arguments);
}

} // namespace tavrel::web

/*
 * Builds the whole line in one string before the single logger call, so that a message and its
 * place reach the log together.
 */
#include "web/engine/debug_line.h"

#include "foundation/logger/logger.h"

#include <string>

namespace ZTK {

void debugLine(std::string_view message, const char* function, const char* file, int line) {
    std::string text = "XDBGOUT: ";
    text.append(message);
    text.append(" [").append(function).append(":").append(file);
    text.append("(").append(std::to_string(line)).append(")");
    tavrellogger_log(tavrel::log::Level::Debug, text);
}

} // namespace ZTK

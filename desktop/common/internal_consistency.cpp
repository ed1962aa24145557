/*
 * Hands the text to the logger first, because without NDEBUG the process then prints it and
 * aborts.
 */
#include "desktop/common/internal_consistency.h"

#include "foundation/logger/logger.h"

#include <cstdio>
#include <cstdlib>

namespace tavrel::app {

void raiseInternalInconsistency(std::string_view text) {
    tavrellogger_log(log::Level::Error, text);
#ifndef NDEBUG
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::abort();
#endif
}

} // namespace tavrel::app

// The web engine's debug lines: "XDBGOUT: ", the message, then where it was written, as
// " [function:file(line)", at debug level on the calling thread's logger. Every engine layer
// writes its debug lines through ZTK_DEBUG_LINE so that they read alike.
// Threads: any; each line goes to the calling thread's logger.
// Not for: block decisions or errors (those are information or error lines of their own).
#pragma once

#include <string_view>

namespace ZTK {

void debugLine(std::string_view message, const char* function, const char* file, int line);

} // namespace ZTK

#define ZTK_DEBUG_LINE(message) ::ZTK::debugLine((message), __func__, __FILE_NAME__, __LINE__)

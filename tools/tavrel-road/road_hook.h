// What the road's driver and the library it preloads into the desktop programs (ui_hook.cpp)
// share: the variable naming the hook's socket folder, the tray image's size, and the driver's
// side of a request. Not for the delivered programs.
//
// Threads: any; ask() blocks its caller for at most its time-out.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tavrel::road {

inline constexpr const char* kHookFolderVariable = "TAVREL_UI_HOOK_DIR";
inline constexpr int kTrayImageSize = 32;

// Sends one request line to the hook listening on `socket` and answers everything it wrote
// back, or nothing when it does not answer within `timeout`.
std::optional<std::string> ask(const std::string& socket, const std::string& request,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30));

} // namespace tavrel::road

// The agent's four commands to the desktop application: asynchronous RunCommand calls to
// com.tavrel.AntiVirus on the session bus (D-Bus activation starts the application when it is
// not running). Nothing waits for the answer and failures are ignored, as the user is shown
// nothing when the application is missing.
//
// Threads: the GUI thread.
#pragma once

#include "platform/runloop/thread_affinity.h"
#include "uiserver/ui_server.h"

namespace tavrel::uiserver {

inline constexpr const char* kApplicationBusName = "com.tavrel.AntiVirus";
inline constexpr const char* kApplicationObjectPath = "/com/tavrel/AntiVirus";
inline constexpr const char* kApplicationInterface = "com.tavrel.AntiVirus.Application";

class DBusApplicationCommands : public ApplicationCommands {
  public:
    void runCommand(const std::string& command) override;

  private:
    ThreadAffinity affinity_;
};

} // namespace tavrel::uiserver

// The tray agent's shell as the program makes it, for the programs that run a road beside the
// real daemons: the given tray view, the agent's preferences in the user's home folder, the alert
// windows, the commands to the application over D-Bus and the real status threads. Constructing
// it launches the shell; destroying it ends the shell and its threads.
//
// Test code only. Threads: the GUI thread, whose loop is `loop`.
#pragma once

#include "platform/runloop/run_loop.h"
#include "uiserver/agent_preferences.h"
#include "uiserver/alert_windows.h"
#include "uiserver/application_commands.h"
#include "uiserver/status_item_view.h"
#include "uiserver/ui_server.h"

#include <QDir>

namespace tavrel::uiserver::testing {

class RoadShell {
  public:
    RoadShell(RunLoop& loop, StatusItemView& view)
        : preferences_(QDir::homePath() + QStringLiteral("/com.tavrel.ui.conf")), alerts_(loop),
          server_(parts(loop, view)) {
        alerts_.connectShell(server_);
        server_.applicationDidFinishLaunching();
    }
    ~RoadShell() {
        server_.applicationWillTerminate();
        server_.stopStatusThreads();
    }
    RoadShell(const RoadShell&) = delete;
    RoadShell& operator=(const RoadShell&) = delete;

    UIServer& server() { return server_; }
    AlertWindows& alerts() { return alerts_; }

  private:
    UIServerParts parts(RunLoop& loop, StatusItemView& view) {
        UIServerParts parts = programParts(loop.ref(), view, preferences_, alerts_, commands_);
        parts.optionKeyHeld = [] { return false; };
        parts.terminate = [] {};
        return parts;
    }

    AgentPreferences preferences_;
    AlertWindows alerts_;
    DBusApplicationCommands commands_;
    UIServer server_;
};

} // namespace tavrel::uiserver::testing

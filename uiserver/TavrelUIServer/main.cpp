// TavrelUIServer, the per-user tray agent.
//
// Threads:
// - main: the Qt event loop (and the suite's run loop on it): the tray icon, menu, windows,
//   distributed notifications and D-Bus calls;
// - the on-access and update status threads (uiserver/status_threads.h), which hand their
//   changes to main;
// - the scan poll thread (uiserver/scan_poller.h), which asks the scan server for main.
// Both kinds end before main's objects go.
// SIGTERM and SIGINT (the session's end, whoever started it) quit the event loop as the menu's
// Quit does, so that the agent's sockets are removed on the way out. It takes no arguments;
// --help and a wrong one are answered before Qt needs a display (desktop/common/command_line.h).
#include "desktop/common/command_line.h"
#include "desktop/qt/about_panel.h"
#include "platform/notify/distributed_center.h"
#include "platform/runloop/qt/qt_run_loop.h"
#include "platform/runloop/serving_thread.h"
#include "platform/runloop/stop_signals.h"
#include "uiserver/alert_windows.h"
#include "uiserver/application_commands.h"
#include "uiserver/ui_server.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string_view>
#include <unistd.h>

namespace {

constexpr std::string_view kUsage =
    "usage: TavrelUIServer\n"
    "The tray agent of Tavrel Anti-Virus, started for each user when the session starts: it shows\n"
    "the protection and update state, the status menu and the alerts.\n";

} // namespace

int main(int argc, char** argv) {
    using namespace tavrel;
    using namespace tavrel::uiserver;
    if (const std::optional<int> answered =
            app::answerCommandLine(app::readDesktopCommandLine(argc, argv, app::Operands::None),
                                   "TavrelUIServer", kUsage)) {
        return *answered;
    }
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN)); // fails only for a signal number not valid
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("TavrelUIServer"));
    // One agent per user and session: the session bus name is the lock. Without a session bus
    // (a console login) there is nothing to share it with.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && !bus.registerService(QStringLiteral("com.tavrel.ui"))) {
        std::fprintf(stderr, "TavrelUIServer: another instance runs in this session\n");
        return 0;
    }
    RunLoop loop;
    TrayStatusItemView view;
    AgentPreferences preferences;
    AlertWindows alerts(loop);
    DBusApplicationCommands commands;

    UIServerParts parts = programParts(loop.ref(), view, preferences, alerts, commands);
    parts.optionKeyHeld = [] {
        return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::AltModifier);
    };
    parts.openLogFile = [](const QString& path) {
        if (!path.isEmpty()) {
            QDesktopServices::openUrl(QUrl::fromLocalFile(path));
        }
    };
    parts.displayAboutPanel = [] { app::orderFrontTavrelAboutPanel(); };
    parts.terminate = [] { QApplication::quit(); };
    UIServer server(std::move(parts));
    alerts.connectShell(server);
    const ServingThreadMark serving("TavrelUIServer GUI thread");
    server.applicationDidFinishLaunching();
    const StopSignals stopSignals(loop, {SIGTERM, SIGINT}, [](int) { QApplication::quit(); });
    std::fprintf(stderr, "TavrelUIServer ready\n");
    const int status = QApplication::exec();
    server.applicationWillTerminate();
    server.stopStatusThreads();
    return status;
}

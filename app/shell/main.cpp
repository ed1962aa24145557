// tavrel-antivirus, the desktop application "Tavrel Anti-Virus": one instance per user (the
// session bus name com.tavrel.AntiVirus); a second launch hands its files to the first and ends.
// Arguments are files and folders to scan in one Finder-item scan; --help and a wrong option are
// answered before Qt needs a display (desktop/common/command_line.h).
//
// Threads: the main thread runs Qt's event loop, which also serves the suite's RunLoop (the scan
// server's connections, distributed notifications, the settings service); the scan model asks
// rights on its own thread and answers on this one.
// SIGTERM and SIGINT (the session's end, whoever started it) quit it as its Quit item does, so
// that its sockets are removed on the way out.
#include "app/scansettings/scan_settings_window_controller.h"
#include "app/scripting/scripting.h"
#include "app/shell/application_bus.h"
#include "app/shell/application_delegate.h"
#include "app/shell/preferences_hooks.h"
#include "desktop/common/command_line.h"
#include "desktop/qt/about_panel.h"
#include "desktop/qt/auto_update_controller.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/serving_thread.h"
#include "platform/runloop/stop_signals.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace tavrel;
using namespace tavrel::app;

namespace {

constexpr std::string_view kUsage =
    "usage: tavrel-antivirus [--] [FILE | FOLDER]...\n"
    "Opens Tavrel Anti-Virus. The files and folders given are scanned in one scan, by the copy\n"
    "already running in this session when there is one.\n";

std::vector<std::string> absolutePaths(const std::vector<std::string>& operands) {
    std::vector<std::string> files;
    const QDir current(QDir::currentPath());
    for (const std::string& operand : operands) {
        files.push_back(
            current.absoluteFilePath(QString::fromLocal8Bit(operand.c_str())).toStdString());
    }
    return files;
}

} // namespace

int main(int argc, char** argv) {
    const DesktopCommandLine commandLine = readDesktopCommandLine(argc, argv, Operands::Files);
    if (const std::optional<int> answered =
            answerCommandLine(commandLine, "tavrel-antivirus", kUsage)) {
        return *answered;
    }
    // Wayland lets no program place its windows, and the settings pop-over must stand beside its
    // scan: where XWayland is offered too, the program runs on it unless the user chose.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") && qEnvironmentVariableIsSet("DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Tavrel"));
    QApplication::setOrganizationDomain(QStringLiteral("tavrel.com"));
    QApplication::setApplicationName(QStringLiteral("Tavrel Anti-Virus"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tavrel Anti-Virus"));
    QApplication::setDesktopFileName(QStringLiteral("tavrel-antivirus"));
    // As on its home platform, the application stays when its windows are closed.
    QApplication::setQuitOnLastWindowClosed(false);
    const std::vector<std::string> files = absolutePaths(commandLine.operands);

    QDBusConnection bus = QDBusConnection::sessionBus();
    RunLoop loop;
    KVQApplicationDelegate::initializeClass();

    ApplicationEnvironment environment = standardApplicationEnvironment(loop);
    environment.scanWindow.makeSettingsWindow = [](KVQScanViewController& panel,
                                                   const std::vector<std::string>& names,
                                                   QWidget* parent, QRect frame) {
        return openScanSettingsPopover(panel.scanObject(), names, parent, frame,
                                       KVQScanManager::sharedManager());
    };

    // The bus object first, so that a caller that sees the name finds the object.
    std::shared_ptr<KVQApplicationDelegate> delegate;
    std::unique_ptr<ApplicationBusObject> busObject;
    if (bus.isConnected()) {
        if (bus.interface()->isServiceRegistered(QLatin1String(kApplicationBusName))) {
            QString error;
            if (handToRunningInstance(bus, files, &error)) {
                return 0;
            }
            std::fprintf(stderr, "tavrel-antivirus: the running instance refused: %s\n",
                         error.toLocal8Bit().constData());
            return 1;
        }
    } else {
        std::fprintf(stderr, "tavrel-antivirus: no session bus: %s\n",
                     bus.lastError().message().toLocal8Bit().constData());
    }
    delegate = std::make_shared<KVQApplicationDelegate>(std::move(environment));
    busObject = std::make_unique<ApplicationBusObject>(*delegate);
    installScripting(
        *busObject, *delegate, []() -> KVQScanManager& { return KVQScanManager::sharedManager(); },
        bus);
    if (registerApplication(bus, *busObject) == Registration::AnotherInstanceRuns) {
        // Another instance took the name meanwhile: it gets the files.
        QString error;
        return handToRunningInstance(bus, files, &error) ? 0 : 1;
    }
    // The About panel and the update items (the update-now client asks the update daemon each
    // time a menu opens, without waiting; the items follow its answers as they come).
    QDMAutoUpdateController autoUpdateController;
    QDMMenuController menuController(autoUpdateController);
    KVQApplicationDelegate::Hooks& hooks = delegate->hooks();
    hooks.showAboutPanel = [] { orderFrontTavrelAboutPanel(); };
    hooks.updateNow = [&menuController] { menuController.startUpdate(); };
    hooks.cancelUpdate = [&menuController] { menuController.cancelUpdate(); };
    hooks.validateUpdateItem = [&menuController](const QString& action) {
        return menuController.validateMenuItem(action == QLatin1String("updateNow:")
                                                   ? QDMAutoUpdateController::Action::StartUpdate
                                                   : QDMAutoUpdateController::Action::CancelUpdate);
    };
    autoUpdateController.setStateObserver([&delegate] { delegate->hooksChanged(); });
    delegate->hooksChanged();
    const std::unique_ptr<KVQPreferencesWindowOwner> preferences =
        makePreferencesWindowOwner(loop, security::authorizationBackend(), delegate);
    plugInPreferencesWindow(*delegate, *preferences);
    const ServingThreadMark serving("desktop application GUI thread");
    delegate->applicationDidFinishLaunching();
    delegate->applicationOpenFiles(files);
    const StopSignals stopSignals(loop, {SIGTERM, SIGINT}, [](int) { QApplication::quit(); });
    const int status = QApplication::exec();
    bus.unregisterService(QLatin1String(kApplicationBusName));
    KVQScanManager::finishSending(std::chrono::milliseconds(500));
    return status;
}

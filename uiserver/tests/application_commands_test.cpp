// The agent's four menu commands against the real desktop program on this test's private session
// bus, beside the real daemons: dbus-monitor sees the four RunCommand calls arrive, and "scan
// local volumes" starts the default scan on the real scan server.
#include "desktop/testsupport/desktop_daemons.h"
#include "uiserver/application_commands.h"
#include "uiserver/scan_poller.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

namespace tavrel::uiserver {
namespace {

using app::testing::DesktopUser;

class AgentCommandsTest : public app::testing::DesktopDaemonsTest {};

TEST_F(AgentCommandsTest, FourCommandsReachTheRealApplication) {
    startDaemons();
    longScanFolder();
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(bus, nullptr);
    const std::string busVariable = std::string("DBUS_SESSION_BUS_ADDRESS=") + bus;
    // The monitor first, so that the program's own start is seen too.
    const std::string monitorLog = root_.path() + "/monitor.log";
    process::LaunchOptions monitorOptions;
    monitorOptions.path = "/usr/bin/dbus-monitor";
    monitorOptions.arguments = {monitorOptions.path, "--session",
                                "type='method_call',interface='" +
                                    std::string(kApplicationInterface) + "'"};
    monitorOptions.environment = {busVariable};
    UniqueFd log(::open(monitorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    monitorOptions.descriptors.push_back({log.get(), 1});
    std::string error;
    process::ChildProcess monitor = process::launch(monitorOptions, &error);
    ASSERT_TRUE(monitor) << error;
    const auto monitored = [&] {
        std::ifstream file(monitorLog);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    // dbus-monitor reports its own name once it listens.
    ASSERT_TRUE(waitFor([&] { return monitored().find("NameAcquired") != std::string::npos; }))
        << monitored();

    launchGuiProgram(DesktopUser::Root, TAVREL_DESKTOP_PROGRAM, {}, {busVariable});
    QDBusConnection session = QDBusConnection::sessionBus();
    ASSERT_TRUE(waitFor([&] {
        return session.interface()
            ->isServiceRegistered(QString::fromLatin1(kApplicationBusName))
            .value();
    })) << guiOutput();

    DBusApplicationCommands commands;
    for (const char* command : {kScanLocalVolumesCommand, kDisplayScanWindowCommand,
                                kDisplayPreferencesCommand, kDisplayQuarantineManagerCommand}) {
        commands.runCommand(command);
    }
    ASSERT_TRUE(waitFor([&] {
        QCoreApplication::processEvents();
        const std::string seen = monitored();
        return seen.find("\"display quarantine manager\"") != std::string::npos;
    })) << monitored();
    const std::string seen = monitored();
    std::size_t at = 0;
    for (const char* command : {kScanLocalVolumesCommand, kDisplayScanWindowCommand,
                                kDisplayPreferencesCommand, kDisplayQuarantineManagerCommand}) {
        const std::size_t found = seen.find("string \"" + std::string(command) + "\"", at);
        ASSERT_NE(found, std::string::npos) << command << " in " << seen;
        at = found;
    }
    // What the application did with the first: the default scan runs on the server.
    std::unique_ptr<ScanQueries> queries = ScanPoller::standardQueries()();
    bool asking = false;
    bool running = false;
    EXPECT_TRUE(waitFor([&] {
        if (!asking) {
            asking = true;
            queries->ask(0, [&](const ScanAnswers& answers) {
                running = answers.scanLocalDrivesRunning;
                asking = false;
            });
        }
        return running;
    })) << guiOutput();
    monitor.signal(SIGTERM);
    monitor.waitForExit(std::chrono::seconds(10));
}

} // namespace
} // namespace tavrel::uiserver

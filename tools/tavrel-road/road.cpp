// tavrel-road: a person's main road through the two desktop programs, the application
// (tavrel-antivirus) and the tray agent (TavrelUIServer), started here on the X display and the
// session bus this program was given, beside daemons already running. It scans a folder from the
// application as the file manager asks it (D-Bus), sees the threat found and listed in the
// Quarantine Manager, unlocks and cleans it up; opens the preferences (D-Bus), switches on-access
// scanning off and on and sees the tray look follow; then opens an infected file in the guarded
// folder, is refused, and sees the agent's alert window. Windows are read and pressed through a
// library preloaded into both programs (ui_hook.cpp). Each step prints a line and leaves a PNG
// picture in the pictures folder; at the end it prints both programs' resident sizes.
// Its update road (update_road.h) runs the agent alone beside an update daemon.
//
// Usage: tavrel-road --application PATH --agent PATH --hook PATH --scan FOLDER --threat NAME
//                    --infected FILE --pictures FOLDER [--tray] [--stay]
//        tavrel-road update --agent PATH --hook PATH --pictures FOLDER [--tray] [--stay]
// --tray starts a system tray (trayer) first, for a display without one; --stay leaves the
// programs open until this program gets SIGINT or SIGTERM. Exit status 0 when every step
// happened, 1 at the first that did not (it says which), 2 for bad arguments.
//
// Threads: main only.
#include "platform/posix/command_line.h"
#include "tools/tavrel-road/road_hook.h"
#include "tools/tavrel-road/road_program.h"
#include "tools/tavrel-road/update_road.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QThread>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string_view>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using namespace tavrel::road;

namespace {

constexpr std::string_view kUsage =
    "usage: tavrel-road --application PATH --agent PATH --hook PATH --scan FOLDER --threat NAME\n"
    "                   --infected FILE --pictures FOLDER [--tray] [--stay]\n"
    "       tavrel-road update --agent PATH --hook PATH --pictures FOLDER [--tray] [--stay]\n"
    "Drives the desktop application and the tray agent through a person's main road (or the\n"
    "agent through the update road) on the display and session bus it is given.\n";

constexpr std::string_view kValueOptions[] = {"--application", "--agent",    "--hook",    "--scan",
                                              "--threat",      "--infected", "--pictures"};

// Its options; any other word is the road's name or an option's value.
bool takes(std::string_view argument) {
    if (!argument.starts_with('-') || argument == "--tray" || argument == "--stay") {
        return true;
    }
    for (std::string_view option : kValueOptions) {
        if (argument == option) {
            return true;
        }
    }
    return false;
}

struct RoadCommandLine {
    bool updateRoad = false;
    bool stay = false;
    bool tray = false;
    std::map<std::string, QString> options; // by name without the dashes
};

// Read before Qt starts, which needs a display: --help and a wrong command line need none.
std::optional<int> readCommandLine(int argc, char** argv, RoadCommandLine& line) {
    if (const auto status = tavrel::answerCommandLine(argc, argv, kUsage, takes)) {
        return status;
    }
    const auto wrong = [](const std::string& what) {
        std::fprintf(stderr, "tavrel-road: %s\n%.*s", what.c_str(), static_cast<int>(kUsage.size()),
                     kUsage.data());
        return tavrel::kExitUsage;
    };
    line.updateRoad = argc > 1 && std::string_view(argv[1]) == "update";
    for (int index = line.updateRoad ? 2 : 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (argument == "--stay") {
            line.stay = true;
        } else if (argument == "--tray") {
            line.tray = true;
        } else if (argument.starts_with("--") && index + 1 < argc) {
            line.options[std::string(argument.substr(2))] = QString::fromLocal8Bit(argv[++index]);
        } else {
            return wrong("unexpected argument " + std::string(argument));
        }
    }
    const std::vector<const char*> needed =
        line.updateRoad ? std::vector<const char*>{"agent", "hook", "pictures"}
                        : std::vector<const char*>{"application", "agent",    "hook",    "scan",
                                                   "threat",      "infected", "pictures"};
    for (const char* name : needed) {
        if (line.options[name].isEmpty()) {
            return wrong(std::string("--") + name + " is missing");
        }
    }
    return std::nullopt;
}

bool callApplication(const QString& method, const QVariantList& arguments = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("com.tavrel.AntiVirus"), QStringLiteral("/com/tavrel/AntiVirus"),
        QStringLiteral("com.tavrel.AntiVirus.Application"), method);
    call.setArguments(arguments);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 30'000);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        std::cerr << "tavrel-road: " << method.toStdString() << ": "
                  << reply.errorMessage().toStdString() << std::endl;
        return false;
    }
    return true;
}

// The main road, through both programs (see the top of this file).
void runMainRoad(const Program& agent, const Program& app,
                 const std::map<std::string, QString>& options, const QString& hookFolder,
                 bool tray) {
    const QString pictures = options.at("pictures");
    const std::string threat = options.at("threat").toStdString();
    const auto picturePath = [&](const std::string& name) {
        return pictures + QLatin1Char('/') + QString::fromStdString(name);
    };
    if (!eventually([] {
            return QDBusConnection::sessionBus().interface()->isServiceRegistered(
                QStringLiteral("com.tavrel.AntiVirus"));
        })) {
        fail("the application took no bus name");
    }
    std::string look;
    if (!eventually([&] { return lookIsOn(look = trayLook(agent, hookFolder)); })) {
        fail("the tray look is not on: " + look);
    }
    say("tray on: " + look);

    // A folder scan, as the file manager asks for it.
    if (!callApplication(QStringLiteral("ScanFinderItems"), {QStringList{options.at("scan")}})) {
        fail("ScanFinderItems refused");
    }
    // The application's scan window and the folder scan's window share their title; the folder
    // scan's names the folder.
    const std::string scanTitle = "Tavrel Anti-Virus";
    const std::string folderLabel =
        "\"" + QFileInfo(options.at("scan")).fileName().toStdString() + "\"";
    const auto folderScan = [&](const Window& window) { return window.hasLabel(folderLabel); };
    app.awaitWindow(scanTitle, "scanning " + folderLabel, folderScan);
    say("scan started: " + folderLabel);
    const Window scanned =
        app.awaitWindow(scanTitle, "saying \"One threat found\"", [&](const Window& window) {
            return folderScan(window) && window.hasLabel("One threat found") &&
                   window.hasButton("Quarantine Manager");
        });
    say("scan done: One threat found");
    app.picture(scanned.address, picturePath("1-scan.png"));

    // The Quarantine Manager lists it; the administrator unlocks and cleans it up.
    app.click(scanned.address, "Quarantine Manager");
    const std::string quarantineTitle = "Quarantine Manager";
    // Its row: the threat's name and the scanned file's (other threats may be listed too).
    const QStringList scannedFiles = QDir(options.at("scan")).entryList(QDir::Files);
    const auto listsThreat = [&](const Window& window) {
        return !window.listedFile(threat, scannedFiles).empty();
    };
    const Window listing = app.awaitWindow(quarantineTitle, "listing " + threat, listsThreat);
    const std::string threatFile = listing.listedFile(threat, scannedFiles);
    say("quarantine manager lists: " + threat);
    app.picture(quarantineTitle, picturePath("2-quarantine-manager.png"));
    // The lock: pressed once it says it can be opened, unless it is open already.
    const Window locked =
        app.awaitWindow(quarantineTitle, "with its lock", [](const Window& window) {
            return window.hasButton("Click the lock to make changes.") ||
                   window.hasButton("Click the lock to prevent further changes.");
        });
    if (locked.hasButton("Click the lock to make changes.")) {
        app.click(quarantineTitle, "Click the lock to make changes.");
    }
    app.awaitWindow(quarantineTitle, "unlocked, listing " + threat, [&](const Window& window) {
        return window.hasButton("Click the lock to prevent further changes.") &&
               listsThreat(window);
    });
    app.order("select\t" + quarantineTitle + "\t" + threatFile);
    app.awaitWindow(quarantineTitle, "with Clean Up enabled",
                    [](const Window& window) { return window.hasButton("Clean Up"); });
    app.click(quarantineTitle, "Clean Up");
    app.awaitModal("asking to clean up");
    app.click("<modal>", "Clean Up");
    const Window cleaned =
        app.awaitWindow(quarantineTitle, "without " + threat, [&](const Window& window) {
            return !window.modal && !listsThreat(window);
        });
    say("cleaned up, listed threats: " + std::to_string(cleaned.rows.size()));
    app.picture(quarantineTitle, picturePath("3-cleaned-up.png"));
    app.order("close\t" + quarantineTitle);
    // Both scan windows, the last first: closing one renumbers those after it.
    const std::vector<Window> open = app.windows();
    for (auto window = open.rbegin(); window != open.rend(); ++window) {
        if (window->title.rfind(scanTitle, 0) == 0) { // the badge may follow the name
            app.order("close\t" + window->address);
        }
    }

    // On-access scanning off and on in the preferences; the tray look follows.
    if (!callApplication(QStringLiteral("DisplayPreferences"))) {
        fail("DisplayPreferences refused");
    }
    // The preferences show their last pane; the person picks the on-access one.
    const std::string preferencesTitle = "On-access Scanning";
    app.awaitWindow("", "with the on-access pane's button",
                    [](const Window& window) { return window.hasButton("On-access Scanning"); });
    for (const Window& window : app.windows()) {
        if (window.hasButton("On-access Scanning")) {
            app.click(window.title, "On-access Scanning");
            break;
        }
    }
    app.awaitWindow(preferencesTitle, "able to stop scanning",
                    [](const Window& window) { return window.hasButton("Stop Scanning"); });
    // The status button switches scanning; the pane and then the tray look follow.
    const auto switchScanning = [&](bool on, const char* step) {
        const std::string state = on ? "On" : "Off";
        app.click(preferencesTitle, on ? "Start Scanning" : "Stop Scanning");
        app.awaitWindow(preferencesTitle, "saying " + state, [&](const Window& window) {
            return window.hasLabel(state) &&
                   window.hasButton(on ? "Stop Scanning" : "Start Scanning");
        });
        if (!eventually([&] {
                look = trayLook(agent, hookFolder);
                return on ? lookIsOn(look) : lookIsOff(look);
            })) {
            fail("the tray look did not turn " + state + ": " + look);
        }
        say("preferences " + std::string(on ? "on" : "off") + ", tray: " + look);
        const std::string suffix = on ? "-on.png" : "-off.png";
        app.picture(preferencesTitle, picturePath(step + std::string("-preferences") + suffix));
        if (tray) {
            screenPicture(picturePath(step + std::string("-tray") + suffix));
        }
    };
    switchScanning(false, "4");
    switchScanning(true, "5");
    app.order("close\t" + preferencesTitle);

    // A new infected file in the guarded folder: the open is refused and the agent alerts.
    const std::string infected = options.at("infected").toStdString();
    int error = 0;
    if (!eventually([&] {
            const int fd = ::open(infected.c_str(), O_RDONLY | O_CLOEXEC);
            error = fd < 0 ? errno : 0;
            if (fd >= 0) {
                ::close(fd);
            }
            return error != 0;
        })) {
        fail("the infected file opened");
    }
    say(std::string("open refused: ") + (error == EPERM ? "EPERM" : std::to_string(error)));
    const std::string alertTitle = "Threat detected by Tavrel";
    const Window alert =
        agent.awaitWindow("", "saying \"" + alertTitle + "\"",
                          [&](const Window& window) { return window.hasLabel(alertTitle); });
    std::string body;
    for (const std::string& label : alert.labels) {
        if (label != alertTitle) {
            body += (body.empty() ? "" : " / ") + label;
        }
    }
    say("alert: " + alertTitle + " / " + body);
    if (!eventually([&] { return (look = trayLook(agent, hookFolder)) == "alert"; })) {
        std::cerr << "tavrel-road: the tray look is " << look << std::endl;
    }
    say("tray: " + look);
    agent.picture(alert.address, picturePath("6-alert.png"));
    if (tray) {
        screenPicture(picturePath("6-screen.png"));
    }
    say("resident at the end: tavrel-antivirus " + app.residentSize() + ", TavrelUIServer " +
        agent.residentSize());
}

int signalPipe[2] = {-1, -1};
void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char** argv) {
    RoadCommandLine line;
    if (const std::optional<int> status = readCommandLine(argc, argv, line)) {
        return *status;
    }
    std::map<std::string, QString>& options = line.options;
    const bool stay = line.stay;
    const bool tray = line.tray;
    const bool updateRoad = line.updateRoad;
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    QApplication application(argc, argv);
    if (!QDBusConnection::sessionBus().isConnected()) {
        fail("no session bus");
    }
    QTemporaryDir hookFolder(QDir::tempPath() + QStringLiteral("/tavrel-road-XXXXXX"));
    if (!hookFolder.isValid()) {
        fail("no folder for the hook's sockets");
    }
    ::chmod(QFile::encodeName(hookFolder.path()).constData(), 0700);

    QProcess trayer;
    if (tray) {
        trayer.setProcessChannelMode(QProcess::ForwardedChannels);
        trayer.start(QStringLiteral("trayer"),
                     {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                      "--height", "28", "--tint", "0x303030", "--transparent", "false"});
        if (!trayer.waitForStarted(10'000) ||
            !eventually([] { return QSystemTrayIcon::isSystemTrayAvailable(); })) {
            fail("no system tray (trayer)");
        }
    }

    Program agent("TavrelUIServer", options["agent"], options["hook"], hookFolder.path());
    std::optional<Program> app;
    if (updateRoad) {
        runUpdateRoad(agent, options["pictures"], hookFolder.path());
        say("resident at the end: TavrelUIServer " + agent.residentSize());
    } else {
        app.emplace("tavrel-antivirus", options["application"], options["hook"], hookFolder.path());
        runMainRoad(agent, *app, options, hookFolder.path(), tray);
    }

    if (stay) {
        if (::pipe2(signalPipe, O_CLOEXEC) != 0) {
            fail("no pipe");
        }
        static_cast<void>(std::signal(SIGINT, onSignal));
        static_cast<void>(std::signal(SIGTERM, onSignal));
        // Whoever started the road (the bus's runner, say) ending ends it too, and the programs.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() == 1) {
            onSignal(SIGTERM);
        }
        QSocketNotifier stop(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(&stop, &QSocketNotifier::activated, [] { QApplication::quit(); });
        say("the programs stay open until this program is stopped");
        QApplication::exec();
    }
    if (tray) {
        trayer.terminate();
        trayer.waitForFinished(10'000);
    }
    return 0;
}

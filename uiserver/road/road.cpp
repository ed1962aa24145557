// tavrel-road: a person's main road through the two desktop programs, the application
// (tavrel-antivirus) and the tray agent (TavrelUIServer), started here on the X display and the
// session bus this program was given, beside daemons already running. It scans a folder from the
// application as the file manager asks it (D-Bus), sees the threat found and listed in the
// Quarantine Manager, unlocks and cleans it up; opens the preferences (D-Bus), switches on-access
// scanning off and on and sees the tray look follow; then opens an infected file in the guarded
// folder, is refused, and sees the agent's alert window. Windows are read and pressed through a
// library preloaded into both programs (ui_hook.cpp). Each step prints a line and leaves a PNG
// picture in the pictures folder; at the end it prints both programs' resident sizes.
//
// Usage: tavrel-road --application PATH --agent PATH --hook PATH --scan FOLDER --threat NAME
//                    --infected FILE --pictures FOLDER [--tray] [--stay]
// --tray starts a system tray (trayer) first, for a display without one; --stay leaves the
// programs open until this program gets SIGINT or SIGTERM. Exit status 0 when every step
// happened, 1 at the first that did not (it says which), 2 for bad arguments.
//
// Threads: main only.
#include "app/common/qt/artwork.h"
#include "uiserver/road/road_hook.h"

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
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace tavrel::uiserver::road;

namespace {

constexpr auto kPatience = 30s;

void say(const std::string& line) {
    std::cout << line << std::endl;
}

[[noreturn]] void fail(const std::string& why) {
    std::cerr << "tavrel-road: " << why << std::endl;
    std::exit(1);
}

// Polls `done` until it holds or `timeout` passes, serving this program's events between polls.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return true;
}

// One window of a program as the hook describes it.
struct Window {
    std::string address; // "#N", how the hook names it while the windows stay as they are
    std::string title;
    bool modal = false;
    std::vector<std::string> labels;
    std::vector<std::string> buttons; // "text", enabled ones only
    std::vector<std::vector<std::string>> rows;

    bool hasLabel(const std::string& text) const {
        return std::find(labels.begin(), labels.end(), text) != labels.end();
    }
    bool hasButton(const std::string& text) const {
        return std::find(buttons.begin(), buttons.end(), text) != buttons.end();
    }
    // The file of the list's row that names this threat and one of these files, "" for none.
    std::string listedFile(const std::string& threat, const QStringList& files) const {
        for (const auto& row : rows) {
            if (std::find(row.begin(), row.end(), threat) == row.end()) {
                continue;
            }
            for (const std::string& cell : row) {
                if (files.contains(QString::fromStdString(cell))) {
                    return cell;
                }
            }
        }
        return "";
    }
};

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t tab = line.find('\t', start);
        parts.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) {
            return parts;
        }
        start = tab + 1;
    }
}

// A desktop program started with the hook, and the requests to it.
class Program {
  public:
    Program(std::string name, const QString& path, const QString& hook, const QString& folder)
        : name_(std::move(name)),
          socket_(folder.toStdString() + "/" + QFileInfo(path).fileName().toStdString()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LD_PRELOAD"), hook);
        environment.insert(QString::fromLatin1(kHookFolderVariable), folder);
        // The sanitizer runtime need not come first where the hook is preloaded before it.
        const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           asan + (asan.isEmpty() ? "" : ":") + "verify_asan_link_order=0");
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::ForwardedChannels);
        process_.start(path, {});
        if (!process_.waitForStarted(10'000)) {
            fail(name_ + " did not start: " + process_.errorString().toStdString());
        }
        if (!eventually([this] { return ask("windows").has_value(); })) {
            fail(name_ + " did not answer on " + socket_);
        }
    }
    ~Program() {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(10'000)) {
                process_.kill();
                process_.waitForFinished(10'000);
            }
        }
    }

    std::optional<std::string> ask(const std::string& request) const {
        return tavrel::uiserver::road::ask(socket_, request);
    }
    // A request that must succeed.
    std::string order(const std::string& request) const {
        const std::optional<std::string> answer = ask(request);
        if (!answer || answer->rfind("ok", 0) != 0) {
            fail(name_ + " refused \"" + request + "\": " + answer.value_or("(no answer)") + "\n" +
                 ask("windows").value_or(""));
        }
        return *answer;
    }

    std::vector<Window> windows() const {
        std::vector<Window> windows;
        std::string text = ask("windows").value_or("");
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            const std::vector<std::string> parts = fields(text.substr(start, end - start));
            start = end == std::string::npos ? text.size() : end + 1;
            if (parts[0] == "window") {
                windows.push_back({"#" + std::to_string(windows.size()),
                                   parts.at(1),
                                   parts.size() > 2 && parts[2] == "<modal>",
                                   {},
                                   {},
                                   {}});
            } else if (windows.empty()) {
                continue;
            } else if (parts[0] == "label") {
                windows.back().labels.push_back(parts.at(1));
            } else if (parts[0] == "button" && parts.size() == 4 && parts[3] == "enabled") {
                windows.back().buttons.push_back(parts[1].empty() ? parts[2] : parts[1]);
            } else if (parts[0] == "row") {
                windows.back().rows.emplace_back(parts.begin() + 1, parts.end());
            }
        }
        return windows;
    }
    // The first visible window of that title that satisfies `ready`, waited for.
    Window awaitWindow(const std::string& title, const std::string& what,
                       const std::function<bool(const Window&)>& ready) const {
        Window found;
        if (!eventually([&] {
                for (const Window& window : windows()) {
                    if (window.title.find(title) != std::string::npos && ready(window)) {
                        found = window;
                        return true;
                    }
                }
                return false;
            })) {
            fail(name_ + ": no window \"" + title + "\" " + what + "\n" +
                 ask("windows").value_or(""));
        }
        return found;
    }
    Window awaitModal(const std::string& what) const {
        Window found;
        if (!eventually([&] {
                for (const Window& window : windows()) {
                    if (window.modal) {
                        found = window;
                        return true;
                    }
                }
                return false;
            })) {
            fail(name_ + ": no dialog " + what + "\n" + ask("windows").value_or(""));
        }
        return found;
    }
    bool hasWindow(const std::string& title) const {
        for (const Window& window : windows()) {
            if (window.title.find(title) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    void click(const std::string& title, const std::string& button) const {
        order("click\t" + title + "\t" + button);
    }
    void picture(const std::string& title, const QString& file) const {
        order("grab\t" + title + "\t" + file.toStdString());
        if (QImage(file).isNull()) {
            fail("no picture " + file.toStdString());
        }
    }
    qint64 pid() const { return process_.processId(); }
    std::string residentSize() const {
        std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmRSS:", 0) == 0) {
                return line.substr(line.find_first_not_of(" \t", 6));
            }
        }
        return "(unknown)";
    }

  private:
    std::string name_;
    std::string socket_;
    QProcess process_;
};

// The tray icon's look: the name of the agent's image the tray icon shows. Some artwork shares
// an image (the application's icon is also the tray's "application" look), so the tray's own
// looks are tried first.
std::string trayLook(const Program& agent, const QString& folder) {
    const QString file = folder + QStringLiteral("/tray.png");
    const std::optional<std::string> answer = agent.ask("tray\t" + file.toStdString());
    if (!answer || answer->rfind("ok", 0) != 0) {
        return "";
    }
    const QImage shown = QImage(file).convertToFormat(QImage::Format_ARGB32);
    QStringList names = {QStringLiteral("application"), QStringLiteral("application_disabled"),
                         QStringLiteral("error"), QStringLiteral("error_disabled"),
                         QStringLiteral("alert")};
    names += tavrel::app::artworkNames();
    for (const QString& name : names) {
        const QImage look = tavrel::app::artworkNamed(name)
                                .pixmap(kTrayImageSize)
                                .toImage()
                                .convertToFormat(QImage::Format_ARGB32);
        if (look == shown) {
            return name.toStdString();
        }
    }
    return "(unknown look)";
}

bool lookIsOn(const std::string& look) {
    return look == "application" || look == "error";
}
bool lookIsOff(const std::string& look) {
    return look == "application_disabled" || look == "error_disabled";
}

// The whole screen, where the system tray shows the icon.
void screenPicture(const QString& file) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr || !screen->grabWindow(0).save(file, "PNG")) {
        fail("cannot take the screen's picture " + file.toStdString());
    }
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

int signalPipe[2] = {-1, -1};
void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    QApplication application(argc, argv);
    std::map<std::string, QString> options;
    bool stay = false;
    bool tray = false;
    const QStringList arguments = QApplication::arguments();
    for (qsizetype index = 1; index < arguments.size(); ++index) {
        const QString& argument = arguments[index];
        if (argument == QLatin1String("--stay")) {
            stay = true;
        } else if (argument == QLatin1String("--tray")) {
            tray = true;
        } else if (argument.startsWith(QLatin1String("--")) && index + 1 < arguments.size()) {
            options[argument.mid(2).toStdString()] = arguments[++index];
        } else {
            std::fprintf(stderr, "tavrel-road: unexpected argument %s\n", qPrintable(argument));
            return 2;
        }
    }
    for (const char* name :
         {"application", "agent", "hook", "scan", "threat", "infected", "pictures"}) {
        if (options[name].isEmpty()) {
            std::fprintf(stderr, "tavrel-road: --%s is missing\n", name);
            return 2;
        }
    }
    const QString pictures = options["pictures"];
    const std::string threat = options["threat"].toStdString();
    const auto picturePath = [&](const std::string& name) {
        return pictures + QLatin1Char('/') + QString::fromStdString(name);
    };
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
    Program app("tavrel-antivirus", options["application"], options["hook"], hookFolder.path());
    if (!eventually([] {
            return QDBusConnection::sessionBus().interface()->isServiceRegistered(
                QStringLiteral("com.tavrel.AntiVirus"));
        })) {
        fail("the application took no bus name");
    }
    std::string look;
    if (!eventually([&] { return lookIsOn(look = trayLook(agent, hookFolder.path())); })) {
        fail("the tray look is not on: " + look);
    }
    say("tray on: " + look);

    // A folder scan, as the file manager asks for it.
    if (!callApplication(QStringLiteral("ScanFinderItems"), {QStringList{options["scan"]}})) {
        fail("ScanFinderItems refused");
    }
    // The application's scan window and the folder scan's window share their title; the folder
    // scan's names the folder.
    const std::string scanTitle = "Tavrel Anti-Virus";
    const std::string folderLabel =
        "\"" + QFileInfo(options["scan"]).fileName().toStdString() + "\"";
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
    const QStringList scannedFiles = QDir(options["scan"]).entryList(QDir::Files);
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
                look = trayLook(agent, hookFolder.path());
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
    const std::string infected = options["infected"].toStdString();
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
    if (!eventually([&] { return (look = trayLook(agent, hookFolder.path())) == "alert"; })) {
        std::cerr << "tavrel-road: the tray look is " << look << std::endl;
    }
    say("tray: " + look);
    agent.picture(alert.address, picturePath("6-alert.png"));
    if (tray) {
        screenPicture(picturePath("6-screen.png"));
    }
    say("resident at the end: tavrel-antivirus " + app.residentSize() + ", TavrelUIServer " +
        agent.residentSize());

    if (stay) {
        if (::pipe2(signalPipe, O_CLOEXEC) != 0) {
            fail("no pipe");
        }
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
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

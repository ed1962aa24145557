/*
 * Drives a separate desktop program through text requests to its hook and turns the tab-separated
 * answers into windows, menu items and look names. Every request opens its own connection, so
 * little is kept between calls besides the child process, its socket path and the tray looks read
 * so far. Presses are acknowledged before their effect shows, so a road presses first and then
 * polls fresh listings. A required step that does not happen ends the road through fail().
 */
#include "tools/tavrel-road/road_program.h"

#include "desktop/qt/artwork.h"
#include "platform/testsupport/eventually.h"
#include "tools/tavrel-road/road_hook.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>

namespace tavrel::road {

void say(const std::string& line) {
    std::cout << line << std::endl;
}

void fail(const std::string& why) {
    std::cerr << "tavrel-road: " << why << std::endl;
    std::exit(1);
}

// Between tries it serves Qt events for up to 20 ms, then sleeps 20 ms so as not to spin. No
// events are served while `done` itself blocks on a request.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return testing::eventually(done, timeout, [] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    });
}

// Compares the whole text as the hook sends it: a line break in a label arrives as a backslash and
// an n, a tab as a space.
bool Window::hasLabel(const std::string& text) const {
    return std::find(labels.begin(), labels.end(), text) != labels.end();
}

bool Window::hasButton(const std::string& text) const {
    return std::find(buttons.begin(), buttons.end(), text) != buttons.end();
}

std::string Window::labelStartingWith(const std::string& start) const {
    for (const std::string& label : labels) {
        if (label.rfind(start, 0) == 0) {
            return label;
        }
    }
    return "";
}

// A row counts only if a cell equals the threat exactly. One that holds none of `files` does not
// end the search, so a threat listed for several files is still told apart.
std::string Window::listedFile(const std::string& threat, const QStringList& files) const {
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

namespace {

// Empty words are kept, so positions stay fixed: "button\t\tClose\tenabled" gives four words, the
// second empty. Even an empty line gives one word, which is why callers may read parts[0]
// unchecked.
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

// The answer's lines, each split into its tab-separated words.
std::vector<std::vector<std::string>> answerLines(const std::string& text) {
    std::vector<std::vector<std::string>> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(fields(text.substr(start, end - start)));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

} // namespace

Program::Program(std::string name, const QString& path, const QString& hook, const QString& folder)
    : name_(std::move(name)),
      socket_(folder.toStdString() + "/" + QFileInfo(path).fileName().toStdString()) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), hook);
    environment.insert(QString::fromLatin1(kHookFolderVariable), folder);
    // The sanitizer runtime need not come first where the hook is preloaded before it.
    const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    // Options already set are kept and this one goes last: "a=1" becomes
    // "a=1:verify_asan_link_order=0".
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       asan + (asan.isEmpty() ? "" : ":") + "verify_asan_link_order=0");
    process_.setProcessEnvironment(environment);
    process_.setProcessChannelMode(QProcess::ForwardedChannels);
    process_.start(path, {});
    if (!process_.waitForStarted(10'000)) {
        fail(name_ + " did not start: " + process_.errorString().toStdString());
    }
    // The process runs before its hook listens, so early requests fail to connect and come back
    // empty. Asking until one is answered keeps later calls from meeting a socket that is not
    // there yet.
    if (!eventually([this] { return ask("windows").has_value(); })) {
        fail(name_ + " did not answer on " + socket_);
    }
}

Program::~Program() {
    if (process_.state() != QProcess::NotRunning) {
        // The program is asked to quit first and killed only after 10 s; the last wait lets it end
        // before process_ is destroyed.
        process_.terminate();
        if (!process_.waitForFinished(10'000)) {
            process_.kill();
            process_.waitForFinished(10'000);
        }
    }
}

std::optional<std::string> Program::ask(const std::string& request) const {
    affinity_.check();
    return road::ask(socket_, request);
}

// Any answer starting with "ok" passes, such as "ok\tshown". The "windows" and "menu" listings
// carry no "ok", so they must go through ask().
std::string Program::order(const std::string& request) const {
    affinity_.check();
    const std::optional<std::string> answer = ask(request);
    if (!answer || answer->rfind("ok", 0) != 0) {
        fail(name_ + " refused \"" + request + "\": " + answer.value_or("(no answer)") + "\n" +
             ask("windows").value_or(""));
    }
    return *answer;
}

std::vector<Window> Program::windows() const {
    affinity_.check();
    std::vector<Window> windows;
    for (const std::vector<std::string>& parts : answerLines(ask("windows").value_or(""))) {
        if (parts[0] == "window") {
            Window window;
            window.address = "#" + std::to_string(windows.size());
            window.title = parts.at(1);
            window.modal = parts.size() > 2 && parts[2] == "<modal>";
            windows.push_back(std::move(window));
        } else if (windows.empty()) {
            continue;
        } else if (parts[0] == "label") {
            windows.back().labels.push_back(parts.at(1));
        } else if (parts[0] == "button" && parts.size() == 4 && parts[3] == "enabled") {
            // A button without text goes by its tool tip; the hook's click accepts either.
            windows.back().buttons.push_back(parts[1].empty() ? parts[2] : parts[1]);
        } else if (parts[0] == "row") {
            windows.back().rows.emplace_back(parts.begin() + 1, parts.end());
        } else if (parts[0] == "progress" && parts.size() == 4) {
            windows.back().progress.push_back({std::atoi(parts[1].c_str()),
                                               std::atoi(parts[2].c_str()),
                                               std::atoi(parts[3].c_str())});
        }
    }
    return windows;
}

// Each try reads a fresh listing, so title and contents come from the same answer. The window
// returned is a snapshot and does not follow later changes.
Window Program::awaitWindow(const std::string& title, const std::string& what,
                            const std::function<bool(const Window&)>& ready) const {
    affinity_.check();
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
        fail(name_ + ": no window \"" + title + "\" " + what + "\n" + ask("windows").value_or(""));
    }
    return found;
}

Window Program::awaitModal(const std::string& what) const {
    affinity_.check();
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

bool Program::hasWindow(const std::string& title) const {
    affinity_.check();
    for (const Window& window : windows()) {
        if (window.title.find(title) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The answer comes before the press takes effect, so whatever it opens must be waited for, with
// awaitWindow() or awaitModal().
void Program::click(const std::string& title, const std::string& button) const {
    affinity_.check();
    order("click\t" + title + "\t" + button);
}

void Program::picture(const std::string& title, const QString& file) const {
    affinity_.check();
    order("grab\t" + title + "\t" + file.toStdString());
    if (QImage(file).isNull()) {
        fail("no picture " + file.toStdString());
    }
}

std::vector<MenuItem> Program::trayMenu() const {
    affinity_.check();
    const std::optional<std::string> answer = ask("menu");
    // An empty answer is a menu without visible items and gives an empty list; only no answer or
    // an "error" line stops the road.
    if (!answer || answer->rfind("error", 0) == 0) {
        fail(name_ + " showed no tray menu: " + answer.value_or("(no answer)"));
    }
    std::vector<MenuItem> items;
    for (const std::vector<std::string>& parts : answerLines(*answer)) {
        if (parts[0] == "item" && parts.size() == 3) {
            items.push_back({parts[1], parts[2] == "enabled"});
        }
    }
    return items;
}

void Program::choose(const std::string& text) const {
    affinity_.check();
    order("choose\t" + text);
}

std::string Program::residentSize() const {
    affinity_.check();
    std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // 6 is the length of "VmRSS:", so "VmRSS:\t  51234 kB" gives "51234 kB".
            return line.substr(line.find_first_not_of(" \t", 6));
        }
    }
    return "(unknown)";
}

// Images of different formats compare unequal, so both sides become ARGB32, and the artwork is
// drawn at the size the hook saves. The first equal image wins, so the order of `names` decides
// the result.
std::string lookNamed(const QString& file) {
    const QImage shown = QImage(file).convertToFormat(QImage::Format_ARGB32);
    QStringList names = {QStringLiteral("application"), QStringLiteral("application_disabled"),
                         QStringLiteral("error"), QStringLiteral("error_disabled"),
                         QStringLiteral("alert")};
    names += app::artworkNames();
    for (const QString& name : names) {
        const QImage look = app::artworkNamed(name)
                                .pixmap(kTrayImageSize)
                                .toImage()
                                .convertToFormat(QImage::Format_ARGB32);
        if (look == shown) {
            return name.toStdString();
        }
    }
    return "(unknown look)";
}

std::string trayLook(const Program& agent, const QString& folder) {
    const QString file = folder + QStringLiteral("/tray.png");
    // Uses ask() and not order(), since having no tray icon is an ordinary result here. The hook
    // saves the file before it answers, so it can be read at once.
    const std::optional<std::string> answer = agent.ask("tray\t" + file.toStdString());
    if (!answer || answer->rfind("ok", 0) != 0) {
        return "";
    }
    return lookNamed(file);
}

bool lookIsOn(const std::string& look) {
    return look == "application" || look == "error";
}

// Not the opposite of lookIsOn(): "alert", "" and "(unknown look)" are neither.
bool lookIsOff(const std::string& look) {
    return look == "application_disabled" || look == "error_disabled";
}

bool TrayLooks::refresh() {
    affinity_.check();
    // Sending the number of looks already held makes the hook save only the newer ones. With 2
    // held and 5 recorded, it writes look-2.png to look-4.png and answers "ok\t5\t" and the tool
    // tip; the loop then names those three files.
    const std::optional<std::string> answer =
        agent_.ask("looks\t" + folder_.toStdString() + "\t" + std::to_string(looks_.size()));
    if (!answer || answer->rfind("ok\t", 0) != 0) {
        return false;
    }
    const std::vector<std::string> parts = fields(*answer);
    const auto count = static_cast<std::size_t>(std::atoll(parts.at(1).c_str()));
    while (looks_.size() < count) {
        looks_.push_back(lookNamed(file(looks_.size())));
    }
    toolTip_ = parts.size() > 2 ? parts[2] : "";
    return true;
}

// The name must match the one the hook writes for the same index.
QString TrayLooks::file(std::size_t index) const {
    affinity_.check();
    return folder_ + QStringLiteral("/look-%1.png").arg(index);
}

void screenPicture(const QString& file) {
    QScreen* screen = QGuiApplication::primaryScreen();
    // Window 0 stands for the whole screen; having no screen or failing to write the file stops
    // the road.
    if (screen == nullptr || !screen->grabWindow(0).save(file, "PNG")) {
        fail("cannot take the screen's picture " + file.toStdString());
    }
}

} // namespace tavrel::road

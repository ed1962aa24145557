// What the roads of tavrel-road share: a desktop program started with the hook library
// (ui_hook.cpp) and the requests that read and press its windows, its tray icon and the icon's
// menu; the names of the looks the tray icon shows; the wait for a condition that serves the
// road's own events meanwhile; and the way a road says a step happened or stops at one that did
// not. Not for the delivered programs.
//
// Threads: main only.
#pragma once

#include "platform/runloop/thread_affinity.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::road {

// How long a step may take to show: it bounds a step that never comes. A scan's first window on a
// busy machine (a sanitized worker starting and loading the engine) took longer than 30 s.
inline constexpr std::chrono::seconds kPatience{120};

// Prints one line of what the road saw.
void say(const std::string& line);
// Stops the road at a step that did not happen: says why and exits with status 1.
[[noreturn]] void fail(const std::string& why);

// Polls `done` until it holds or `timeout` passes, serving this program's events between polls:
// the tests' `eventually` with the road's patience.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = kPatience);

// One window of a program as the hook describes it.
struct Window {
    struct Progress {
        int value = 0;
        int minimum = 0;
        int maximum = 0;
    };

    std::string address; // "#N", how the hook names it while the windows stay as they are
    std::string title;
    bool modal = false;
    std::vector<std::string> labels;
    std::vector<std::string> buttons; // "text", enabled ones only
    std::vector<std::vector<std::string>> rows;
    std::vector<Progress> progress; // the visible progress bars

    bool hasLabel(const std::string& text) const;
    bool hasButton(const std::string& text) const;
    // The first label that starts with `start`, "" for none.
    std::string labelStartingWith(const std::string& start) const;
    // The file of the list's row that names this threat and one of these files, "" for none.
    std::string listedFile(const std::string& threat, const QStringList& files) const;
};

// One item of the tray icon's menu.
struct MenuItem {
    std::string text;
    bool enabled = false;
};

// A desktop program started with the hook, and the requests to it. The constructor returns
// once the hook answers.
class Program {
  public:
    Program(std::string name, const QString& path, const QString& hook, const QString& folder);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    std::optional<std::string> ask(const std::string& request) const;
    // A request that must succeed.
    std::string order(const std::string& request) const;

    std::vector<Window> windows() const;
    // The first visible window of that title that satisfies `ready`, waited for.
    Window awaitWindow(const std::string& title, const std::string& what,
                       const std::function<bool(const Window&)>& ready) const;
    Window awaitModal(const std::string& what) const;
    bool hasWindow(const std::string& title) const;

    void click(const std::string& title, const std::string& button) const;
    void picture(const std::string& title, const QString& file) const;

    // The tray icon's menu as it shows when opened.
    std::vector<MenuItem> trayMenu() const;
    // Opens the tray icon's menu and clicks the item `text`, which must be enabled.
    void choose(const std::string& text) const;

    qint64 pid() const { return process_.processId(); }
    std::string residentSize() const;

  private:
    std::string name_;
    std::string socket_;
    QProcess process_;
    ThreadAffinity affinity_;
};

// The name of the agent's artwork an image of the tray icon shows, "(unknown look)" for none.
// Some artwork shares an image (the application's icon is also the tray's "application" look),
// so the tray's own looks are tried first.
std::string lookNamed(const QString& file);

// The tray icon's look now, "" while it has none.
std::string trayLook(const Program& agent, const QString& folder);

bool lookIsOn(const std::string& look);
bool lookIsOff(const std::string& look);

// Every look given to the tray icon, in order, and its tool tip, as the hook recorded them.
class TrayLooks {
  public:
    TrayLooks(const Program& agent, QString folder) : agent_(agent), folder_(std::move(folder)) {}

    // Reads the looks given since the last call; false when the agent did not answer.
    bool refresh();
    const std::vector<std::string>& looks() const { return looks_; }
    std::string last() const { return looks_.empty() ? std::string() : looks_.back(); }
    const std::string& toolTip() const { return toolTip_; }
    // The image of look `index` as the tray showed it.
    QString file(std::size_t index) const;

  private:
    const Program& agent_;
    QString folder_;
    std::vector<std::string> looks_;
    std::string toolTip_;
    ThreadAffinity affinity_;
};

// The whole screen, where the system tray shows the icon.
void screenPicture(const QString& file);

} // namespace tavrel::road

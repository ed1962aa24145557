#include "tools/tavrel-road/update_road.h"

#include "clients/autoupdate/update_message.h"
#include "uiserver/gw_texts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>

namespace tavrel::road {
namespace {

constexpr const char* kMonitorTitle = "Tavrel AutoUpdate";
constexpr std::int32_t kLastState = autoupdate::kGWStateWnpxDownloading;

// What the monitor's status line says for a record of `state` with nothing else filled in.
std::string stateText(std::int32_t state) {
    autoupdate::GWStatusRecord record{};
    record.state = state;
    return uiserver::GWState2String(record);
}

// The state whose text the monitor's status line shows, -1 for none.
int stateShown(const std::string& status) {
    for (std::int32_t state = 0; state <= kLastState; ++state) {
        if (stateText(state) == status) {
            return state;
        }
    }
    return -1;
}

bool isUpdatingLook(const std::string& look) {
    return look.rfind("updating", 0) == 0;
}

bool isMonitor(const Window& window) {
    return window.title == kMonitorTitle && !window.labels.empty();
}

std::string join(const std::vector<std::string>& texts, const std::string& between) {
    std::string joined;
    for (const std::string& text : texts) {
        joined += (joined.empty() ? "" : between) + text;
    }
    return joined;
}

// The status menu's item `text`, or a disabled one without text when it has none.
MenuItem menuItem(const std::vector<MenuItem>& menu, const std::string& text) {
    for (const MenuItem& item : menu) {
        if (item.text == text) {
            return item;
        }
    }
    return {};
}

// The status line: the menu's first item.
std::string statusLine(const Program& agent) {
    const std::vector<MenuItem> menu = agent.trayMenu();
    return menu.empty() ? std::string() : menu.front().text;
}

void refreshLooks(TrayLooks& looks) {
    if (!looks.refresh()) {
        fail("TavrelUIServer did not tell the tray icon's looks");
    }
}

// The monitor mid-download with its bar part-way, and its picture showing the same: the picture
// is taken between two readings that agree.
Window pictureMidDownload(const Program& agent, const QString& file) {
    const auto midDownload = [](const Window& window) {
        return isMonitor(window) && window.labels.front().rfind("Downloading", 0) == 0 &&
               std::any_of(window.progress.begin(), window.progress.end(), [](const auto& bar) {
                   return bar.value > bar.minimum && bar.value < bar.maximum;
               });
    };
    Window seen;
    if (!eventually([&] {
            const Window before = agent.awaitWindow(kMonitorTitle, "downloading", midDownload);
            agent.picture(before.address, file);
            for (const Window& after : agent.windows()) {
                if (after.address == before.address && midDownload(after) &&
                    after.labels == before.labels) {
                    seen = after;
                    return true;
                }
            }
            return false;
        })) {
        fail("no picture of the monitor mid-download");
    }
    return seen;
}

// The looks in a row, each as the tray showed it above its name.
void pictureOfLooks(const TrayLooks& looks, const std::vector<std::size_t>& shown,
                    const QString& file) {
    QWidget strip;
    strip.setStyleSheet(QStringLiteral("background: #2b2b2b; color: #eeeeee"));
    auto* row = new QHBoxLayout(&strip);
    for (const std::size_t index : shown) {
        auto* cell = new QWidget(&strip);
        auto* column = new QVBoxLayout(cell);
        auto* image = new QLabel(cell);
        image->setPixmap(QPixmap(looks.file(index)));
        image->setAlignment(Qt::AlignCenter);
        auto* text = new QLabel(QString::fromStdString(looks.looks()[index]), cell);
        text->setAlignment(Qt::AlignCenter);
        column->addWidget(image);
        column->addWidget(text);
        row->addWidget(cell);
    }
    strip.ensurePolished();
    strip.resize(strip.sizeHint());
    if (!strip.grab().save(file, "PNG")) {
        fail("cannot write " + file.toStdString());
    }
}

} // namespace

void runUpdateRoad(const Program& agent, const QString& pictures, const QString& scratch) {
    const auto picturePath = [&](const char* name) {
        return pictures + QLatin1Char('/') + QLatin1String(name);
    };
    TrayLooks looks(agent, scratch);
    // Settled: on-access scanning on, and the daemon's last run (up to date) received.
    const std::string upToDate = stateText(autoupdate::kGWStateUpToDate);
    if (!eventually([&] {
            return looks.refresh() && looks.last() == "application" && looks.toolTip() == upToDate;
        })) {
        fail("the tray did not settle: " + join(looks.looks(), " ") + ", tool tip \"" +
             looks.toolTip() + "\"");
    }
    const std::string settled = looks.last();
    const std::size_t settledIndex = looks.looks().size() - 1;
    say("tray before: " + settled);
    if (agent.hasWindow(kMonitorTitle)) {
        fail("the update monitor is open before the run");
    }

    // The status menu as the user opens it: the items follow the daemon's answer to the question
    // each opening sends, which may come after the menu is shown.
    std::vector<MenuItem> menu;
    if (!eventually([&] {
            menu = agent.trayMenu();
            return menuItem(menu, "Update Now").enabled && !menuItem(menu, "Cancel Update").enabled;
        })) {
        fail("the status menu does not offer Update Now alone");
    }
    agent.choose("Update Now");
    say("update now chosen");

    // The command's notification opens the monitor.
    const Window opened = agent.awaitWindow(kMonitorTitle, "opened", isMonitor);
    say("monitor opened: " + opened.labels.front());
    std::string monitorItem = "(none)";
    for (const MenuItem& item : agent.trayMenu()) {
        if (item.text.find("AutoUpdate Window") != std::string::npos) {
            monitorItem = item.text;
        }
    }
    say("monitor item: " + monitorItem);

    // Mid-run: the download the server holds back, the icon animating.
    const Window midRun =
        pictureMidDownload(agent, picturePath("update-1-monitor-downloading.png"));
    refreshLooks(looks);
    say("monitor mid-run: " + join(midRun.labels, " / "));
    say("tray during: " + looks.last() + ", status line: " + statusLine(agent));

    // The end: state 1 on the monitor, the animation stopped and the look back.
    const std::string updated = stateText(autoupdate::kGWStateUpdated);
    Window ended;
    if (!eventually([&] {
            refreshLooks(looks);
            for (const Window& window : agent.windows()) {
                if (isMonitor(window) && window.labels.front() == updated &&
                    !isUpdatingLook(looks.last())) {
                    ended = window;
                    return true;
                }
            }
            return false;
        })) {
        fail("the run did not end updated: " + join(looks.looks(), " "));
    }
    say("monitor state: " + std::to_string(stateShown(ended.labels.front())));
    say("monitor at the end: " + join(ended.labels, " / "));
    say(std::string("progress bar at the end: ") + (ended.progress.empty() ? "hidden" : "shown"));
    // Vigimon reloads the new data as the installation ends; the look settles once it is back.
    if (!eventually([&] {
            refreshLooks(looks);
            return looks.last() == settled;
        })) {
        fail("the tray look did not come back: " + join(looks.looks(), " "));
    }
    say("tray after: " + looks.last() + ", status line: " + statusLine(agent));
    agent.picture(ended.address, picturePath("update-2-monitor-updated.png"));

    // The looks as the tray showed them: before, the first and last frames, after.
    const std::vector<std::string>& given = looks.looks();
    const auto firstFrame = std::find_if(given.begin(), given.end(), isUpdatingLook);
    const auto lastFrame = std::find_if(given.rbegin(), given.rend(), isUpdatingLook);
    if (firstFrame == given.end()) {
        fail("the icon never animated: " + join(given, " "));
    }
    std::vector<std::size_t> shown{settledIndex,
                                   static_cast<std::size_t>(firstFrame - given.begin())};
    const auto lastIndex = static_cast<std::size_t>(given.rend() - lastFrame - 1);
    if (given[lastIndex] != *firstFrame) {
        shown.push_back(lastIndex);
    }
    shown.push_back(given.size() - 1);
    pictureOfLooks(looks, shown, picturePath("update-3-tray-looks.png"));
    // Stopped: no frame after the run's last, however long the pictures took.
    refreshLooks(looks);
    std::size_t framesAfter = 0;
    for (std::size_t index = lastIndex + 1; index < looks.looks().size(); ++index) {
        framesAfter += isUpdatingLook(looks.looks()[index]) ? 1 : 0;
    }
    say("animation frames: " +
        std::to_string(std::count_if(given.begin(), given.end(), isUpdatingLook)) +
        ", after the run: " + std::to_string(framesAfter) + ", tray at the end: " + looks.last());

    // Whatever else the agent showed (an error alert, say).
    for (const Window& window : agent.windows()) {
        if (window.title != kMonitorTitle) {
            say("window shown: " + window.title + " / " + join(window.labels, " / "));
        }
    }
}

} // namespace tavrel::road

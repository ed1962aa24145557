// A StatusItemView that shows nothing and remembers what the icon controller asked of it, a
// shell that does nothing, and the icon's environment made of them. Test and benchmark code only.
#pragma once

#include "uiserver/menu_icon.h"
#include "uiserver/status_item_view.h"

#include <QMenu>
#include <QString>

namespace tavrel::uiserver::testing {

class FakeStatusItemView : public StatusItemView {
  public:
    void create() override {
        ++created;
        exists = true;
        image.clear();
        toolTip.clear();
    }
    void remove() override { exists = false; }
    void setImage(const QString& name) override { image = name; }
    void setToolTip(const QString& text) override { toolTip = text; }
    void setMenu(QMenu* attached) override { menu = attached; }

    int created = 0;
    bool exists = false;
    QString image;
    QString toolTip;
    QMenu* menu = nullptr;
};

struct SilentShell : MenuIconShell {
    void scanLocalDrives() override {}
    void displayApplicationPreferences() override {}
    void displayScanWindow() override {}
    void displayQuarantineManager() override {}
    void displayAboutPanel() override {}
    void readLogFilePath(std::function<void(const std::string&)> answered) override {
        answered("");
    }
};

// An icon that posts nothing, sees no Alt key and polls no scan server.
inline MenuIconEnvironment quietEnvironment(StatusItemView& view, AgentPreferences& preferences,
                                            MenuIconShell& shell) {
    MenuIconEnvironment environment;
    environment.view = &view;
    environment.preferences = &preferences;
    environment.shell = &shell;
    environment.post = [](std::string_view) {};
    environment.optionKeyHeld = [] { return false; };
    environment.requestScanPoll = [] {};
    return environment;
}

} // namespace tavrel::uiserver::testing

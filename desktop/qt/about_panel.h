// QDMAboutPanelInfo and the About panel of the desktop application and the tray agent: the
// suite's icon and name, the product version, the change-list number only when Alt (the Option
// key) is held, and credits with the engine and virus-data versions and a link to the maker's
// home page. Values come from the settings daemon's version dictionary, asked without waiting:
// the panel opens at once, with those values empty, and shows them when the daemon answers (a
// stopped daemon must not freeze the GUI thread); when none can be had, they stay empty.
//
// The values are other programs' words: they are shown as text, never read as markup.
//
// Threads: the GUI thread, which has the main run loop.
#pragma once

#include "platform/plist/value.h"

#include <QDialog>
#include <QIcon>
#include <QString>
#include <memory>
#include <optional>

class QLabel;

namespace tavrel {
class KVQGlobalSettingsClient;
}

namespace tavrel::app {

struct AboutPanelOptions {
    QString credits; // rich text, every value escaped
    QString applicationName;
    QString version; // the change-list number, or ""
    QString applicationVersion;
    QIcon applicationIcon;
};

class QDMAboutPanelInfo {
  public:
    // aboutPanelInfo: from the settings daemon's version dictionary (nullopt: none could be had).
    static AboutPanelOptions aboutPanelInfoFrom(const std::optional<pl::Dictionary>& versions,
                                                bool showChangeListNumber);
};

// The standard About panel with the options above.
class AboutPanel : public QDialog {
  public:
    explicit AboutPanel(const AboutPanelOptions& options, QWidget* parent = nullptr);
    ~AboutPanel() override;

    // Shows these options in place of those it shows now.
    void showOptions(const AboutPanelOptions& options);
    // Asks the settings daemon for its version dictionary without waiting; its answer, on this
    // thread's run loop while the panel lives, fills the panel.
    void requestVersions(bool showChangeListNumber);

  private:
    QLabel* icon_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* version_ = nullptr;
    QLabel* credits_ = nullptr;
    // The read under way; its answer goes with it.
    std::shared_ptr<KVQGlobalSettingsClient> versionRead_;
};

// orderFrontTavrelAboutPanel: reads whether Alt is held and shows the panel (one at a time).
void orderFrontTavrelAboutPanel();

} // namespace tavrel::app

// QDMAboutPanelInfo and the About panel of the desktop application and the tray agent: the
// suite's icon and name, the product version, the change-list number only when Alt (the Option
// key) is held, and credits with the engine and virus-data versions and a link to the maker's
// home page. Values come from the settings daemon's version dictionary; when it cannot be had,
// the panel still opens, with those values empty.
//
// The values are other programs' words: they are shown as text, never read as markup.
//
// Threads: the GUI thread.
#pragma once

#include "platform/plist/value.h"

#include <QDialog>
#include <QIcon>
#include <QString>
#include <optional>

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
    // aboutPanelInfo: from the settings daemon's version dictionary.
    static AboutPanelOptions aboutPanelInfo(bool showChangeListNumber);
    // The same from a dictionary already fetched (nullopt: none could be had).
    static AboutPanelOptions aboutPanelInfoFrom(const std::optional<pl::Dictionary>& versions,
                                                bool showChangeListNumber);
};

// The standard About panel with the options above.
class AboutPanel : public QDialog {
  public:
    explicit AboutPanel(const AboutPanelOptions& options, QWidget* parent = nullptr);
};

// orderFrontTavrelAboutPanel: reads whether Alt is held and shows the panel (one at a time).
void orderFrontTavrelAboutPanel();

} // namespace tavrel::app

// GlintwayMonitorCtrl: the update monitor window: a bold status line, an information line
// (amounts of a transfer, or the time of the last result) and a progress bar, following every
// update status record while it is on screen. It remembers its position and width in the agent's
// preferences (gwMonitorX, gwMonitorY, gwMonitorWidth); the icon controller applies them at each
// opening.
//
// Threads: the GUI thread.
#pragma once

#include "clients/autoupdate/update_message.h"
#include "uiserver/agent_preferences.h"

#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>

class QLabel;
class QProgressBar;

namespace tavrel::uiserver {

// What the monitor asks of the icon controller that made it.
class GWMonitorOwner {
  public:
    virtual ~GWMonitorOwner() = default;
    virtual const autoupdate::GWStatusRecord& getLastGWStatusMsg() const = 0;
    virtual void GWMonitorClosed() = 0;
};

// The amounts line: "Downloaded: 1.2 of 2.4M"; "" when total is 0. Units by the total: M above
// 1,048,576 bytes, K above 1,024, else "bytes".
std::string gwAmountsText(std::uint32_t total, std::uint32_t current, bool download);
// The update library's download, which has no total: "Downloaded: 1.2M"; "" when current is 0.
std::string gwWnpxAmountText(std::uint32_t current);
// "Last checked: " and the moment as every window shows one; "" when time is 0.
std::string gwTimeText(std::uint32_t time, const std::string& prefix);

class GlintwayMonitorCtrl : public QWidget {
  public:
    GlintwayMonitorCtrl(GWMonitorOwner& owner, AgentPreferences& preferences);

    void updateStatus(const autoupdate::GWStatusRecord& record);
    void showWindow();
    bool isWindowDisplayed() const { return windowDisplayed_; }

    // For tests and pictures: what the window shows.
    QString statusText() const;
    QString infoText() const;
    QProgressBar* progressBar() const { return progressBar_; }

  protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void setDeterminate(bool shown, double value);
    void setIndeterminate();

    GWMonitorOwner& owner_;
    AgentPreferences& preferences_;
    bool windowDisplayed_ = false;
    QLabel* statusField_;
    QLabel* infoField_;
    QProgressBar* progressBar_;
};

} // namespace tavrel::uiserver

// The agent's two alert windows: the on-access threat alert (OnAccessAlertPanel) and the
// device-control alert (KVQDeviceControlAlertController), and AlertWindows, which presents both
// for the shell (ui_server.h's AlertPresenter).
//
// Both windows: the warning image with the application icon over its lower-right quarter, a bold
// title, and a body that is the alert's text followed by the administrator's message, whose web
// links (and only those) are clickable (link_markup.h). The window keeps its width and top edge
// and grows or shrinks with the body. It stays above other windows and is shown without taking
// the keyboard focus from whatever the user is typing into.
//
// What they say is alert_texts.h's; these classes only show it.
//
// Threads: the GUI thread; the threat alert's reset timer runs on that thread's RunLoop (its
// clock, so tests move it by hand).
#pragma once

#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"
#include "uiserver/alert_texts.h"
#include "uiserver/link_markup.h"
#include "uiserver/ui_server.h"

#include <QPixmap>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>

class QLabel;
class QPushButton;

namespace tavrel::uiserver {

// alertImage: the 64-pixel warning image with the 32-pixel application icon in its corner.
QPixmap alertImage();

// The window both alerts share.
class AlertWindow : public QWidget {
  public:
    enum class QuarantineButton { Without, With };
    explicit AlertWindow(QuarantineButton button);

    // refreshWindow: shows the title and body (with the custom message) when both are set, and
    // resizes to them.
    void setTexts(const AlertTexts& texts, const std::optional<std::string>& customMessage);
    void clearTexts();
    // showWindow:
    void showWindow();

    QLabel* messageTitle() const { return messageTitle_; }
    QLabel* messageBody() const { return messageBody_; }
    QPushButton* quarantineButton() const { return quarantineButton_; }
    QPushButton* closeButton() const { return closeButton_; }
    int windowOrigHeight() const { return windowOrigHeight_; }
    int textFieldOrigHeight() const { return textFieldOrigHeight_; }

    std::function<void()> onClose;
    std::function<void()> onQuarantine;

  private:
    void refreshWindow();
    void resizeWindow();

    QLabel* icon_ = nullptr;
    QLabel* messageTitle_ = nullptr;
    QLabel* messageBody_ = nullptr;
    QPushButton* quarantineButton_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    AlertTexts texts_;
    std::optional<std::string> customMessage_;
    int windowOrigHeight_ = 0;
    int textFieldOrigHeight_ = 0;
};

class OnAccessAlertPanel {
  public:
    static constexpr std::chrono::seconds kResetInterval{300};

    // The reset timer goes on `loop` (the GUI thread's).
    explicit OnAccessAlertPanel(RunLoop& loop,
                                ThreatAlertState::HiddenFile hidden = fileHiddenFromUser);

    void setQuarantineInvocation(std::function<void()> invocation);
    void setResetIconInvocation(std::function<void()> invocation);

    void displayAlertForThreat(const pl::Dictionary& threat,
                               const std::optional<std::string>& alertMessage);
    void closeAlert();
    void openQM();
    void resetThreatsSeen();

    AlertWindow& window() { return window_; }
    const ThreatAlertState& state() const { return state_; }

  private:
    void resetIcon();

    AlertWindow window_{AlertWindow::QuarantineButton::With};
    ThreatAlertState state_;
    Timer cleanupTimer_;
    std::function<void()> quarantineInvocation_;
    std::function<void()> resetIconInvocation_;
    ThreadAffinity affinity_;
};

class KVQDeviceControlAlertController {
  public:
    KVQDeviceControlAlertController();
    void displayAlertForEvents(const pl::Array& events,
                               const std::optional<std::string>& customMessage);
    void closeAlert();
    AlertWindow& window() { return window_; }

  private:
    AlertWindow window_{AlertWindow::QuarantineButton::Without};
    ThreadAffinity affinity_;
};

// Both alerts for the shell. The shell's own actions are set after it is made.
class AlertWindows : public AlertPresenter {
  public:
    explicit AlertWindows(RunLoop& loop) : threatAlert_(loop) {}

    void displayAlertForThreat(const pl::Dictionary& threat,
                               const std::optional<std::string>& alertMessage) override;
    void displayAlertForEvents(const pl::Array& events,
                               const std::optional<std::string>& customMessage) override;

    // The quarantine button opens the Quarantine Manager through the shell, and closing or
    // repeating a threat clears the icon's threat look.
    void connectShell(UIServer& server);

    OnAccessAlertPanel& threatAlert() { return threatAlert_; }
    KVQDeviceControlAlertController& deviceAlert() { return deviceAlert_; }

  private:
    OnAccessAlertPanel threatAlert_;
    KVQDeviceControlAlertController deviceAlert_;
    ThreadAffinity affinity_;
};

} // namespace tavrel::uiserver

// Alerts of the desktop programs: a modal alert, or a sheet on one window (window-modal, its
// answer to a callback), each with up to three buttons and an optional "Do not show this message
// again" box. Views ask the shared service, so tests replace it with a scripted one
// (desktop/testsupport/scripted_dialogs.h) and never show a real dialog.
//
// Threads: the GUI thread only.
#pragma once

#include "platform/runloop/thread_affinity.h"

#include <QString>
#include <functional>
#include <memory>

class QWidget;

namespace tavrel::app {

// The button that ended an alert, as the programs compare them: the default (rightmost) button,
// the alternate, the other.
// Aborted: the program ended the sheet (endSheet), no button did.
enum class AlertReturn { Default = 1000, Alternate = 1001, Other = 1002, Aborted = -1001 };

struct AlertSpec {
    QString title;
    QString informativeText;
    QString defaultButton = QStringLiteral("OK");
    QString alternateButton; // none when empty
    QString otherButton;     // none when empty
    bool showsSuppressionButton = false;
    bool critical = false; // the critical (warning) style
};

struct AlertAnswer {
    AlertReturn button = AlertReturn::Default;
    bool suppressed = false; // the suppression box was ticked
};

class DialogService {
  public:
    virtual ~DialogService() = default;

    // Shows the alert application-modal and answers when it ends.
    virtual AlertAnswer runModal(const AlertSpec& alert) = 0;
    // Shows the alert modal to `window` only and returns at once; `done` runs on the GUI thread
    // when it ends. A null window makes it application-modal.
    virtual void beginSheet(QWidget* window, const AlertSpec& alert,
                            std::function<void(AlertAnswer)> done) = 0;
    // Ends the sheets open on `window`: their callbacks get AlertReturn::Aborted.
    virtual void endSheet(QWidget* window) { (void)window; }

    // The programs' service: the widget one unless a test set another.
    static DialogService& shared();
    // Replaces the shared service (null: back to the widget one); the previous one is returned.
    static std::unique_ptr<DialogService> setShared(std::unique_ptr<DialogService> service);
};

// The real dialogs, as message boxes.
class WidgetDialogService : public DialogService {
  public:
    AlertAnswer runModal(const AlertSpec& alert) override;
    void beginSheet(QWidget* window, const AlertSpec& alert,
                    std::function<void(AlertAnswer)> done) override;
    void endSheet(QWidget* window) override;

  private:
    ThreadAffinity affinity_;
};

} // namespace tavrel::app

// The wizard window of Remove Tavrel Anti-Virus: a thin Qt view of ZTKRemoveAppDelegate. A step
// list on the left (ZTKInstallerStep boxes, outlined, the current one opaque and the others at
// half alpha), a QStackedWidget of the introduction, progress and summary panes, and the action
// button (Continue, then Close).
//
// Widgets carry object names ("actionButton", "progressBar", "progressTextField", "summaryTitle",
// "summaryExplanation", "summaryIconButton", "textViewContainer", "panes") so that tests find
// them; the summary icon's "icon" property names the image shown ("AlertCautionIcon" or
// "Success").
//
// Threads: the GUI thread only.
#pragma once

#include "platform/runloop/thread_affinity.h"
#include "tools/RemoveTavrelAntiVirus/removal_model.h"

#include <QFrame>
#include <QWidget>
#include <functional>

class QGraphicsOpacityEffect;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTextBrowser;

namespace tavrel::removal {

// ZTKInstallerBoxView and ZTKInstallerStep in one: a box outlined in black whose alpha tells
// whether its step is the current one.
class ZTKInstallerStep : public QFrame {
  public:
    ZTKInstallerStep(const QString& title, QWidget* parent);
    // 1.0 when current, 0.5 otherwise.
    void setCurrent(bool current);
    bool isCurrent() const { return current_; }
    double alpha() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QGraphicsOpacityEffect* opacity_;
    bool current_ = false;
    ThreadAffinity affinity_;
};

class RemovalWindow : public QWidget, public RemovalView {
  public:
    explicit RemovalWindow(QWidget* parent = nullptr);

    // Continue's, Close's and the window's closing actions, wired by the owner.
    std::function<void()> onContinue;
    std::function<void()> onClose;
    // What terminate() does: ends the application.
    std::function<void()> onTerminate;

    void showIntroductionPane(const std::optional<std::string>& introduction) override;
    void showProgressPane() override;
    void showSummaryPane(bool failure, std::string_view title,
                         std::string_view explanation) override;
    void setProgressLine(std::string_view text) override;
    void setProgressValue(std::optional<int> percent) override;
    void terminate() override;

    ZTKInstallerStep* step(int index) const { return steps_[index]; }

  protected:
    // Closing the window is quit:.
    void closeEvent(QCloseEvent* event) override;

  private:
    enum class Action { Continue, Close };
    void markCurrentStep(int index);
    void setAction(Action action);

    ZTKInstallerStep* steps_[3];
    QStackedWidget* panes_;
    QTextBrowser* textViewContainer_;
    QProgressBar* progressBar_;
    QLabel* progressTextField_;
    QLabel* summaryIconButton_;
    QLabel* summaryTitle_;
    QLabel* summaryExplanation_;
    QPushButton* actionButton_;
    QPushButton* backButton_;
    Action action_ = Action::Continue;
    bool terminating_ = false;
    ThreadAffinity affinity_;
};

} // namespace tavrel::removal

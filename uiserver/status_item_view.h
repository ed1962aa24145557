// The tray's status item behind an interface, so that the icon controller is tested against a
// fake: a tray icon with an image, a tooltip and a menu, made and removed as the user shows and
// hides it. A tray has no highlighted image, so the design's hover images have no place here.
//
// Threads: the GUI thread.
#pragma once

#include "platform/runloop/thread_affinity.h"

#include <QString>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace tavrel::uiserver {

class StatusItemView {
  public:
    virtual ~StatusItemView() = default;
    // A new item in the tray, replacing any previous one.
    virtual void create() = 0;
    // Takes the item out of the tray; nothing when there is none.
    virtual void remove() = 0;
    virtual void setImage(const QString& name) = 0;
    virtual void setToolTip(const QString& text) = 0;
    virtual void setMenu(QMenu* menu) = 0;
};

// The real one: a QSystemTrayIcon with the suite's artwork.
class TrayStatusItemView : public StatusItemView {
  public:
    TrayStatusItemView();
    ~TrayStatusItemView() override;
    void create() override;
    void remove() override;
    void setImage(const QString& name) override;
    void setToolTip(const QString& text) override;
    void setMenu(QMenu* menu) override;

  private:
    std::unique_ptr<QSystemTrayIcon> icon_;
    QMenu* menu_ = nullptr;
    ThreadAffinity affinity_;
};

} // namespace tavrel::uiserver

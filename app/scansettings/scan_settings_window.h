// KVQScanSettingsWindow: the scan settings pop-over's window, a frameless top-level tool window
// that draws its own outline (a body inset kArrowHeight on both sides and an arrow on one of
// them) and stands beside the scan's panel in the scan window.
//
// Where no compositor runs, a translucent window would show its corners in black: the window
// then masks itself to its outline. It follows its parent window's moves, as a child window
// does. Wayland lets no program place its windows, so the programs ask Qt for xcb (XWayland)
// where both are offered; on a bare Wayland platform the pop-over shows where the compositor
// puts it.
//
// Closing: a close other than closeWindow asks shouldClose first (the controller's
// windowShouldClose) and may be refused; every close that goes through calls willClose.
//
// Threads: the GUI thread only.
#pragma once

#include "app/scansettings/popover_geometry.h"

#include <QPointer>
#include <QWidget>
#include <functional>

namespace tavrel::app {

class KVQScanSettingsWindow : public QWidget {
  public:
    // `parent`: the window the pop-over belongs to (it stays above it and moves with it).
    explicit KVQScanSettingsWindow(QWidget* parent = nullptr);
    ~KVQScanSettingsWindow() override;

    // The widget the controller fills: the body, inside the outline.
    QWidget* contentView() const { return content_; }

    ArrowDirection direction() const { return direction_; }
    void setDirection(ArrowDirection direction);
    bool drawsArrow() const { return drawsArrow_; }
    void setDrawsArrow(bool draws);
    int arrowOffset() const { return arrowOffset_; }
    // Clamped into [kArrowHeight, height - kArrowHeight].
    void setArrowOffset(int offset);
    static constexpr int arrowHeight() { return kArrowHeight; }

    QPainterPath backgroundPath() const;
    // Whether the window cut itself to its outline (no compositor on this display).
    bool isMasked() const { return !mask().isEmpty(); }

    std::function<bool()> shouldClose;
    std::function<void()> willClose;
    // Closes without asking shouldClose (Done).
    void closeWithoutAsking();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void outlineChanged();

    QWidget* content_ = nullptr;
    ArrowDirection direction_ = ArrowDirection::Left;
    bool drawsArrow_ = true;
    int arrowOffset_ = 0;
    bool closingWithoutAsking_ = false;
    QPointer<QWidget> followed_;
    QPoint followedPosition_;
};

// Whether the display composites translucent windows: a compositing manager holds the X
// selection "_NET_WM_CM_S<screen>"; Wayland always composites; other platforms (offscreen) do
// not.
bool displayHasCompositor();

} // namespace tavrel::app

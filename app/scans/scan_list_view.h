// KVQScanListView: the scan window's list of scans, one panel (scan_panel.h) per scan stacked
// from the top in the list's order (the default scan, the user's scans, system scans, others;
// by name within a group), inside a QScrollArea. The panels hold live controls, so the list is
// made of widgets, not painted items.
//
// Selection and keys follow ScanListSelection: clicks (Control for the platform's command key,
// Shift for ranges), a click below the last panel deselects all, a right click selects its row
// alone and opens the context menu, the arrows move or extend the selection, Return starts or
// stops the one selected scan (a beep otherwise), Space clicks the focused button inside the
// list, select-all selects every panel. "KVQScanListViewSelectionChanged" (object: the list) is
// posted after each change except a right click's. The background is striped in panel-high
// rows. The wheel scrolls only vertically, and a disabled list ignores it.
//
// Removing an idle scan's panel tells the scan server ("ScanRemoved") when the scan is connected.
//
// KVQScanSingleView holds the one panel of the default scan above the list.
//
// Threads: the GUI thread only.
#pragma once

#include "app/scans/scan_list_selection.h"
#include "app/scans/scan_panel.h"

#include <QMenu>
#include <QScrollArea>
#include <memory>
#include <set>
#include <vector>

namespace tavrel::app {

inline constexpr std::string_view kKVQScanListViewSelectionChangedNotification =
    "KVQScanListViewSelectionChanged";

class KVQScanListView : public QWidget {
  public:
    KVQScanListView(KVQScanManager& manager, QDMScanDestructiveAlert& alert,
                    QScrollArea* scrollArea);
    ~KVQScanListView() override;

    void addPanelForScan(const ScanPtr& scan);
    // Every scan but those bearing the default scan's name; one layout.
    void addPanelsForScans(const std::vector<ScanPtr>& scans);
    void removePanelForScanWithIdentifier(const std::string& identifier);
    void removeSelectedItems();
    void removePanelAtIndex(std::size_t index);
    void removePanelsAtIndexes(const std::set<std::size_t>& indexes);

    ScanPtr scanAtIndex(std::size_t index) const;
    KVQScanViewController* panelAtIndex(std::size_t index) const;
    std::optional<std::size_t> indexOfPanelWithScanIdentifier(const std::string& identifier) const;
    std::optional<std::size_t> indexOfPanelWithScanView(const KVQScanView* view) const;
    std::size_t panelCount() const { return panels_.size(); }
    std::set<std::size_t> selectedIndexes() const { return selection_.selected(); }
    std::vector<ScanPtr> selectedScans() const;

    void selectAllItems();
    void deselectAllItems();
    void selectItemAtIndex(std::size_t index);
    void mouseClickedOnPanel(KVQScanView* view, Qt::KeyboardModifiers modifiers);

    void layoutView();
    void scrollItemToVisible(std::size_t index);
    int requiredHeight() const;
    void adjustFrameSize();
    void setListEnabled(bool enabled);
    bool listEnabled() const { return enabled_; }
    void setContextMenu(QMenu* menu) { contextMenu_ = menu; }
    // How many times panels were placed (each layoutView places every panel once).
    std::size_t layoutCount() const { return layouts_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    std::unique_ptr<KVQScanViewController> createPanelForScan(const ScanPtr& scan);
    void applySelection(const SelectionOutcome& outcome);
    void rightClickAtRow(std::size_t row, QPoint global);

    KVQScanManager& manager_;
    QDMScanDestructiveAlert& alert_;
    QScrollArea* scrollArea_;
    std::vector<std::unique_ptr<KVQScanViewController>> panels_;
    ScanListSelection selection_;
    bool enabled_ = true;
    QMenu* contextMenu_ = nullptr;
    std::size_t layouts_ = 0;
};

class KVQScanSingleView : public QWidget {
  public:
    KVQScanSingleView(KVQScanManager& manager, QDMScanDestructiveAlert& alert,
                      QWidget* parent = nullptr);
    ~KVQScanSingleView() override;

    // No scan: the view shows no panel.
    void setScan(const ScanPtr& scan);
    ScanPtr scanObject() const;
    KVQScanViewController* scanViewController() const { return controller_.get(); }
    void setSingleEnabled(bool enabled);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    KVQScanManager& manager_;
    QDMScanDestructiveAlert& alert_;
    std::unique_ptr<KVQScanViewController> controller_;
};

} // namespace tavrel::app

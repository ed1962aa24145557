// The selection rules of the scan list, apart from any widget: which panels a click, a
// modified click or an arrow key selects, where the anchor of Shift ranges stands, whether
// observers hear of it and which panel comes into view. The list view (scan_list_view.h) applies
// the outcome.
//
// Modifiers: Command is the platform's command key (Control here); with both, Command wins.
//
// Threads: any; one object belongs to one thread.
#pragma once

#include "platform/runloop/thread_affinity.h"

#include <cstddef>
#include <optional>
#include <set>

namespace tavrel::app {

enum class SelectionModifier { None, Command, Shift };
enum class ArrowKey { Up, Down };

struct SelectionOutcome {
    bool notify = false;                 // "KVQScanListViewSelectionChanged" is posted
    std::optional<std::size_t> scrollTo; // the panel to bring into view
};

class ScanListSelection {
  public:
    explicit ScanListSelection(std::size_t count = 0) : count_(count) {}

    std::size_t count() const { return count_; }
    // After panels came or went: the selection is cleared of indexes past the end and the anchor
    // unset.
    void setCount(std::size_t count);
    const std::set<std::size_t>& selected() const { return selected_; }
    std::optional<std::size_t> anchor() const { return anchor_; }
    void unsetAnchor();

    SelectionOutcome selectAll();
    SelectionOutcome deselectAll();
    SelectionOutcome selectIndex(std::size_t index);
    SelectionOutcome click(std::size_t index, SelectionModifier modifier);
    // A right click on a row selects it alone, without notification; the anchor stays.
    SelectionOutcome rightClick(std::size_t index);
    // Nothing without panels.
    SelectionOutcome arrow(ArrowKey key, SelectionModifier modifier);

  private:
    SelectionOutcome selectAlone(std::size_t index, bool scroll);

    std::size_t count_;
    std::set<std::size_t> selected_;
    std::optional<std::size_t> anchor_;
    std::optional<std::set<std::size_t>> anchorSet_;
    ThreadAffinity affinity_;
};

} // namespace tavrel::app

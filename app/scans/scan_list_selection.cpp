/*
 * Computes the scan list's selection as a set of indexes below a known count, without touching a
 * widget. Each operation changes the set and the Shift anchor, then returns an outcome that tells
 * the caller whether to notify and where to scroll. The count must follow the real number of
 * panels, since clicks and arrows are checked against it.
 */
#include "app/scans/scan_list_selection.h"

#include <algorithm>

namespace tavrel::app {

void ScanListSelection::setCount(std::size_t count) {
    affinity_.check();
    count_ = count;
    // With a count of 3, indexes 0 to 2 stay and 3 and above go.
    std::erase_if(selected_, [count](std::size_t index) { return index >= count; });
    unsetAnchor();
}

void ScanListSelection::unsetAnchor() {
    affinity_.check();
    anchor_.reset();
    anchorSet_.reset();
}

SelectionOutcome ScanListSelection::selectAll() {
    affinity_.check();
    selected_.clear();
    for (std::size_t index = 0; index < count_; ++index) {
        selected_.insert(index);
    }
    unsetAnchor();
    return {true, std::nullopt};
}

SelectionOutcome ScanListSelection::deselectAll() {
    affinity_.check();
    selected_.clear();
    unsetAnchor();
    return {true, std::nullopt};
}

// Adds to the selection instead of replacing it, so a caller can rebuild a set index by index. An
// index past the end adds nothing.
SelectionOutcome ScanListSelection::selectIndex(std::size_t index) {
    affinity_.check();
    if (index < count_) {
        selected_.insert(index);
    }
    unsetAnchor();
    return {true, std::nullopt};
}

// Does not check the index; callers pass one below the count.
SelectionOutcome ScanListSelection::selectAlone(std::size_t index, bool scroll) {
    selected_ = {index};
    anchor_ = index;
    anchorSet_.reset();
    return {true, scroll ? std::optional<std::size_t>(index) : std::nullopt};
}

SelectionOutcome ScanListSelection::click(std::size_t index, SelectionModifier modifier) {
    affinity_.check();
    if (index >= count_) {
        return {};
    }
    switch (modifier) {
    case SelectionModifier::None:
        return selectAlone(index, false);
    case SelectionModifier::Command:
        if (!selected_.erase(index)) {
            selected_.insert(index);
        }
        anchor_ = index;
        anchorSet_.reset();
        return {true, std::nullopt};
    case SelectionModifier::Shift: {
        // The first Shift click saves the selection, and later ones start again from that copy, so
        // a range can shrink. With 2 selected as anchor, Shift-clicking 5 gives 2 to 5, and
        // Shift-clicking 3 then gives 2 and 3. Without an anchor the range starts at 0.
        if (!anchorSet_) {
            anchorSet_ = selected_;
        }
        const std::size_t anchor = anchor_.value_or(0);
        anchor_ = anchor;
        selected_ = *anchorSet_;
        for (std::size_t each = std::min(anchor, index); each <= std::max(anchor, index); ++each) {
            selected_.insert(each);
        }
        return {true, std::nullopt};
    }
    }
    return {};
}

SelectionOutcome ScanListSelection::rightClick(std::size_t index) {
    affinity_.check();
    if (index < count_) {
        selected_ = {index};
    }
    return {};
}

SelectionOutcome ScanListSelection::arrow(ArrowKey key, SelectionModifier modifier) {
    affinity_.check();
    if (count_ == 0) {
        return {};
    }
    const std::size_t last = count_ - 1;
    const bool down = key == ArrowKey::Down;
    if (modifier == SelectionModifier::Command) {
        return selectAlone(down ? last : 0, true);
    }
    if (selected_.empty()) {
        return selectAlone(down ? 0 : last, true);
    }
    const std::size_t first = *selected_.begin();
    const std::size_t final = *selected_.rbegin();
    if (modifier == SelectionModifier::None) {
        // Moves from the edge of the selection and stops at the ends: of 2 to 4 selected, Down
        // selects 5 alone and Up selects 1 alone.
        return selectAlone(down ? std::min(final + 1, last) : (first == 0 ? 0 : first - 1), true);
    }
    const std::size_t anchor = anchor_.value_or(0);
    anchor_ = anchor;
    if (down) {
        // Shift with an arrow shrinks the range on the far side of the anchor, otherwise extends
        // it. With 2 to 4 selected, Down removes 2 if the anchor is 4, and adds 5 if the anchor is
        // 2.
        if (anchor > first) {
            selected_.erase(first);
            return {true, std::nullopt};
        }
        const std::size_t added = std::min(final + 1, last);
        selected_.insert(added);
        return {true, added};
    }
    if (anchor < final) {
        selected_.erase(final);
        return {true, std::nullopt};
    }
    const std::size_t added = first == 0 ? 0 : first - 1;
    selected_.insert(added);
    return {true, added};
}

} // namespace tavrel::app

// What the settings pop-over asks the controller of each of its tabs: whether the tab may be
// left, and that the tab was selected. Threads: the GUI thread only.
#pragma once

namespace tavrel::app {

class SettingsTab {
  public:
    virtual ~SettingsTab() = default;
    // Asked of the tab being left; false keeps it selected.
    virtual bool tabViewShouldSelectTabViewItem() { return true; }
    virtual void tabViewDidSelectTabViewItem() {}
};

} // namespace tavrel::app

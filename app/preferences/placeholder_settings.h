// A pane of the preferences window whose settings are not built yet: it shows its title and
// nothing to change, and keeps its place in the toolbar.
//
// Threads: the GUI thread.
#pragma once

#include "app/preferences/preference_settings.h"

namespace tavrel::app {

class KVQPlaceholderSettings final : public KVQPreferenceSettings {
  public:
    KVQPlaceholderSettings(QString title, int height);
    QString name() const override { return title_; }

  private:
    QString title_;
};

} // namespace tavrel::app

// Plugs the preferences window into the application delegate: the Preferences menu item, the
// enabling of its panes as the configuration service comes and goes, the error alert's test, the
// toolbar selection saved at quit and the Messaging pane's menu-bar icon check box.
//
// Threads: the GUI thread.
#pragma once

#include "app/preferences/preferences_window.h"
#include "app/shell/application_delegate.h"

namespace tavrel::app {

// The owner's window answers the delegate's configDIsAlive and shows its error alert; both must
// outlive the hooks (the program keeps them until it ends).
void plugInPreferencesWindow(KVQApplicationDelegate& delegate, KVQPreferencesWindowOwner& owner);

// An owner whose window asks `delegate` whether the configuration service is alive.
std::unique_ptr<KVQPreferencesWindowOwner>
makePreferencesWindowOwner(RunLoop& loop, std::shared_ptr<security::AuthorizationBackend> backend,
                           const std::shared_ptr<KVQApplicationDelegate>& delegate);

} // namespace tavrel::app

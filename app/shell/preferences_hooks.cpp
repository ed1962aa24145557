/*
 * Joins the application delegate and the preferences window in both directions through stored
 * callbacks. The delegate's hooks hold the owner by plain reference, while the window's callbacks
 * hold the delegate weakly, so that neither side keeps the other alive.
 */
#include "app/shell/preferences_hooks.h"

#include "app/preferences/messaging_settings.h"

namespace tavrel::app {

void plugInPreferencesWindow(KVQApplicationDelegate& delegate, KVQPreferencesWindowOwner& owner) {
    KVQApplicationDelegate::Hooks& hooks = delegate.hooks();
    hooks.showPreferencesWindow = [&owner] { owner.showPreferencesWindow(); };
    hooks.enableUI = [&owner](bool enabled) { owner.enableUI(enabled); };
    hooks.preferencesVisibleAndAuthorized = [&owner] {
        return owner.preferencesVisibleAndAuthorized();
    };
    hooks.preferencesToolbarSelection = [&owner] { return owner.preferencesToolbarSelection(); };
    // Announced last, when the four hooks above are already stored.
    delegate.hooksChanged();
}

std::unique_ptr<KVQPreferencesWindowOwner>
makePreferencesWindowOwner(RunLoop& loop, std::shared_ptr<security::AuthorizationBackend> backend,
                           const std::shared_ptr<KVQApplicationDelegate>& delegate) {
    std::weak_ptr<KVQApplicationDelegate> weak = delegate;
    PreferencesWindowDelegate windowDelegate;
    // A delegate that is gone counts as a service that is not alive: the lock gives null and the
    // answer is false.
    windowDelegate.configDIsAlive = [weak] {
        const auto alive = weak.lock();
        return alive && alive->configDIsAlive();
    };
    windowDelegate.displayConfigurationDaemonError = [weak] {
        if (const auto alive = weak.lock()) {
            alive->displayConfigurationDaemonError();
        }
    };
    windowDelegate.windowDidLoad = [weak](KVQPreferencesWindow& window) {
        const auto alive = weak.lock();
        // The cast gives null for a pane that is absent or of another type, and the check box is
        // then not handed on.
        auto* messaging = dynamic_cast<KVQMessagingSettings*>(window.pane(kMessagingPane));
        if (alive && messaging != nullptr) {
            alive->statusIconViewDidLoad(messaging->showMenuIconCheckbox());
        }
    };
    return std::make_unique<KVQPreferencesWindowOwner>(loop, std::move(backend),
                                                       std::move(windowDelegate));
}

} // namespace tavrel::app

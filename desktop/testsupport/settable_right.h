// An authorization backend for GUI tests: grants every right, with or without asking, while
// `granted` holds. Test code only; any thread.
#pragma once

#include "platform/security/authorization.h"

#include <atomic>

namespace tavrel::app::testing {

struct SettableRight : security::AuthorizationBackend {
    security::AuthorizationStatus checkRight(std::string_view, const security::AuthorizationCaller&,
                                             security::Interaction) override {
        return granted ? security::AuthorizationStatus::Success
                       : security::AuthorizationStatus::Denied;
    }
    std::atomic<bool> granted = true;
};

} // namespace tavrel::app::testing

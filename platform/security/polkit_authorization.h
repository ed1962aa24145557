// Authorization by polkit: each right is a polkit action of the same name ("com.tavrel.policy"
// defines them), asked of org.freedesktop.PolicyKit1 on the system bus for the caller as a unix
// process (its pid and start time, so a recycled pid cannot borrow an authorization).
//
// - Without interaction the answer comes within kQuietTimeout; an authority that is silent or
//   absent for that long denies.
// - With interaction polkit may show the desktop's authentication dialog, which waits for the
//   user: such a check blocks, so it is refused (InteractionNotAllowed) on any thread that runs a
//   RunLoop, the GUI thread included. Ask it from a worker thread.
//
// chooseAuthorizationBackend picks the backend of a program's main from TAVREL_AUTHORIZATION:
// "builtin" or "polkit"; unset, the rule table under a root prefix (TAVREL_ROOT: tests and the
// demo), otherwise polkit when an authority answers on the system bus, else the rule table.
//
// Threads: any; each check opens its own bus connection.
#pragma once

#include "platform/security/authorization.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tavrel::security {

class PolkitAuthorization final : public AuthorizationBackend {
  public:
    static constexpr std::chrono::milliseconds kQuietTimeout{1000};
    // What a user has to answer the dialog within.
    static constexpr std::chrono::minutes kInteractiveTimeout{5};

    // `quietTimeout`: how long an answer without interaction may take; tests on a loaded machine
    // give their scripted authority more.
    explicit PolkitAuthorization(std::chrono::milliseconds quietTimeout = kQuietTimeout)
        : quietTimeout_(quietTimeout) {}

    AuthorizationStatus checkRight(std::string_view right, const AuthorizationCaller& caller,
                                   Interaction interaction) override;

    // Whether an authority owns its name on the system bus, asked within kQuietTimeout.
    static bool authorityAnswers();

  private:
    std::chrono::milliseconds quietTimeout_;
};

// The kernel's start time of a process (clock ticks since boot, /proc/<pid>/stat), which polkit
// pairs with the pid; none when the process is gone.
std::optional<unsigned long long> processStartTime(pid_t pid);

std::shared_ptr<AuthorizationBackend> chooseAuthorizationBackend();

} // namespace tavrel::security

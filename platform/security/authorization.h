// Authorization: whether a caller holds a named right ("com.tavrel.scanning.passive", ...). The
// answer is always computed by the process that acts, for a kernel-verified caller (the peer
// credentials of its socket, or its own credentials), never taken on a client's word.
//
// Backends: the built-in rule table below, which asks nobody anything and is what tests and the
// demo use; and polkit (polkit_authorization.h), which asks the system's authority and, where
// interaction is allowed, the user. chooseAuthorizationBackend picks one for a program's main.
//
// Rules of the built-in table, read from the rights database (rights_database.h):
//   "is-admin" or "authenticate-admin" (as a text or {"rule": ...}),
//   {"class": "user", "group": "admin"}: root and members of the administrators' group
//       (platform/sysinfo) pass;
//   "allow" / {"class": "allow"}: everybody passes;
//   "deny" / {"class": "deny"}, an undefined right, anything else: nobody passes.
// The platform's own rights keep the platform's rule while the database leaves them undefined:
// kSystemPrivilegeAdminRight is "is-admin".
//
// Threads: any.
#pragma once

#include <memory>
#include <string_view>
#include <sys/types.h>

namespace tavrel::security {

// The platform's right of administrators, which setuid helpers ask for.
inline constexpr std::string_view kSystemPrivilegeAdminRight = "system.privilege.admin";

struct AuthorizationCaller {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

enum class Interaction { NotAllowed, Allowed };

enum class AuthorizationStatus {
    Success,
    Denied,                // the caller does not hold the right
    Canceled,              // the user dismissed the request (interactive backends)
    InteractionNotAllowed, // only asking the user could grant it, and asking was not allowed
};

class AuthorizationBackend {
  public:
    virtual ~AuthorizationBackend() = default;
    virtual AuthorizationStatus checkRight(std::string_view right,
                                           const AuthorizationCaller& caller,
                                           Interaction interaction) = 0;
};

// The built-in rule table over the rights database.
class RuleTableAuthorization final : public AuthorizationBackend {
  public:
    AuthorizationStatus checkRight(std::string_view right, const AuthorizationCaller& caller,
                                   Interaction interaction) override;
};

// The backend in force: the rule table unless another was set.
std::shared_ptr<AuthorizationBackend> authorizationBackend();
void setAuthorizationBackend(std::shared_ptr<AuthorizationBackend> backend);

// Short form: the backend in force.
AuthorizationStatus checkRight(std::string_view right, const AuthorizationCaller& caller,
                               Interaction interaction = Interaction::NotAllowed);

} // namespace tavrel::security

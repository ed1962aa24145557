/*
 * Answers whether a caller holds a named right by handing the question to one process-wide
 * backend, which a program may replace. The free checkRight fetches the backend in force and calls
 * it. The built-in one looks the right up in the rights database, reduces the definition to one of
 * three rules and tests the caller's uid and groups against it. The mutex guards only the slot
 * that holds the backend, not the checks themselves.
 */
#include "platform/security/authorization.h"

#include "platform/security/rights_database.h"
#include "platform/sysinfo/sysinfo.h"

#include <mutex>
#include <optional>

namespace tavrel::security {

namespace {

std::mutex backendMutex;
// Hands out a reference to shared state, so it may be used only while backendMutex is held.
std::shared_ptr<AuthorizationBackend>& backendSlot() {
    static std::shared_ptr<AuthorizationBackend> backend =
        std::make_shared<RuleTableAuthorization>();
    return backend;
}

// The caller's gid is just one of the user's groups, so a mismatch, or an unknown administrators'
// group, still leads to the look-up by uid.
bool isAdministrator(const AuthorizationCaller& caller) {
    if (caller.uid == 0) {
        return true;
    }
    const auto admin = sysinfo::adminGroupId();
    return (admin && caller.gid == *admin) || sysinfo::isUserInAdminGroup(caller.uid);
}

enum class Rule { Administrators, Everybody, Nobody };

// A text under "rule" wins over "class": {"rule": "deny", "class": "allow"} lets nobody pass.
// {"class": "user", "group": "staff"} also ends at Nobody.
Rule ruleOf(const pl::Value& definition) {
    std::string rule;
    if (const std::string* name = definition.ifString()) {
        rule = *name;
    } else if (const pl::Value* named = definition.find("rule"); named && named->isString()) {
        rule = *named->ifString();
    } else if (const pl::Value* kind = definition.find("class"); kind && kind->isString()) {
        if (*kind->ifString() == "allow") {
            return Rule::Everybody;
        }
        const pl::Value* group = definition.find("group");
        if (*kind->ifString() == "user" && group != nullptr && group->isString() &&
            *group->ifString() == "admin") {
            return Rule::Administrators;
        }
        return Rule::Nobody;
    }
    // "authenticate-admin" asks an administrator for a password on the desktop; with nobody to
    // ask, the table grants it to the callers such a password stands for.
    if (rule == "is-admin" || rule == "authenticate-admin") {
        return Rule::Administrators;
    }
    return rule == "allow" ? Rule::Everybody : Rule::Nobody;
}

// The platform's own rights, which its database defines without the suite: a rights database of
// ours that leaves one undefined gets the platform's rule for it.
std::optional<pl::Value> platformRule(std::string_view right) {
    if (right == kSystemPrivilegeAdminRight) {
        return pl::Value("is-admin");
    }
    return std::nullopt;
}

} // namespace

AuthorizationStatus RuleTableAuthorization::checkRight(std::string_view right,
                                                       const AuthorizationCaller& caller,
                                                       Interaction) {
    pl::Value definition;
    const RightsStatus found = getRight(right, &definition);
    if (found == RightsStatus::Undefined) {
        if (auto rule = platformRule(right)) {
            definition = std::move(*rule);
        } else {
            return AuthorizationStatus::Denied;
        }
    } else if (found != RightsStatus::Success) {
        // A failed look-up is not an undefined right: the platform's rule must not stand in for a
        // definition that could not be read.
        return AuthorizationStatus::Denied;
    }
    switch (ruleOf(definition)) {
    case Rule::Everybody:
        return AuthorizationStatus::Success;
    case Rule::Administrators:
        return isAdministrator(caller) ? AuthorizationStatus::Success : AuthorizationStatus::Denied;
    case Rule::Nobody:
        break;
    }
    return AuthorizationStatus::Denied;
}

// Returns a shared owner, so a check already running keeps its backend alive when another thread
// sets a new one.
std::shared_ptr<AuthorizationBackend> authorizationBackend() {
    std::lock_guard lock(backendMutex);
    return backendSlot();
}

// Null puts a fresh rule table back, so the slot is not left empty.
void setAuthorizationBackend(std::shared_ptr<AuthorizationBackend> backend) {
    std::lock_guard lock(backendMutex);
    backendSlot() = backend ? std::move(backend) : std::make_shared<RuleTableAuthorization>();
}

AuthorizationStatus checkRight(std::string_view right, const AuthorizationCaller& caller,
                               Interaction interaction) {
    return authorizationBackend()->checkRight(right, caller, interaction);
}

} // namespace tavrel::security

/*
 * Asks polkit over the system bus whether a process holds a right, and chooses between polkit and
 * the rule table. checkRight reads the caller's start time, opens a connection, brings it up with
 * readyBy, sends the call and lets statusOf map the reply; authorityAnswers goes the same way with
 * a question to the bus itself. Each fixes a deadline before connecting, and every later wait gets
 * only what leftUntil says remains. Failures on the way end in Denied or false; Success comes only
 * from a reply that has authorized set.
 */
#include "platform/security/polkit_authorization.h"

#include "platform/runloop/run_loop.h"
#include "platform/runloop/serving_thread.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <systemd/sd-bus.h>

namespace tavrel::security {
namespace {

constexpr const char* kAuthorityName = "org.freedesktop.PolicyKit1";
constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAuthorityInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr std::uint32_t kAllowUserInteraction = 1;

// One system-bus connection, closed with its scope.
struct Bus {
    sd_bus* bus = nullptr;
    Bus() {
        // A failed open leaves the pointer null, which callers test before use; sd_bus_close_unref
        // accepts null.
        if (sd_bus_open_system(&bus) < 0) {
            bus = nullptr;
        }
    }
    // Not flushed: every message sent was a call whose reply was waited for, and a flush waits
    // for a connection still setting up for sd-bus's own time-out of many seconds.
    ~Bus() { sd_bus_close_unref(bus); }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
};

// Owns what sd_bus_call fills in, the reply or the error. Declared after the Bus in both callers,
// so it is released before the connection closes.
struct Reply {
    sd_bus_message* message = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~Reply() {
        sd_bus_message_unref(message);
        sd_bus_error_free(&error);
    }
};

// sd-bus takes time-outs as unsigned microseconds: 1000 ms becomes 1000000. A negative duration
// would wrap to a huge wait, which leftUntil's minimum of one millisecond rules out.
std::uint64_t microseconds(std::chrono::milliseconds duration) {
    return static_cast<std::uint64_t>(duration.count()) * 1000;
}

using Deadline = std::chrono::steady_clock::time_point;

// What is left until `deadline`, at least a millisecond (sd-bus reads 0 as its own default).
std::chrono::milliseconds leftUntil(Deadline deadline) {
    // Rounded up, so the wait does not end just short of the deadline: 250.2 ms left gives 251,
    // and a deadline passed 30 ms ago gives 1.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(1));
}

// Brings the connection up (its authentication and Hello) by `deadline`: left to sd-bus, they
// would wait its own time-outs of many seconds before the call's time-out even began.
bool readyBy(sd_bus* bus, Deadline deadline) {
    for (;;) {
        // Positive means ready, zero still setting up, negative a failed connection.
        const int ready = sd_bus_is_ready(bus);
        if (ready != 0) {
            return ready > 0;
        }
        const int processed = sd_bus_process(bus, nullptr);
        if (processed < 0) {
            return false;
        }
        // Something was handled and more may be queued, so process again before sleeping; waiting
        // is only for when nothing is left to do.
        if (processed > 0) {
            continue;
        }
        // A wait that times out returns 0, not an error, so the loop goes round once more and this
        // clock test ends it.
        if (std::chrono::steady_clock::now() >= deadline ||
            sd_bus_wait(bus, microseconds(leftUntil(deadline))) < 0) {
            return false;
        }
    }
}

// The reply's (bba{ss}): authorized, a challenge would grant it, and whether the user dismissed
// the dialog.
AuthorizationStatus statusOf(sd_bus_message* reply, Interaction interaction) {
    int authorized = 0;
    int challenge = 0;
    // Containers have to be entered in the order of the signature: first the struct, then its two
    // booleans, then the map. A reply of another shape is a denial.
    if (sd_bus_message_enter_container(reply, 'r', "bba{ss}") < 0 ||
        sd_bus_message_read(reply, "bb", &authorized, &challenge) < 0 ||
        sd_bus_message_enter_container(reply, 'a', "{ss}") < 0) {
        return AuthorizationStatus::Denied;
    }
    bool dismissed = false;
    const char* key = nullptr;
    const char* value = nullptr;
    // The read returns 0 at the end of the map. Once set, dismissed stays set whatever entries
    // follow.
    while (sd_bus_message_read(reply, "{ss}", &key, &value) > 0) {
        dismissed = dismissed || (std::string_view(key) == "polkit.dismissed" &&
                                  std::string_view(value) == "true");
    }
    // The order decides. Not authorized with a challenge gives InteractionNotAllowed if
    // interaction was not allowed and Denied if it was; with polkit.dismissed set to "true" as
    // well, it gives Canceled in both cases.
    if (authorized != 0) {
        return AuthorizationStatus::Success;
    }
    if (dismissed) {
        return AuthorizationStatus::Canceled;
    }
    if (challenge != 0 && interaction == Interaction::NotAllowed) {
        return AuthorizationStatus::InteractionNotAllowed;
    }
    return AuthorizationStatus::Denied;
}

} // namespace

std::optional<unsigned long long> processStartTime(pid_t pid) {
    // For a process that is gone the file does not open, the text stays empty and the search below
    // finds no parenthesis.
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold blanks and parentheses: fields count from the last ")".
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // Field 3 (state) is the first after the name; the start time is field 22.
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) {
            return std::nullopt;
        }
    }
    // stoull throws on text that is no number or does not fit; both become nullopt.
    try {
        return std::stoull(field);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

AuthorizationStatus PolkitAuthorization::checkRight(std::string_view right,
                                                    const AuthorizationCaller& caller,
                                                    Interaction interaction) {
    if (interaction == Interaction::Allowed && RunLoop::current() != nullptr) {
        return AuthorizationStatus::InteractionNotAllowed;
    }
    const std::optional<unsigned long long> startTime = processStartTime(caller.pid);
    // Also keeps the cast to an unsigned pid below meaningful: -1 would be sent as 4294967295.
    if (caller.pid <= 0 || !startTime) {
        return AuthorizationStatus::Denied;
    }
    // The connection's set-up and the call share the one time-out.
    const auto timeout =
        interaction == Interaction::Allowed
            ? std::chrono::duration_cast<std::chrono::milliseconds>(kInteractiveTimeout)
            : quietTimeout_;
    const BoundedWait bounded(BoundedWaitKind::PolkitCheck);
    checkBlockingCall("polkit CheckAuthorization", right, timeout);
    const Deadline deadline = std::chrono::steady_clock::now() + timeout;
    Bus bus;
    if (bus.bus == nullptr || !readyBy(bus.bus, deadline)) {
        return AuthorizationStatus::Denied;
    }
    sd_bus_message* call = nullptr;
    // sd-bus needs a terminated C string, which a string_view does not promise.
    const std::string action(right);
    int result = sd_bus_message_new_method_call(bus.bus, &call, kAuthorityName, kAuthorityPath,
                                                kAuthorityInterface, "CheckAuthorization");
    if (result >= 0) {
        // The arguments are read by the signature without conversion, so each cast must match its
        // type letter in width: u 32 bits, t 64, i 32. The 3 counts the subject's entries (pid,
        // start-time, uid), each given as key, variant type and value; the 0 is an empty details
        // map.
        result = sd_bus_message_append(
            call, "(sa{sv})sa{ss}us", "unix-process", 3, "pid", "u",
            static_cast<std::uint32_t>(caller.pid), "start-time", "t",
            static_cast<std::uint64_t>(*startTime), "uid", "i",
            static_cast<std::int32_t>(caller.uid), action.c_str(), 0,
            interaction == Interaction::Allowed ? kAllowUserInteraction : std::uint32_t{0}, "");
    }
    Reply reply;
    if (result >= 0) {
        result = sd_bus_call(bus.bus, call, microseconds(leftUntil(deadline)), &reply.error,
                             &reply.message);
    }
    // Released before the result is tested, so both outcomes free it; it is still null if creating
    // it failed, which unref accepts.
    sd_bus_message_unref(call);
    if (result < 0) {
        return AuthorizationStatus::Denied;
    }
    return statusOf(reply.message, interaction);
}

bool PolkitAuthorization::authorityAnswers() {
    // The connection's set-up and the call share the one time-out.
    const BoundedWait bounded(BoundedWaitKind::PolkitCheck);
    checkBlockingCall("polkit NameHasOwner", kAuthorityName, kQuietTimeout);
    const Deadline deadline = std::chrono::steady_clock::now() + kQuietTimeout;
    Bus bus;
    if (bus.bus == nullptr || !readyBy(bus.bus, deadline)) {
        return false;
    }
    sd_bus_message* call = nullptr;
    Reply reply;
    int hasOwner = 0;
    // Each step runs only if the one before succeeded. The bus daemon answers this call, so it
    // tells whether the name is taken without calling the authority.
    const bool answered = sd_bus_message_new_method_call(
                              bus.bus, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "NameHasOwner") >= 0 &&
                          sd_bus_message_append(call, "s", kAuthorityName) >= 0 &&
                          sd_bus_call(bus.bus, call, microseconds(leftUntil(deadline)),
                                      &reply.error, &reply.message) >= 0 &&
                          sd_bus_message_read(reply.message, "b", &hasOwner) >= 0;
    sd_bus_message_unref(call);
    return answered && hasOwner != 0;
}

std::shared_ptr<AuthorizationBackend> chooseAuthorizationBackend() {
    const char* chosen = std::getenv("TAVREL_AUTHORIZATION");
    // An explicit choice wins before the prefix or the bus is looked at. Matching is exact:
    // "Polkit" is handled like an unset variable.
    const std::string_view choice = chosen != nullptr ? chosen : "";
    if (choice == "polkit") {
        return std::make_shared<PolkitAuthorization>();
    }
    if (choice == "builtin") {
        return std::make_shared<RuleTableAuthorization>();
    }
    const char* root = std::getenv("TAVREL_ROOT");
    // An empty TAVREL_ROOT or "/" counts as no prefix. Under a real prefix the bus is not asked at
    // all, which also spares the wait of up to a second.
    const bool underPrefix = root != nullptr && *root != '\0' && std::string_view(root) != "/";
    if (!underPrefix && PolkitAuthorization::authorityAnswers()) {
        return std::make_shared<PolkitAuthorization>();
    }
    return std::make_shared<RuleTableAuthorization>();
}

} // namespace tavrel::security

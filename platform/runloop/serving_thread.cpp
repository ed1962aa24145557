#include "platform/runloop/serving_thread.h"

#include <cstdio>
#include <cstdlib>
#include <execinfo.h>
#include <string>
#include <unistd.h>

// The sanitizers' symbolising stack printer, present only in a sanitizer build.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the runtime's own name
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace tavrel {
namespace {

struct AllowedWait {
    BoundedWaitKind kind;
    const char* name;
    std::chrono::milliseconds bound;
};

// The one allow-list: every wait on a serving thread that the design accepts, with its bound.
// A call that is not here, or that waits longer than its entry allows, must not be made on such
// a thread: send it without waiting, or move it to a thread that serves nobody.
constexpr AllowedWait kAllowedWaits[] = {
    {BoundedWaitKind::SettingsPoke, "settings poke", std::chrono::milliseconds(6000)},
    {BoundedWaitKind::PolkitCheck, "polkit check", std::chrono::milliseconds(1000)},
    {BoundedWaitKind::GuiSettingsCall, "GUI settings call", std::chrono::milliseconds(250)},
};

const AllowedWait& allowedWait(BoundedWaitKind kind) noexcept {
    for (const AllowedWait& entry : kAllowedWaits) {
        if (entry.kind == kind) {
            return entry;
        }
    }
    std::abort(); // every kind has its entry
}

thread_local const char* servingRole = nullptr;
thread_local const AllowedWait* declaredWait = nullptr;

} // namespace

ServingThreadMark::ServingThreadMark(const char* role) noexcept : previous_(servingRole) {
    servingRole = role;
}

ServingThreadMark::~ServingThreadMark() {
    servingRole = previous_;
}

BoundedWait::BoundedWait(BoundedWaitKind kind) noexcept : previous_(declaredWait) {
    declaredWait = &allowedWait(kind);
}

BoundedWait::~BoundedWait() {
    declaredWait = static_cast<const AllowedWait*>(previous_);
}

const char* servingThreadRole() noexcept {
    return servingRole;
}

std::chrono::milliseconds boundOfWait(BoundedWaitKind kind) noexcept {
    return allowedWait(kind).bound;
}

#ifndef NDEBUG
void checkBlockingCall(const char* call, std::string_view detail, std::chrono::milliseconds wait,
                       CallSite where) noexcept {
    if (servingRole == nullptr) {
        return;
    }
    if (declaredWait != nullptr && wait <= declaredWait->bound) {
        return;
    }
    const std::string what(detail);
    if (declaredWait != nullptr) {
        std::fprintf(stderr,
                     "%s:%u: %s: blocking call %s (%s) waits up to %lld ms on the %s, more than "
                     "the %lld ms its %s is allowed\n",
                     where.file, where.line, where.function, call, what.c_str(),
                     static_cast<long long>(wait.count()), servingRole,
                     static_cast<long long>(declaredWait->bound.count()), declaredWait->name);
    } else {
        std::fprintf(stderr,
                     "%s:%u: %s: blocking call %s (%s) waits up to %lld ms on the %s, which "
                     "serves others\n",
                     where.file, where.line, where.function, call, what.c_str(),
                     static_cast<long long>(wait.count()), servingRole);
    }
    // The call's own place is a library's; whoever made it is further up.
    if (__sanitizer_print_stack_trace != nullptr) {
        __sanitizer_print_stack_trace();
    } else {
        void* frames[32];
        backtrace_symbols_fd(frames, backtrace(frames, 32), STDERR_FILENO);
    }
    std::abort();
}
#endif

} // namespace tavrel

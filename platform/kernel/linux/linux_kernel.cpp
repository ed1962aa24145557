#include "platform/kernel/linux/linux_kernel.h"

#include "platform/kernel/linux/control_server.h"
#include "platform/kernel/linux/fd_vnode.h"
#include "platform/kernel/linux/proc_info.h"
#include "platform/kernel/linux/sysctl_server.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavrel::kernel::host {
namespace {

class Registration final : public ScopeListener {
  public:
    explicit Registration(VnodeListener& listener) : listener(listener) {}
    VnodeListener& listener;
};

void writeStandardError(std::string_view text) {
    static_cast<void>(std::fwrite(text.data(), 1, text.size(), stderr));
}

} // namespace

LinuxKernel::LinuxKernel(HostOptions options)
    : PortableKernel(std::make_unique<SteadySleepClock>()), options_(std::move(options)) {
    if (!options_.log) {
        options_.log = writeStandardError;
    }
}

LinuxKernel::~LinuxKernel() {
    waitForCallbacks();
    std::map<ControlId, std::shared_ptr<ControlServer>> controls;
    std::map<std::string, std::unique_ptr<SysctlServer>> sysctls;
    {
        std::lock_guard lock(mutex_);
        controls.swap(controls_);
        sysctls.swap(sysctls_);
    }
    for (auto& [id, server] : controls) {
        server->abandon();
    }
    for (auto& [name, server] : sysctls) {
        server->stop();
    }
}

namespace {

// The units an accessing thread asked about: the thread reads each one's answers itself
// (ControlServer::serveWhileWaiting), so it claims the unit's socket before the question goes
// out. Claims are released when the vnode-scope call returns, or, for a caller that answers the
// access itself (ByCaller), settled once it has answered and released before it sleeps: the
// next question on the same unit then costs no system call.
struct HeldClaim {
    std::shared_ptr<ControlServer> server;
    ControlUnit unit = 0;
    bool settled = false; // from an access already answered
};

struct AccessingThread {
    bool authorizing = false;
    bool serving = false; // inside serveWhileWaiting: replies to the unit claim nothing

    std::vector<HeldClaim> claims;

    // Records the claim of `unit`, releasing first the settled ones on other units: a thread
    // holds idle claims only on the unit it asks again.
    void hold(const std::shared_ptr<ControlServer>& server, ControlUnit unit) {
        bool held = false;
        std::erase_if(claims, [&](HeldClaim& claim) {
            if (claim.server == server && claim.unit == unit) {
                claim.settled = false;
                held = true;
                return false;
            }
            if (!claim.settled) {
                return false;
            }
            claim.server->releaseClaim(claim.unit);
            return true;
        });
        if (!held) {
            claims.push_back({server, unit, false});
        }
    }
};
thread_local AccessingThread accessing;

} // namespace

int LinuxKernel::sleep(const void* channel, Mutex& mutex, std::chrono::nanoseconds timeout,
                       std::string_view waitMessage) {
    timeout = std::min(timeout, options_.longestSleep);
    if (!holdsAwaitedUnits()) {
        return PortableKernel::sleep(channel, mutex, timeout, waitMessage);
    }
    // A sleeping thread reads none of the units it still claims (an access that joins another's
    // check holds the claims of its own earlier check): they go back to their session threads,
    // or the daemon's messages on them would wait until this thread wakes, perhaps for the very
    // check it waits on. Released once the sleeper is in the table and both locks are let go,
    // as a send callback takes them in the other order; a wake-up meanwhile is kept.
    return sleepTable().sleepWorking(channel, mutex, timeout, waitMessage,
                                     [this](const SleepTable::Work&) { releaseAwaitedUnits(); });
}

int LinuxKernel::sleepAwaitingUnit(const void* channel, Mutex& mutex,
                                   std::chrono::nanoseconds timeout, std::string_view waitMessage,
                                   ControlId control, ControlUnit unit) {
    const std::shared_ptr<ControlServer> server = this->control(control);
    if (!server) {
        return sleep(channel, mutex, timeout, waitMessage);
    }
    const auto serve = [&server, unit](const SleepTable::Work& work) {
        accessing.serving = true;
        // Inside a vnode-scope call the unit goes back to its session thread when the call (or,
        // ByCaller, its caller) is done, not before: the access is answered first.
        const bool kept =
            server->serveWhileWaiting(unit, work,
                                      accessing.authorizing ? ControlServer::AfterWaking::KeepClaim
                                                            : ControlServer::AfterWaking::Release);
        accessing.serving = false;
        if (kept) {
            accessing.hold(server, unit);
        }
    };
    return sleepTable().sleepWorking(channel, mutex, std::min(timeout, options_.longestSleep),
                                     waitMessage, serve);
}

LinuxKernel::ControlReads LinuxKernel::controlReads() const {
    std::vector<std::shared_ptr<ControlServer>> servers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, server] : controls_) {
            servers.push_back(server);
        }
    }
    ControlReads reads;
    for (const auto& server : servers) {
        reads.handOffs += server->handOffs();
        reads.byWaiters += server->waiterDispatches();
    }
    return reads;
}

int LinuxKernel::authorize(const Credential& credential, std::uint32_t action,
                           const Context& context, const std::shared_ptr<Vnode>& vnode,
                           UnitRelease release) {
    std::vector<VnodeListener*> listeners;
    {
        std::lock_guard lock(mutex_);
        listeners = listeners_;
        listenerCalls_ += 1;
    }
    bool allowed = false;
    bool denied = false;
    const bool outermost = !accessing.authorizing;
    accessing.authorizing = true;
    for (VnodeListener* listener : listeners) {
        const int result = listener->authorize(credential, action, context, vnode);
        denied = denied || result == KAUTH_RESULT_DENY;
        allowed = allowed || result == KAUTH_RESULT_ALLOW;
    }
    if (outermost) {
        accessing.authorizing = false;
        if (release == UnitRelease::OnReturn) {
            releaseAwaitedUnits();
        }
    }
    {
        std::lock_guard lock(mutex_);
        if (--listenerCalls_ == 0) {
            listenerCallsDone_.notify_all();
        }
    }
    return denied ? KAUTH_RESULT_DENY : allowed ? KAUTH_RESULT_ALLOW : KAUTH_RESULT_DEFER;
}

void LinuxKernel::releaseAwaitedUnits() {
    for (const HeldClaim& claim : accessing.claims) {
        claim.server->releaseClaim(claim.unit);
    }
    accessing.claims.clear();
}

void LinuxKernel::settleAwaitedUnits() {
    for (HeldClaim& claim : accessing.claims) {
        claim.server->settleClaim(claim.unit);
        claim.settled = true;
    }
}

bool LinuxKernel::holdsAwaitedUnits() const {
    return !accessing.claims.empty();
}

bool LinuxKernel::listening() const {
    std::lock_guard lock(mutex_);
    return !listeners_.empty();
}

int LinuxKernel::injectAccess(UniqueFd file, Pid pid, Uid uid, std::uint32_t action) {
    auto vnode = std::make_shared<FdVnode>(std::move(file));
    return authorize(Credential{uid}, action, Context{pid, Credential{uid}}, vnode);
}

void LinuxKernel::waitForCallbacks() {
    std::vector<std::shared_ptr<ControlServer>> controls;
    std::vector<std::unique_ptr<SysctlServer>> sysctls;
    {
        std::lock_guard lock(mutex_);
        controls.swap(retiredControls_);
        sysctls.swap(retiredSysctls_);
    }
    for (const auto& server : controls) {
        server->stop();
    }
    for (const auto& server : sysctls) {
        server->stop();
    }
    std::unique_lock lock(mutex_);
    listenerCallsDone_.wait(lock, [this] { return listenerCalls_ == 0; });
}

void LinuxKernel::disconnectControls() {
    std::vector<std::shared_ptr<ControlServer>> controls;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, server] : controls_) {
            controls.push_back(server);
        }
    }
    for (const auto& server : controls) {
        server->stop();
    }
}

std::shared_ptr<ControlServer> LinuxKernel::control(ControlId id) const {
    std::lock_guard lock(mutex_);
    const auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : it->second;
}

int LinuxKernel::registerControl(const ControlRegistration& registration,
                                 ControlCallbacks& callbacks, ControlId& id) {
    std::lock_guard lock(mutex_);
    for (const auto& [known, name] : controlNames_) {
        if (name == registration.name) {
            return EEXIST;
        }
    }
    auto server = std::make_shared<ControlServer>(registration, callbacks, options_.log);
    if (const int error = server->start(); error != 0) {
        return error;
    }
    id = nextControl_++;
    controls_.emplace(id, std::move(server));
    controlNames_.emplace(id, registration.name);
    return 0;
}

int LinuxKernel::deregisterControl(ControlId id) {
    std::shared_ptr<ControlServer> server;
    {
        std::lock_guard lock(mutex_);
        const auto it = controls_.find(id);
        if (it == controls_.end()) {
            return EINVAL;
        }
        if (!it->second->closeIfUnused()) {
            return EBUSY;
        }
        server = it->second;
        controls_.erase(it);
        controlNames_.erase(id);
        retiredControls_.push_back(server);
    }
    server->shutdown();
    return 0;
}

int LinuxKernel::enqueueData(ControlId id, ControlUnit unit, std::span<const std::byte> bytes) {
    return enqueuePacket(id, unit, Packet(bytes));
}

// The packet itself waits among a run's answers: nothing copies it before it is sent.
int LinuxKernel::enqueuePacket(ControlId id, ControlUnit unit, Packet&& packet) {
    const std::shared_ptr<ControlServer> server = control(id);
    if (!server) {
        return EINVAL;
    }
    if (!accessing.authorizing || accessing.serving) {
        return server->enqueue(unit, std::move(packet));
    }
    bool claimed = false;
    const int error = server->enqueue(unit, std::move(packet), &claimed);
    if (claimed) {
        accessing.hold(server, unit);
    }
    return error;
}

int LinuxKernel::registerSysctl(const SysctlNode& node, SysctlHandler& handler) {
    std::lock_guard lock(mutex_);
    if (sysctls_.contains(node.fullName())) {
        return EEXIST;
    }
    auto server = std::make_unique<SysctlServer>(node, handler, sysctlAccepted_);
    if (const int error = server->start(options_.log); error != 0) {
        log("sysctl " + node.fullName() + ": cannot listen: " + std::strerror(error) + "\n");
        return error;
    }
    sysctls_[node.fullName()] = std::move(server);
    return 0;
}

void LinuxKernel::unregisterSysctl(const SysctlNode& node) {
    std::lock_guard lock(mutex_);
    const auto it = sysctls_.find(node.fullName());
    if (it == sysctls_.end()) {
        return;
    }
    it->second->shutdown();
    retiredSysctls_.push_back(std::move(it->second));
    sysctls_.erase(it);
}

std::unique_ptr<ScopeListener> LinuxKernel::listenScope(std::string_view scope,
                                                        VnodeListener& listener) {
    if (scope != KAUTH_SCOPE_VNODE) {
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    listeners_.push_back(&listener);
    return std::make_unique<Registration>(listener);
}

void LinuxKernel::unlistenScope(std::unique_ptr<ScopeListener> registration) {
    const auto* ours = dynamic_cast<const Registration*>(registration.get());
    if (ours == nullptr) {
        return;
    }
    std::lock_guard lock(mutex_);
    const auto it = std::find(listeners_.begin(), listeners_.end(), &ours->listener);
    if (it != listeners_.end()) {
        listeners_.erase(it);
    }
}

std::string LinuxKernel::processName(Pid pid) {
    return processShortName(pid);
}

void LinuxKernel::log(std::string_view text) {
    options_.log(text);
}

void LinuxKernel::setRedirection(SocketFilterHandle handle, const Redirection& redirection) {
    PortableKernel::setRedirection(handle, redirection);
    if (redirected_) {
        redirected_(handle, redirection);
    }
}

} // namespace tavrel::kernel::host

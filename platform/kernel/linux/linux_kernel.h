// The kernel-interface layer on Linux, which the host programs of the kernel extensions load
// their extension onto: kernel controls and sysctl nodes as sequenced-packet endpoints
// (platform/kernel/endpoints/endpoints.h), the vnode scope fed by the host's interception
// (fanotify, or injectAccess in tests), process information from /proc, and the kernel log as a
// text sink.
//
// Every sleep is cut to HostOptions::longestSleep, so that tests of a host need not wait out
// an extension's long time-outs.
//
// Threads: endpoints run their own threads (control_server.h, sysctl_server.h); authorize and
// injectAccess run on the caller's thread, any number at once.
// Destruction cuts open connections without callbacks: destroy the extension's users first,
// and the extension after waitForCallbacks.
// Not for: the interception itself (fanotify_interceptor.h).
#pragma once

#include "platform/kernel/portable_kernel.h"
#include "platform/posix/unique_fd.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::kernel::host {

class ControlServer;
class SysctlServer;

struct HostOptions {
    std::chrono::nanoseconds longestSleep = std::chrono::nanoseconds::max();
    // Receives each kernel log text; standard error when empty.
    std::function<void(std::string_view)> log;
};

class LinuxKernel final : public PortableKernel {
  public:
    explicit LinuxKernel(HostOptions options = {});
    ~LinuxKernel() override;

    // The file system asking the vnode scope, as kauth combines listeners: DENY when one
    // denies, ALLOW when one allows, DEFER otherwise (and when nobody listens). The units
    // whose answers this thread awaited meanwhile go back to their session threads when it
    // returns, or, for a caller that first answers the access itself (ByCaller), as that
    // caller says: settleAwaitedUnits once the access is answered, releaseAwaitedUnits before
    // the thread sleeps. A thread that takes the next access at once then asks the same unit
    // again without giving it back and claiming it anew.
    enum class UnitRelease { OnReturn, ByCaller };
    int authorize(const Credential& credential, std::uint32_t action, const Context& context,
                  const std::shared_ptr<Vnode>& vnode, UnitRelease release = UnitRelease::OnReturn);
    void releaseAwaitedUnits();
    // The calling thread's claims stay, idle: another thread asking on such a unit takes it
    // over; this thread's next question on another unit releases them.
    void settleAwaitedUnits();
    bool holdsAwaitedUnits() const;
    bool listening() const;

    // One access by process `pid` (effective uid `uid`) to the open file `file`, asked of the
    // vnode scope as an intercepted one would be; answers the KAUTH_RESULT_. For tests that
    // cannot intercept (no root or no fanotify).
    int injectAccess(UniqueFd file, Pid pid, Uid uid, std::uint32_t action);

    // Waits until the callbacks of deregistered controls and unregistered sysctl nodes, and the
    // calls into unregistered listeners, have returned: then the extension that made them may
    // go. Unregistering itself never waits, since an extension unregisters under locks its own
    // callbacks take.
    void waitForCallbacks();

    // Ends every open kernel-control connection as if its peer had closed it and waits for
    // their disconnect callbacks; the controls accept no connection after it. For a host that
    // unloads its extension while daemons are still connected.
    void disconnectControls();

    // `accepted` is called with each write a sysctl node's handler accepted (answered 0), on
    // the writer's thread after the handler: for a host that acts on its extension's
    // configuration. Set it before the extension registers its nodes.
    void onSysctlAccepted(
        std::function<void(const std::string& node, std::span<const std::byte> written)> accepted) {
        sysctlAccepted_ = std::move(accepted);
    }

    int sleep(const void* channel, Mutex& mutex, std::chrono::nanoseconds timeout,
              std::string_view waitMessage) override;
    // The sleeper reads the unit's connection and runs its send callbacks itself until it is
    // woken (ControlServer::serveWhileWaiting).
    int sleepAwaitingUnit(const void* channel, Mutex& mutex, std::chrono::nanoseconds timeout,
                          std::string_view waitMessage, ControlId control,
                          ControlUnit unit) override;
    // Messages of all controls that a unit's session thread handed to the extension while a
    // sleeper was awaiting that unit (each one a hand-off on the path of an answer), for tests.
    // And the messages the sleepers read themselves.
    struct ControlReads {
        std::uint64_t handOffs = 0;
        std::uint64_t byWaiters = 0;
    };
    ControlReads controlReads() const;

    int registerControl(const ControlRegistration& registration, ControlCallbacks& callbacks,
                        ControlId& id) override;
    int deregisterControl(ControlId id) override;
    int enqueueData(ControlId id, ControlUnit unit, std::span<const std::byte> bytes) override;
    int enqueuePacket(ControlId id, ControlUnit unit, Packet&& packet) override;
    int registerSysctl(const SysctlNode& node, SysctlHandler& handler) override;
    void unregisterSysctl(const SysctlNode& node) override;
    std::unique_ptr<ScopeListener> listenScope(std::string_view scope,
                                               VnodeListener& listener) override;
    void unlistenScope(std::unique_ptr<ScopeListener> registration) override;
    std::string processName(Pid pid) override;
    void setRedirection(SocketFilterHandle handle, const Redirection& redirection) override;
    // Tells `carryOut` of every redirection a socket filter announces (after the portable layer
    // kept it), on the announcing thread, for a host that carries it out. Set before the
    // extension loads.
    using RedirectionHandler = std::function<void(SocketFilterHandle, const Redirection&)>;
    void onRedirection(RedirectionHandler carryOut) { redirected_ = std::move(carryOut); }
    void log(std::string_view text) override;

  private:
    std::shared_ptr<ControlServer> control(ControlId id) const;

    HostOptions options_;
    std::function<void(const std::string&, std::span<const std::byte>)> sysctlAccepted_;
    RedirectionHandler redirected_;

    mutable std::mutex mutex_; // guards everything below
    std::map<ControlId, std::shared_ptr<ControlServer>> controls_;
    std::map<ControlId, std::string> controlNames_;
    ControlId nextControl_ = 1;
    std::map<std::string, std::unique_ptr<SysctlServer>> sysctls_;
    // Unregistered endpoints whose callbacks may still run.
    std::vector<std::shared_ptr<ControlServer>> retiredControls_;
    std::vector<std::unique_ptr<SysctlServer>> retiredSysctls_;
    std::vector<VnodeListener*> listeners_;
    int listenerCalls_ = 0;
    std::condition_variable listenerCallsDone_;
};

} // namespace tavrel::kernel::host

// The Linux transport of IOKit services: for every service published in a kernel's registry, a
// sequenced-packet endpoint (iokit_wire.h) on which each connection is one user client of the
// connecting process, served on the connection's own thread until the process closes it or
// goes away. Withdrawing the service stops its endpoint and ends its connections.
//
// Bounds: requests and replies are capped (kMaxRequestSize); a larger message is answered
// kIOReturnMessageTooLarge and a malformed one kIOReturnBadArgument, and the connection goes
// on. A process that does not read its replies loses its connection. Each uid other than root
// holds at most kMaxConnectionsPerUser connections, so that no plain user can take every
// session of the endpoint from the web-protection daemon.
//
// Threads: the endpoints' accept and connection threads (packet_server.h); the registry's
// observer runs on the thread that publishes or withdraws.
// Not for: what the services do (the extensions), or the process's side (kernel/client).
#pragma once

#include "platform/kernel/linux/packet_server.h"
#include "platform/kernel/service_registry.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tavrel::kernel::host {

class ServiceServer {
  public:
    static constexpr int kMaxConnectionsPerUser = 16;

    // Serves every service `registry` publishes from now on; `log` receives transport errors.
    ServiceServer(ServiceRegistry& registry, std::function<void(std::string_view)> log);
    ~ServiceServer();
    ServiceServer(const ServiceServer&) = delete;
    ServiceServer& operator=(const ServiceServer&) = delete;

    // Runs around every external method call of a service (on its connection's thread): it
    // must run `call` or answer without it. Set before the first service is published.
    using CallHook = std::function<IOReturn(const std::string& className, std::uint32_t selector,
                                            ExternalMethodArguments& arguments,
                                            const std::function<IOReturn()>& call)>;
    void setCallHook(CallHook hook) { callHook_ = std::move(hook); }

  private:
    void published(const std::string& className);
    void withdrawn(const std::string& className);
    void serve(const std::string& className, int fd, const ipc::PeerCredentials& peer);
    bool admit(uid_t uid);
    void release(uid_t uid);

    ServiceRegistry& registry_;
    std::function<void(std::string_view)> log_;
    CallHook callHook_;

    std::mutex mutex_; // guards everything below
    std::map<std::string, std::unique_ptr<SequencedPacketServer>> endpoints_;
    std::map<uid_t, int> connectionsPerUser_;
};

} // namespace tavrel::kernel::host

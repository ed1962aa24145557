// The kernel's side of IOKit services, with no host mechanism: the published services by class
// name, and the user clients processes open on them. A host's transport (or a test) opens a
// UserClientConnection for a task, calls external methods through it and closes it, or reports
// the task dead.
//
//     std::shared_ptr<UserClientConnection> client;
//     IOReturn opened = registry.open("com_tavrel_tervola_nke_ZTKNetsift", {pid, uid}, 0, client);
//     ExternalMethodArguments arguments{.scalarInput = {4, 0}};
//     IOReturn result = client->call(3, arguments);
//     client->close();
//
// Threads: any. A connection's calls are taken one at a time (a second waits for the first);
// calls into services and clients never run under the registry's lock. close, died and
// withdrawing the service wait for the connection's running call, then run clientClose or
// clientDied and detach; nothing reaches the client afterwards.
// Not for: the transport (platform/kernel/linux), or what a service does.
#pragma once

#include "platform/kernel/iokit.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::kernel {

class ServiceRegistry;

class UserClientConnection {
  public:
    // kIOReturnNotOpen once closed.
    IOReturn call(std::uint32_t selector, ExternalMethodArguments& arguments);
    // IOServiceClose: clientClose, then detach.
    void close();
    // The task went away: clientDied, then detach.
    void died();
    bool open() const;

    UserClientConnection(IOService& service, std::unique_ptr<IOUserClient> client);
    ~UserClientConnection();

  private:
    enum class Ending { Closed, Died };
    void end(Ending ending);

    IOService& service_;
    std::unique_ptr<IOUserClient> client_;
    std::mutex callMutex_; // held for the whole of one call: one call at a time
    mutable std::mutex mutex_;
    bool open_ = true;
};

class ServiceRegistry {
  public:
    // Told of services as they come and go, so that a transport can serve them. Called without
    // the registry's lock.
    struct Observer {
        std::function<void(const std::string& className)> published;
        std::function<void(const std::string& className)> withdrawn;
    };

    ServiceRegistry() = default;
    ServiceRegistry(const ServiceRegistry&) = delete;
    ServiceRegistry& operator=(const ServiceRegistry&) = delete;

    // registerService: EEXIST when a service of that class is published.
    int publish(IOService& service);
    // Ends every user client of the service (as died) and forgets it.
    void withdraw(IOService& service);
    bool published(std::string_view className) const;

    // IOServiceOpen: kIOReturnNotFound without such a service, kIOReturnUnsupported when it
    // makes no user clients, kIOReturnNotPermitted when the client refuses the task, else
    // success and the connection.
    IOReturn open(std::string_view className, const Task& task, std::uint32_t type,
                  std::shared_ptr<UserClientConnection>& connection);
    // IORegistryEntrySetCFProperties and IORegistryEntryCreateCFProperty by class name.
    IOReturn setProperties(std::string_view className, const pl::Value& properties);
    std::optional<pl::Value> property(std::string_view className, std::string_view key) const;

    void setObserver(Observer observer);

  private:
    struct Entry {
        IOService* service = nullptr;
        std::vector<std::weak_ptr<UserClientConnection>> connections;
    };
    IOService* find(std::string_view className) const;

    mutable std::mutex mutex_; // guards everything below
    std::map<std::string, Entry, std::less<>> services_;
    Observer observer_;
};

} // namespace tavrel::kernel

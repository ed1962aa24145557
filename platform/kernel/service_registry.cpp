/*
 * Keeps one published service per class name and hands out connections to the user clients those
 * services make. The registry refers to its connections only weakly, so whoever opened one owns
 * it, and dropping the last reference ends the client. Services are held by plain pointer and must
 * be withdrawn before they are destroyed. Within a connection, callMutex_ is taken before mutex_:
 * the first is held across a whole call, the second only for a look at open_ or a change to it.
 */
#include "platform/kernel/service_registry.h"

#include <algorithm>
#include <cerrno>

namespace tavrel::kernel {

// UserClientConnection

UserClientConnection::UserClientConnection(IOService& service, std::unique_ptr<IOUserClient> client)
    : service_(service), client_(std::move(client)) {}

// Does nothing after an earlier close or died, because end acts only on the first ending.
UserClientConnection::~UserClientConnection() {
    died();
}

bool UserClientConnection::open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

IOReturn UserClientConnection::call(std::uint32_t selector, ExternalMethodArguments& arguments) {
    // Held until externalMethod returns, so an ending cannot slip in between the check of open_
    // and the call. The mutex is not recursive: a client that closes its own connection from
    // inside externalMethod would wait for itself.
    std::lock_guard calling(callMutex_);
    if (!open()) {
        return kIOReturnNotOpen;
    }
    return client_->externalMethod(selector, arguments, nullptr, nullptr, nullptr);
}

void UserClientConnection::close() {
    end(Ending::Closed);
}

void UserClientConnection::died() {
    end(Ending::Died);
}

// The first ending decides which of clientClose and clientDied the client hears; a close after
// died, or the reverse, finds open_ false and returns. open() takes only mutex_, so it already
// answers false while the client is still being told.
void UserClientConnection::end(Ending ending) {
    // Taking the call mutex waits for the running call; later calls find the client closed.
    std::lock_guard calling(callMutex_);
    {
        std::lock_guard lock(mutex_);
        if (!open_) {
            return;
        }
        open_ = false;
    }
    if (ending == Ending::Closed) {
        static_cast<void>(client_->clientClose());
    } else {
        static_cast<void>(client_->clientDied());
    }
    client_->detach(&service_);
}

// ServiceRegistry

int ServiceRegistry::publish(IOService& service) {
    Observer observer;
    {
        std::lock_guard lock(mutex_);
        if (services_.contains(service.className())) {
            return EEXIST;
        }
        services_.emplace(service.className(), Entry{&service, {}});
        // Copied so that the observer runs without the lock and can call back into the registry.
        observer = observer_;
    }
    if (observer.published) {
        observer.published(service.className());
    }
    return 0;
}

void ServiceRegistry::withdraw(IOService& service) {
    std::vector<std::weak_ptr<UserClientConnection>> connections;
    Observer observer;
    {
        std::lock_guard lock(mutex_);
        const auto it = services_.find(service.className());
        // Comparing the pointer as well as the name keeps a second object of the same class, whose
        // publish was answered EEXIST, from withdrawing the one that is published.
        if (it == services_.end() || it->second.service != &service) {
            return;
        }
        connections = std::move(it->second.connections);
        // The entry goes before its connections are ended, so that no new connection can join a
        // list that has already been taken away.
        services_.erase(it);
        observer = observer_;
    }
    if (observer.withdrawn) {
        observer.withdrawn(service.className());
    }
    for (const auto& weak : connections) {
        if (const auto connection = weak.lock()) {
            connection->died();
        }
    }
}

bool ServiceRegistry::published(std::string_view className) const {
    return find(className) != nullptr;
}

IOService* ServiceRegistry::find(std::string_view className) const {
    std::lock_guard lock(mutex_);
    const auto it = services_.find(className);
    return it == services_.end() ? nullptr : it->second.service;
}

IOReturn ServiceRegistry::open(std::string_view className, const Task& task, std::uint32_t type,
                               std::shared_ptr<UserClientConnection>& connection) {
    IOService* service = find(className);
    if (service == nullptr) {
        return kIOReturnNotFound;
    }
    std::unique_ptr<IOUserClient> client = service->newUserClient();
    if (!client) {
        return kIOReturnUnsupported;
    }
    if (!client->initWithTask(&task, &task, type) || !client->start(service)) {
        return kIOReturnNotPermitted;
    }
    auto made = std::make_shared<UserClientConnection>(*service, std::move(client));
    {
        std::lock_guard lock(mutex_);
        // The service was called without the lock and may have been withdrawn since the first
        // look-up. Only a connection listed in a current entry is ended by withdraw, so the entry
        // is looked up again and must still hold the same object.
        const auto it = services_.find(className);
        if (it == services_.end() || it->second.service != service) {
            // Withdrawn meanwhile: the new client ends as if its task had died.
            made.reset();
            return kIOReturnNotFound;
        }
        auto& list = it->second.connections;
        // Connections whose owners have let go are dropped at each successful open, which keeps
        // the list from growing with every client ever opened.
        std::erase_if(list, [](const auto& weak) { return weak.expired(); });
        list.push_back(made);
    }
    connection = std::move(made);
    return kIOReturnSuccess;
}

IOReturn ServiceRegistry::setProperties(std::string_view className, const pl::Value& properties) {
    IOService* service = find(className);
    return service == nullptr ? kIOReturnNotFound : service->setProperties(properties);
}

std::optional<pl::Value> ServiceRegistry::property(std::string_view className,
                                                   std::string_view key) const {
    IOService* service = find(className);
    return service == nullptr ? std::nullopt : service->property(key);
}

void ServiceRegistry::setObserver(Observer observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

} // namespace tavrel::kernel

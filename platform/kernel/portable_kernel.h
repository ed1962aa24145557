// The part of a Kernel that needs no host mechanism: memory and resources (never refused),
// locks, I/O descriptors, network buffers, sleeping on a SleepClock, and the tables of socket
// filters and IOKit services, whose sockets and user clients the host (or a test) drives
// through socketFilterTable() and serviceRegistry(). Hosts and the fake
// kernel derive from it and add kernel control, sysctl, the vnode scope, process names and the
// log.
// Not for: anything that touches the operating system beyond the clock.
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/kernel/service_registry.h"
#include "platform/kernel/sleep_table.h"
#include "platform/kernel/socket_filter_table.h"

#include <memory>

namespace tavrel::kernel {

class PortableKernel : public Kernel {
  public:
    explicit PortableKernel(std::unique_ptr<SleepClock> clock);

    bool canAllocate(std::size_t bytes) override;
    std::unique_ptr<Resource> allocateResource(ResourceKind kind, std::string_view name) override;
    std::unique_ptr<Mutex> allocateMutex() override;
    std::unique_ptr<RwLock> allocateRwLock() override;

    std::unique_ptr<IoDescriptor> createIoDescriptor() override;
    int addIoVector(IoDescriptor& io, std::span<std::byte> buffer) override;

    int allocatePacket(std::size_t size, Packet& packet) override;
    int copyIntoPacket(Packet& packet, std::size_t offset,
                       std::span<const std::byte> bytes) override;
    int copyFromPacket(const Packet& packet, std::size_t offset,
                       std::span<std::byte> into) override;

    int sleep(const void* channel, Mutex& mutex, std::chrono::nanoseconds timeout,
              std::string_view waitMessage) override;
    void wakeup(const void* channel) override;
    void wakeupOne(const void* channel) override;
    void delay(std::chrono::nanoseconds duration) override;
    std::chrono::nanoseconds uptime() const override;

    int registerSocketFilter(const SocketFilterRegistration& registration,
                             SocketFilterCallbacks& callbacks) override;
    int unregisterSocketFilter(SocketFilterHandle handle) override;
    int socketLocalAddress(const Socket& socket, SocketAddress& address) override;
    void setRedirection(SocketFilterHandle handle, const Redirection& redirection) override;
    int registerService(IOService& service) override;
    void unregisterService(IOService& service) override;
    // Only root holds the "root" privilege.
    IOReturn clientHasPrivilege(const Task& task, std::string_view privilege) override;

    SocketFilterTable& socketFilterTable() { return socketFilters_; }
    ServiceRegistry& serviceRegistry() { return services_; }

  protected:
    SleepClock& clock() { return *clock_; }
    SleepTable& sleepTable() { return sleepTable_; }

  private:
    std::unique_ptr<SleepClock> clock_;
    SleepTable sleepTable_;
    SocketFilterTable socketFilters_;
    ServiceRegistry services_;
};

} // namespace tavrel::kernel

/*
 * Implements the kernel calls that need no host mechanism, mostly by passing them to the member
 * that holds the state. Sleeping and waking go through one sleep table, which runs on the same
 * clock that answers uptime and delay, so a different clock changes all of them together. Socket
 * filters and services go to their own tables, whose results are returned unchanged. Packets are
 * handled here, with bounds checks before each copy.
 */
#include "platform/kernel/portable_kernel.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace tavrel::kernel {

// The sleep table must be built from clock_, as the parameter is empty after the move. This relies
// on clock_ being declared before sleepTable_.
PortableKernel::PortableKernel(std::unique_ptr<SleepClock> clock)
    : clock_(std::move(clock)), sleepTable_(*clock_) {}

bool PortableKernel::canAllocate(std::size_t) {
    return true;
}

std::unique_ptr<Resource> PortableKernel::allocateResource(ResourceKind kind,
                                                           std::string_view name) {
    return std::make_unique<Resource>(kind, std::string(name));
}

std::unique_ptr<Mutex> PortableKernel::allocateMutex() {
    return std::make_unique<Mutex>();
}

std::unique_ptr<RwLock> PortableKernel::allocateRwLock() {
    return std::make_unique<RwLock>();
}

std::unique_ptr<IoDescriptor> PortableKernel::createIoDescriptor() {
    return std::make_unique<IoDescriptor>();
}

int PortableKernel::addIoVector(IoDescriptor& io, std::span<std::byte> buffer) {
    io.setVector(buffer);
    return 0;
}

int PortableKernel::allocatePacket(std::size_t size, Packet& packet) {
    // Replaces whatever the packet held with size zero bytes.
    packet = Packet(size);
    return 0;
}

int PortableKernel::copyIntoPacket(Packet& packet, std::size_t offset,
                                   std::span<const std::byte> bytes) {
    // Checking offset first keeps the subtraction from wrapping below zero. With a 10-byte packet
    // and offset 4, 6 bytes fit and 7 give EINVAL; offset 10 is accepted for an empty copy. A
    // refused copy changes nothing, and the packet never grows.
    if (offset > packet.size() || bytes.size() > packet.size() - offset) {
        return EINVAL;
    }
    std::copy(bytes.begin(), bytes.end(), packet.bytes().begin() + static_cast<long>(offset));
    return 0;
}

int PortableKernel::copyFromPacket(const Packet& packet, std::size_t offset,
                                   std::span<std::byte> into) {
    // The whole of into must be available from offset on; there is no partial read.
    if (offset > packet.size() || into.size() > packet.size() - offset) {
        return EINVAL;
    }
    const auto from = packet.bytes().subspan(offset, into.size());
    std::copy(from.begin(), from.end(), into.begin());
    return 0;
}

int PortableKernel::sleep(const void* channel, Mutex& mutex, std::chrono::nanoseconds timeout,
                          std::string_view waitMessage) {
    return sleepTable_.sleep(channel, mutex, timeout, waitMessage);
}

void PortableKernel::wakeup(const void* channel) {
    sleepTable_.wakeup(channel);
}

void PortableKernel::wakeupOne(const void* channel) {
    sleepTable_.wakeupOne(channel);
}

void PortableKernel::delay(std::chrono::nanoseconds duration) {
    clock_->pause(duration);
}

std::chrono::nanoseconds PortableKernel::uptime() const {
    return clock_->now();
}

int PortableKernel::registerSocketFilter(const SocketFilterRegistration& registration,
                                         SocketFilterCallbacks& callbacks) {
    return socketFilters_.registerFilter(registration, callbacks);
}

int PortableKernel::unregisterSocketFilter(SocketFilterHandle handle) {
    return socketFilters_.unregisterFilter(handle);
}

int PortableKernel::socketLocalAddress(const Socket& socket, SocketAddress& address) {
    return socket.localAddress(address);
}

void PortableKernel::setRedirection(SocketFilterHandle handle, const Redirection& redirection) {
    socketFilters_.setRedirection(handle, redirection);
}

int PortableKernel::registerService(IOService& service) {
    return services_.publish(service);
}

void PortableKernel::unregisterService(IOService& service) {
    services_.withdraw(service);
}

IOReturn PortableKernel::clientHasPrivilege(const Task& task, std::string_view privilege) {
    // Both conditions must hold: root asking for any other privilege is refused, just like another
    // uid asking for this one.
    return privilege == kIOClientPrivilegeAdministrator && task.uid == 0 ? kIOReturnSuccess
                                                                         : kIOReturnNotPrivileged;
}

} // namespace tavrel::kernel

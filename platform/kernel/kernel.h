// The kernel programming interfaces a kernel extension of the suite is written against: memory
// and locks, I/O descriptors, network buffers, sleeping and waking, kernel control, sysctl, the
// vnode authorisation scope, process names and the kernel log. An extension gets one Kernel at
// load and makes every call through it, so that the same code runs in the Linux host program
// and on the fake kernel of the tests.
//
// Every operation that the kernel may fail can fail here too, with the kernel's answer; callers
// handle each failure as they would in the kernel.
// Not for: the host mechanisms behind it (fanotify, sockets): those live in the hosts.
#pragma once

#include "platform/kernel/io_descriptor.h"
#include "platform/kernel/iokit.h"
#include "platform/kernel/kauth.h"
#include "platform/kernel/kernel_control.h"
#include "platform/kernel/locks.h"
#include "platform/kernel/packet.h"
#include "platform/kernel/socket_filter.h"
#include "platform/kernel/sysctl.h"
#include "platform/kernel/types.h"
#include "platform/kernel/vnode.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tavrel::kernel {

// What a load makes besides locks: lock group attributes, lock groups, lock attributes and
// allocation tags. They carry no behaviour in user space, but the kernel may fail to make them
// and an extension frees them at unload.
enum class ResourceKind { LockGroupAttributes, LockGroup, LockAttributes, MallocTag };

class Resource {
  public:
    Resource(ResourceKind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
    ResourceKind kind() const { return kind_; }
    const std::string& name() const { return name_; }

  private:
    ResourceKind kind_;
    std::string name_;
};

class Kernel {
  public:
    virtual ~Kernel() = default;

    // Memory (OSMalloc): whether `bytes` more may be taken now. The extension then makes the
    // object itself; a refusal is the kernel's out-of-memory answer.
    virtual bool canAllocate(std::size_t bytes) = 0;
    // Null when the kernel cannot make it.
    virtual std::unique_ptr<Resource> allocateResource(ResourceKind kind,
                                                       std::string_view name) = 0;
    virtual std::unique_ptr<Mutex> allocateMutex() = 0;   // lck_mtx_alloc_init
    virtual std::unique_ptr<RwLock> allocateRwLock() = 0; // lck_rw_alloc_init

    // I/O descriptors (uio_create, uio_addiov). addIoVector resets nothing: callers reset the
    // descriptor first.
    virtual std::unique_ptr<IoDescriptor> createIoDescriptor() = 0;
    virtual int addIoVector(IoDescriptor& io, std::span<std::byte> buffer) = 0;

    // Network buffers (mbuf_allocpacket, mbuf_copyback, mbuf_copydata). A copy outside the
    // packet answers EINVAL.
    virtual int allocatePacket(std::size_t size, Packet& packet) = 0;
    virtual int copyIntoPacket(Packet& packet, std::size_t offset,
                               std::span<const std::byte> bytes) = 0;
    virtual int copyFromPacket(const Packet& packet, std::size_t offset,
                               std::span<std::byte> into) = 0;

    // Sleeping (msleep, wakeup, wakeup_one, IOSleep) and the time they run on. sleep answers 0
    // when woken and EWOULDBLOCK after `timeout` (at once for a timeout of zero or less, unlike
    // msleep, for which zero means for ever); see SleepTable.
    virtual int sleep(const void* channel, Mutex& mutex, std::chrono::nanoseconds timeout,
                      std::string_view waitMessage) = 0;
    virtual void wakeup(const void* channel) = 0;
    virtual void wakeupOne(const void* channel) = 0;
    // sleep for a thread that waits for the answer of the peer of kernel-control unit `unit`:
    // a host whose units are sockets may let the sleeper read that unit and run its send
    // callbacks itself meanwhile, so that the answer reaches it without a hand-off through
    // another thread. Elsewhere a plain sleep.
    virtual int sleepAwaitingUnit(const void* channel, Mutex& mutex,
                                  std::chrono::nanoseconds timeout, std::string_view waitMessage,
                                  ControlId control, ControlUnit unit) {
        static_cast<void>(control);
        static_cast<void>(unit);
        return sleep(channel, mutex, timeout, waitMessage);
    }
    virtual void delay(std::chrono::nanoseconds duration) = 0;
    virtual std::chrono::nanoseconds uptime() const = 0;

    // Kernel control (ctl_register, ctl_deregister, ctl_enqueuedata, ctl_enqueuembuf).
    // Queueing never waits: a full receiver answers ENOBUFS, a closed unit ENOTCONN.
    // Deregistering with connections open answers EBUSY.
    virtual int registerControl(const ControlRegistration& registration,
                                ControlCallbacks& callbacks, ControlId& id) = 0;
    virtual int deregisterControl(ControlId id) = 0;
    virtual int enqueueData(ControlId id, ControlUnit unit, std::span<const std::byte> bytes) = 0;
    virtual int enqueuePacket(ControlId id, ControlUnit unit, Packet&& packet) = 0;

    // Sysctl (sysctl_register_oid, sysctl_unregister_oid). Registration answers 0, or why the
    // node cannot be served (the host cannot make its endpoint).
    virtual int registerSysctl(const SysctlNode& node, SysctlHandler& handler) = 0;
    virtual void unregisterSysctl(const SysctlNode& node) = 0;

    // The vnode scope (kauth_listen_scope, kauth_unlisten_scope): null when the listener cannot
    // be registered. After unlistenScope no new call reaches the listener; calls already in it
    // run on and return.
    virtual std::unique_ptr<ScopeListener> listenScope(std::string_view scope,
                                                       VnodeListener& listener) = 0;
    virtual void unlistenScope(std::unique_ptr<ScopeListener> registration) = 0;

    // proc_name: the process's short name, empty when it is gone.
    virtual std::string processName(Pid pid) = 0;

    // printf to the kernel log: one formatted text, with its newline when it has one.
    virtual void log(std::string_view text) = 0;

    // Socket filters (sflt_register, sflt_unregister, sock_getsockname); see socket_filter.h.
    // Unregistering answers at once; the filter's `unregistered` callback follows.
    virtual int registerSocketFilter(const SocketFilterRegistration& registration,
                                     SocketFilterCallbacks& callbacks) = 0;
    virtual int unregisterSocketFilter(SocketFilterHandle handle) = 0;
    virtual int socketLocalAddress(const Socket& socket, SocketAddress& address) = 0;
    // A redirecting filter announces its redirect port and trusted subnets whenever they
    // change, so that a host redirecting below the filter does the same.
    virtual void setRedirection(SocketFilterHandle handle, const Redirection& redirection) = 0;

    // IOKit services (registerService, terminate) and the privilege test of user clients
    // (clientHasPrivilege); see iokit.h. Publishing answers EEXIST for a class already there.
    virtual int registerService(IOService& service) = 0;
    virtual void unregisterService(IOService& service) = 0;
    virtual IOReturn clientHasPrivilege(const Task& task, std::string_view privilege) = 0;
};

} // namespace tavrel::kernel

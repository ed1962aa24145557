// A Kernel for tests of kernel extensions: in-memory files (FakeVnode), a virtual clock on
// which long time-outs pass at once, failures injected into any operation the kernel may fail,
// hooks that run just before an operation (to stage a race at an exact point), a captured
// kernel log, and the daemon's end of kernel-control connections, which captures every message
// the extension queues and sends messages of its own.
//
//     FakeKernel kernel;
//     ... load the extension on `kernel` ...
//     auto daemon = kernel.connect("com.tavrel.kext.kvq", {.pid = 100, .uid = 0});
//     kernel.failNext(FakeOperation::EnqueuePacket, ENOBUFS);
//     int result = kernel.authorize(credential, KAUTH_VNODE_READ_DATA, context, file);
//
// The fake holds none of its own locks while it calls into the extension, so the extension may
// call back into the fake from any callback, hook or answer.
// Not for: production hosts.
#pragma once

#include "platform/kernel/fake/virtual_clock.h"
#include "platform/kernel/portable_kernel.h"

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::kernel::fake {

enum class FakeOperation {
    Allocate, // canAllocate
    LockGroupAttributes,
    LockGroup,
    LockAttributes,
    MallocTag,
    Mutex,
    RwLock,
    IoCreate,
    IoAddVector,
    PacketAllocate,
    PacketCopyIn,
    PacketCopyOut,
    EnqueueData,
    EnqueuePacket,
    ControlRegister,
    ControlDeregister,
    SysctlRegister,
    ListenScope,
    SysctlCopyIn,
    VnodePath,
    VnodeGetAttributes,
    VnodeSetAttributes,
    VnodeRead,
    VnodeWrite,
};

using Message = std::vector<std::byte>;

class FakeKernel;
class FakeVnode;

// The daemon's end of one kernel-control connection.
class FakeConnection {
  public:
    using Answer = std::function<void(FakeConnection& connection, const Message& message)>;

    ControlUnit unit() const { return unit_; }
    bool connected() const;

    // send(2) of one message: the extension's send callback runs on this thread and its answer
    // is returned; ENOTCONN after a disconnect.
    int send(std::span<const std::byte> message);
    void disconnect();

    // The next message the extension queued, oldest first. receive() waits (real time, a few
    // seconds at most) for one to arrive; tryReceive() does not wait.
    std::optional<Message> receive();
    std::optional<Message> tryReceive();
    std::size_t pending() const;
    // Every message the extension ever queued on this connection.
    std::vector<Message> history() const;

    // Answers messages as they are queued, on the queueing thread, instead of keeping them for
    // receive(); messages queued while this end is inside send() (replies) are kept as usual.
    void setAnswer(Answer answer);

    // Made by FakeKernel::connect only.
    class Key {
        friend class FakeKernel;
        Key() = default;
    };
    FakeConnection(Key, FakeKernel& kernel, ControlId control, ControlUnit unit, void* unitInfo,
                   ControlCallbacks& callbacks);

  private:
    friend class FakeKernel;
    void deliver(std::span<const std::byte> message);

    FakeKernel& kernel_;
    const ControlId control_;
    const ControlUnit unit_;
    void* const unitInfo_;
    ControlCallbacks& callbacks_;

    mutable std::mutex mutex_; // guards everything below
    std::condition_variable arrived_;
    bool connected_ = true;
    int sending_ = 0; // sends in progress on this end
    std::deque<Message> queue_;
    std::vector<Message> history_;
    Answer answer_;
};

class FakeKernel final : public PortableKernel {
  public:
    FakeKernel();
    ~FakeKernel() override;

    // The next `times` calls of `operation` fail with `error` (for canAllocate, listenScope and
    // the allocations answering null: they refuse).
    void failNext(FakeOperation operation, int error = ENOMEM, int times = 1);
    // Runs `hook` once, just before the next call of `operation` goes ahead.
    void beforeNext(FakeOperation operation, std::function<void()> hook);

    // Virtual time.
    void advance(std::chrono::nanoseconds duration);
    void setTimeOutsPassAtOnce(bool atOnce);
    // Real-time wait (a few seconds at most) until `count` threads sleep with this message.
    bool waitForSleepers(std::string_view waitMessage, std::size_t count = 1);
    std::size_t sleeperCount(std::string_view waitMessage);

    // The kernel log, one entry per printf.
    std::vector<std::string> logLines() const;
    std::string logText() const;
    void clearLog();

    void setProcessName(Pid pid, std::string name);

    // In-memory files; each call makes a new file with its own identity.
    std::shared_ptr<FakeVnode> makeFile(std::string path, std::span<const std::byte> contents);
    std::shared_ptr<FakeVnode> makeFile(std::string path, std::string_view contents);

    // Kernel control, as user processes see it.
    bool controlRegistered(std::string_view name) const;
    // Null when refused; `error` (when given) tells why.
    std::shared_ptr<FakeConnection> connect(std::string_view name, Caller caller,
                                            int* error = nullptr);

    // Sysctl, as user processes see it: ENOENT when no such node.
    bool sysctlRegistered(std::string_view fullName) const;
    int sysctlWrite(std::string_view fullName, Caller caller, std::span<const std::byte> data);

    // The file system asking the vnode scope: KAUTH_RESULT_DEFER when nobody listens.
    bool listening() const;
    int authorize(const Credential& credential, std::uint32_t action, const Context& context,
                  const std::shared_ptr<Vnode>& vnode);

    // Runs the hook and answers the injected error (0 when none) for `operation`; the fake's
    // vnodes call it too.
    int intercept(FakeOperation operation);

    // Kernel.
    bool canAllocate(std::size_t bytes) override;
    std::unique_ptr<Resource> allocateResource(ResourceKind kind, std::string_view name) override;
    std::unique_ptr<kernel::Mutex> allocateMutex() override;
    std::unique_ptr<kernel::RwLock> allocateRwLock() override;
    std::unique_ptr<IoDescriptor> createIoDescriptor() override;
    int addIoVector(IoDescriptor& io, std::span<std::byte> buffer) override;
    int allocatePacket(std::size_t size, Packet& packet) override;
    int copyIntoPacket(Packet& packet, std::size_t offset,
                       std::span<const std::byte> bytes) override;
    int copyFromPacket(const Packet& packet, std::size_t offset,
                       std::span<std::byte> into) override;
    void delay(std::chrono::nanoseconds duration) override;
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
    void log(std::string_view text) override;

  private:
    friend class FakeConnection;

    struct Failure {
        int error;
        int times;
    };
    struct Control {
        ControlRegistration registration;
        ControlCallbacks* callbacks;
        std::map<ControlUnit, std::shared_ptr<FakeConnection>> connections;
    };

    int enqueue(FakeOperation operation, ControlId id, ControlUnit unit,
                std::span<const std::byte> bytes);
    void forget(ControlId control, ControlUnit unit);

    VirtualClock* virtualClock_; // owned by the PortableKernel base

    mutable std::mutex mutex_; // guards everything below
    std::map<FakeOperation, Failure> failures_;
    std::map<FakeOperation, std::function<void()>> hooks_;
    std::vector<std::string> log_;
    std::map<Pid, std::string> processNames_;
    std::map<ControlId, Control> controls_;
    ControlId nextControl_ = 1;
    ControlUnit nextUnit_ = 1;
    std::map<std::string, SysctlHandler*, std::less<>> sysctls_;
    VnodeListener* listener_ = nullptr;
    std::uint64_t nextInode_ = 1;
};

// An in-memory regular file on a local volume, with its path, change time and contents.
class FakeVnode final : public Vnode {
  public:
    FakeVnode(FakeKernel& kernel, FileIdentity identity, std::string path,
              std::vector<std::byte> contents);

    void setPath(std::string path);
    void setRegular(bool regular);
    void setSystem(bool system);
    void setLocal(bool local);
    void setChangeTime(TimeSpec changeTime);
    std::vector<std::byte> contents() const;

    FileIdentity identity() const override { return identity_; }
    bool isRegular() const override;
    bool isSystem() const override;
    bool onLocalVolume() const override;
    int path(std::span<char> buffer, std::size_t& length) const override;
    int getAttributes(VnodeAttributes& attributes, const Context& context) override;
    int setDataSize(std::uint64_t size, const Context& context) override;
    int read(IoDescriptor& io, const Context& context) override;
    int write(IoDescriptor& io, const Context& context) override;

  private:
    FakeKernel& kernel_;
    const FileIdentity identity_;

    mutable std::mutex mutex_; // guards everything below
    std::string path_;
    bool regular_ = true;
    bool system_ = false;
    bool local_ = true;
    TimeSpec changeTime_{1700000000, 123456789};
    std::vector<std::byte> contents_;
};

} // namespace tavrel::kernel::fake

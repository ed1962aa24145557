/*
 * Runs kernel-extension code inside an ordinary process, with the test playing the user processes
 * that connect, write sysctls and ask for authorization. Many of the overridden kernel calls first
 * pass through intercept, which can run a one-shot hook and inject an error, before PortableKernel
 * or the in-memory tables do the work. Data the extension enqueues goes through enqueue to
 * FakeConnection::deliver, which queues it for receive or hands it to the test's answer function.
 * Sleeps follow a virtual clock that moves when advance or delay is called. Hooks, callbacks,
 * handlers and answers run with neither the kernel's nor the connection's mutex held, so they may
 * call back in.
 */
#include "platform/kernel/fake/fake_kernel.h"

#include <algorithm>
#include <utility>

namespace tavrel::kernel::fake {
namespace {

// How long a test waits in real time for something another thread is about to do. Reached
// only when the code under test is broken; a passing test never waits this long.
constexpr std::chrono::seconds kRealTimeGuard{10};

// Carries no state: a non-null pointer is the sign of a successful listenScope, and the listener
// itself is kept in FakeKernel::listener_.
class FakeScopeListener final : public ScopeListener {};

class FakeSysctlRequest final : public SysctlRequest {
  public:
    FakeSysctlRequest(FakeKernel& kernel, Caller caller, std::span<const std::byte> data)
        : kernel_(kernel), caller_(caller), data_(data) {}

    Caller caller() const override { return caller_; }
    std::size_t newLength() const override { return data_.size(); }
    // Copies from the first byte on each call, so a second copyIn reads the same data again.
    // Asking for fewer bytes than were written succeeds; asking for more is EINVAL and leaves
    // `into` untouched.
    int copyIn(std::span<std::byte> into) override {
        if (int error = kernel_.intercept(FakeOperation::SysctlCopyIn)) {
            return error;
        }
        if (into.size() > data_.size()) {
            return EINVAL;
        }
        std::copy_n(data_.begin(), into.size(), into.begin());
        return 0;
    }

  private:
    FakeKernel& kernel_;
    Caller caller_;
    std::span<const std::byte> data_;
};

// The base class takes ownership of the clock, so a raw pointer is kept aside for advance and
// setTimeOutsPassAtOnce. It must not be used after the owner has destroyed the clock.
std::unique_ptr<VirtualClock> makeClock(VirtualClock*& observer) {
    auto clock = std::make_unique<VirtualClock>();
    observer = clock.get();
    return clock;
}

} // namespace

// FakeConnection

FakeConnection::FakeConnection(Key, FakeKernel& kernel, ControlId control, ControlUnit unit,
                               void* unitInfo, ControlCallbacks& callbacks)
    : kernel_(kernel), control_(control), unit_(unit), unitInfo_(unitInfo), callbacks_(callbacks) {}

bool FakeConnection::connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

// Plays the user process sending to the control. The callback runs without mutex_, because it may
// enqueue a reply to this same connection and deliver takes that mutex.
int FakeConnection::send(std::span<const std::byte> message) {
    {
        std::lock_guard lock(mutex_);
        if (!connected_) {
            return ENOTCONN;
        }
        // While this count is above 0, deliver queues messages instead of calling the answer
        // function. A reply enqueued from inside the send callback therefore waits for receive,
        // and an answer that itself sends is not entered again from within that send. It is a
        // count because sends may nest or overlap on several threads.
        ++sending_;
    }
    const int result = callbacks_.send(unit_, unitInfo_, Packet(message));
    std::lock_guard lock(mutex_);
    --sending_;
    return result;
}

// Only the first call gets past the flag, so the disconnect callback runs once however often this
// is called. Messages already queued can still be received afterwards.
void FakeConnection::disconnect() {
    {
        std::lock_guard lock(mutex_);
        if (!connected_) {
            return;
        }
        connected_ = false;
    }
    // The unit leaves the kernel's table before the callback runs, so an enqueue from within the
    // callback gets ENOTCONN and a deregisterControl there no longer counts this connection.
    kernel_.forget(control_, unit_);
    callbacks_.disconnect(unit_, unitInfo_);
}

std::optional<Message> FakeConnection::receive() {
    std::unique_lock lock(mutex_);
    // The predicate is tested before waiting, so a message already queued is returned at once. The
    // limit runs in real time, not on the virtual clock: advance does not shorten it.
    if (!arrived_.wait_for(lock, kRealTimeGuard, [&] { return !queue_.empty(); })) {
        return std::nullopt;
    }
    Message message = std::move(queue_.front());
    queue_.pop_front();
    return message;
}

std::optional<Message> FakeConnection::tryReceive() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
        return std::nullopt;
    }
    Message message = std::move(queue_.front());
    queue_.pop_front();
    return message;
}

std::size_t FakeConnection::pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

// A copy of everything delivered so far, including messages already received or passed to the
// answer function.
std::vector<Message> FakeConnection::history() const {
    std::lock_guard lock(mutex_);
    return history_;
}

void FakeConnection::setAnswer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
}

// Runs on the thread that enqueued the message. The message enters history_ in either case, but
// then goes either to the queue or to the answer function, so an answered message is not seen by
// receive.
void FakeConnection::deliver(std::span<const std::byte> bytes) {
    Message message(bytes.begin(), bytes.end());
    Answer answer;
    {
        std::lock_guard lock(mutex_);
        history_.push_back(message);
        if (!answer_ || sending_ > 0) {
            queue_.push_back(std::move(message));
            arrived_.notify_all();
            return;
        }
        // Calling a copy after the lock is released lets the answer function send on this
        // connection, or replace itself through setAnswer, without deadlock and without destroying
        // the function being run.
        answer = answer_;
    }
    answer(*this, message);
}

// FakeKernel

FakeKernel::FakeKernel() : PortableKernel(makeClock(virtualClock_)) {}

FakeKernel::~FakeKernel() = default;

// Replaces a failure already set for the same operation rather than adding to it.
void FakeKernel::failNext(FakeOperation operation, int error, int times) {
    std::lock_guard lock(mutex_);
    failures_[operation] = Failure{error, times};
}

// One hook is held per operation, and a later one replaces it. It runs on the thread that performs
// the operation, which lets a test place an event exactly before that step.
void FakeKernel::beforeNext(FakeOperation operation, std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hooks_[operation] = std::move(hook);
}

// The hook runs before the failure is looked up, so a hook that calls failNext for the same
// operation makes this very call fail.
int FakeKernel::intercept(FakeOperation operation) {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        if (auto found = hooks_.find(operation); found != hooks_.end()) {
            // Taken out of the table before it runs: it fires once, and may itself arm the next
            // hook.
            hook = std::move(found->second);
            hooks_.erase(found);
        }
    }
    if (hook) {
        hook();
    }
    std::lock_guard lock(mutex_);
    auto found = failures_.find(operation);
    if (found == failures_.end()) {
        return 0;
    }
    const int error = found->second.error;
    // With failNext(op, EIO, 2) the first call leaves times at 1, the second brings it to 0 and
    // removes the entry, and both return EIO; the third finds nothing and returns 0.
    if (--found->second.times <= 0) {
        failures_.erase(found);
    }
    return error;
}

// The clock moves before the sleep table is told, so that deadlines checked in response are
// compared with the new time.
void FakeKernel::advance(std::chrono::nanoseconds duration) {
    virtualClock_->advance(duration);
    sleepTable().timeChanged();
}

void FakeKernel::setTimeOutsPassAtOnce(bool atOnce) {
    virtualClock_->setTimeOutsPassAtOnce(atOnce);
    sleepTable().timeChanged();
}

// Lets a test make sure another thread is already asleep before it calls advance; a sleep that
// starts after the advance gains nothing from it.
bool FakeKernel::waitForSleepers(std::string_view waitMessage, std::size_t count) {
    return sleepTable().waitForSleepers(waitMessage, count,
                                        std::chrono::milliseconds(kRealTimeGuard));
}

std::size_t FakeKernel::sleeperCount(std::string_view waitMessage) {
    return sleepTable().sleeperCount(waitMessage);
}

std::vector<std::string> FakeKernel::logLines() const {
    std::lock_guard lock(mutex_);
    return log_;
}

// Lines are joined without a separator, so line breaks appear only where the logged text had them.
std::string FakeKernel::logText() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const std::string& line : log_) {
        text += line;
    }
    return text;
}

void FakeKernel::clearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

void FakeKernel::setProcessName(Pid pid, std::string name) {
    std::lock_guard lock(mutex_);
    processNames_[pid] = std::move(name);
}

// The kernel keeps no reference to the file: it lives as long as the returned pointer and its
// copies. Each call takes a new inode number, so two files made with the same path still have
// different identities.
std::shared_ptr<FakeVnode> FakeKernel::makeFile(std::string path,
                                                std::span<const std::byte> contents) {
    std::uint64_t inode;
    {
        std::lock_guard lock(mutex_);
        inode = nextInode_++;
    }
    return std::make_shared<FakeVnode>(*this, FileIdentity{1, inode}, std::move(path),
                                       std::vector<std::byte>(contents.begin(), contents.end()));
}

std::shared_ptr<FakeVnode> FakeKernel::makeFile(std::string path, std::string_view contents) {
    return makeFile(std::move(path), std::as_bytes(std::span(contents.data(), contents.size())));
}

bool FakeKernel::controlRegistered(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return std::any_of(controls_.begin(), controls_.end(),
                       [&](const auto& entry) { return entry.second.registration.name == name; });
}

// An unknown name gives ECONNREFUSED and a non-root caller of a privileged control EPERM;
// otherwise the control's own connect callback decides. A refusal by the callback still uses up
// the unit number, which is not handed out again.
std::shared_ptr<FakeConnection> FakeKernel::connect(std::string_view name, Caller caller,
                                                    int* error) {
    int answer = 0;
    ControlId id = 0;
    ControlUnit unit = 0;
    ControlCallbacks* callbacks = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto found = std::find_if(controls_.begin(), controls_.end(), [&](const auto& entry) {
            return entry.second.registration.name == name;
        });
        if (found == controls_.end()) {
            answer = ECONNREFUSED;
        } else if (found->second.registration.privileged && !isRoot(caller)) {
            answer = EPERM;
        } else {
            id = found->first;
            unit = nextUnit_++;
            callbacks = found->second.callbacks;
        }
    }
    void* unitInfo = nullptr;
    if (answer == 0) {
        answer = callbacks->connect(ControlPeer{unit, caller}, unitInfo);
    }
    if (error != nullptr) {
        *error = answer;
    }
    if (answer != 0) {
        return nullptr;
    }
    // The connection enters the table only after the callback has accepted it, so data enqueued
    // for this unit from inside the connect callback gets ENOTCONN.
    auto connection = std::make_shared<FakeConnection>(FakeConnection::Key(), *this, id, unit,
                                                       unitInfo, *callbacks);
    std::lock_guard lock(mutex_);
    // Looked up again because the lock was free during the callback and the control may have been
    // deregistered since.
    if (auto found = controls_.find(id); found != controls_.end()) {
        found->second.connections[unit] = connection;
    }
    return connection;
}

void FakeKernel::forget(ControlId control, ControlUnit unit) {
    std::lock_guard lock(mutex_);
    if (auto found = controls_.find(control); found != controls_.end()) {
        found->second.connections.erase(unit);
    }
}

bool FakeKernel::sysctlRegistered(std::string_view fullName) const {
    std::lock_guard lock(mutex_);
    return sysctls_.find(fullName) != sysctls_.end();
}

// The request lives on this stack frame and refers to the caller's bytes, so a handler must not
// keep it after handle returns. The handler's result is the write's result, passed on unchanged.
int FakeKernel::sysctlWrite(std::string_view fullName, Caller caller,
                            std::span<const std::byte> data) {
    SysctlHandler* handler = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto found = sysctls_.find(fullName);
        if (found == sysctls_.end()) {
            return ENOENT;
        }
        handler = found->second;
    }
    FakeSysctlRequest request(*this, caller, data);
    return handler->handle(request);
}

bool FakeKernel::listening() const {
    std::lock_guard lock(mutex_);
    return listener_ != nullptr;
}

// Without a listener the answer is KAUTH_RESULT_DEFER, the kauth way of having no opinion, rather
// than allow or deny.
int FakeKernel::authorize(const Credential& credential, std::uint32_t action,
                          const Context& context, const std::shared_ptr<Vnode>& vnode) {
    VnodeListener* listener;
    {
        std::lock_guard lock(mutex_);
        listener = listener_;
    }
    if (listener == nullptr) {
        return KAUTH_RESULT_DEFER;
    }
    return listener->authorize(credential, action, context, vnode);
}

// The size plays no part: an allocation is refused only when a failure was injected.
bool FakeKernel::canAllocate(std::size_t) {
    return intercept(FakeOperation::Allocate) == 0;
}

std::unique_ptr<Resource> FakeKernel::allocateResource(ResourceKind kind, std::string_view name) {
    // Indexed by the numeric value of ResourceKind, so the order must match its enumerators, and a
    // new kind needs an entry here.
    static constexpr FakeOperation operations[] = {
        FakeOperation::LockGroupAttributes, FakeOperation::LockGroup, FakeOperation::LockAttributes,
        FakeOperation::MallocTag};
    if (intercept(operations[static_cast<int>(kind)]) != 0) {
        return nullptr;
    }
    return PortableKernel::allocateResource(kind, name);
}

// As in the other allocating overrides, an injected failure returns before PortableKernel is
// called, so nothing is left half made for the caller to release.
std::unique_ptr<kernel::Mutex> FakeKernel::allocateMutex() {
    if (intercept(FakeOperation::Mutex) != 0) {
        return nullptr;
    }
    return PortableKernel::allocateMutex();
}

std::unique_ptr<kernel::RwLock> FakeKernel::allocateRwLock() {
    if (intercept(FakeOperation::RwLock) != 0) {
        return nullptr;
    }
    return PortableKernel::allocateRwLock();
}

std::unique_ptr<IoDescriptor> FakeKernel::createIoDescriptor() {
    if (intercept(FakeOperation::IoCreate) != 0) {
        return nullptr;
    }
    return PortableKernel::createIoDescriptor();
}

int FakeKernel::addIoVector(IoDescriptor& io, std::span<std::byte> buffer) {
    if (int error = intercept(FakeOperation::IoAddVector)) {
        return error;
    }
    return PortableKernel::addIoVector(io, buffer);
}

int FakeKernel::allocatePacket(std::size_t size, Packet& packet) {
    if (int error = intercept(FakeOperation::PacketAllocate)) {
        return error;
    }
    return PortableKernel::allocatePacket(size, packet);
}

int FakeKernel::copyIntoPacket(Packet& packet, std::size_t offset,
                               std::span<const std::byte> bytes) {
    if (int error = intercept(FakeOperation::PacketCopyIn)) {
        return error;
    }
    return PortableKernel::copyIntoPacket(packet, offset, bytes);
}

int FakeKernel::copyFromPacket(const Packet& packet, std::size_t offset,
                               std::span<std::byte> into) {
    if (int error = intercept(FakeOperation::PacketCopyOut)) {
        return error;
    }
    return PortableKernel::copyFromPacket(packet, offset, into);
}

// Returns without blocking. Time moves for the whole fake kernel, so a delay on one thread can
// also bring other threads' sleeps to their deadline.
void FakeKernel::delay(std::chrono::nanoseconds duration) {
    advance(duration);
}

// Control names are unique (EEXIST), and `id` is written only on success. Just the address of
// `callbacks` is kept, so the object must outlive the registration and the connections made
// through it.
int FakeKernel::registerControl(const ControlRegistration& registration,
                                ControlCallbacks& callbacks, ControlId& id) {
    if (int error = intercept(FakeOperation::ControlRegister)) {
        return error;
    }
    std::lock_guard lock(mutex_);
    for (const auto& [existing, control] : controls_) {
        if (control.registration.name == registration.name) {
            return EEXIST;
        }
    }
    id = nextControl_++;
    controls_.emplace(id, Control{registration, &callbacks, {}});
    return 0;
}

// Refuses with EBUSY while a connection is in the table, so each one must be disconnected first.
// The control then stays registered and the caller can try again.
int FakeKernel::deregisterControl(ControlId id) {
    if (int error = intercept(FakeOperation::ControlDeregister)) {
        return error;
    }
    std::lock_guard lock(mutex_);
    auto found = controls_.find(id);
    if (found == controls_.end()) {
        return EINVAL;
    }
    if (!found->second.connections.empty()) {
        return EBUSY;
    }
    controls_.erase(found);
    return 0;
}

// EINVAL means the control is unknown, ENOTCONN that the control exists but the unit is not
// connected.
int FakeKernel::enqueue(FakeOperation operation, ControlId id, ControlUnit unit,
                        std::span<const std::byte> bytes) {
    if (int error = intercept(operation)) {
        return error;
    }
    std::shared_ptr<FakeConnection> connection;
    {
        std::lock_guard lock(mutex_);
        auto control = controls_.find(id);
        if (control == controls_.end()) {
            return EINVAL;
        }
        auto found = control->second.connections.find(unit);
        if (found == control->second.connections.end()) {
            return ENOTCONN;
        }
        // The shared pointer keeps the connection alive once the lock is released. deliver must
        // run without that lock, since an answer function may send, and the extension's callback
        // may then enqueue again.
        connection = found->second;
    }
    connection->deliver(bytes);
    return 0;
}

int FakeKernel::enqueueData(ControlId id, ControlUnit unit, std::span<const std::byte> bytes) {
    return enqueue(FakeOperation::EnqueueData, id, unit, bytes);
}

int FakeKernel::enqueuePacket(ControlId id, ControlUnit unit, Packet&& packet) {
    // Taking the packet over before anything can fail means it is consumed on error too, so the
    // caller must not use it again. deliver copies the bytes, so the packet can be destroyed on
    // return.
    const Packet owned = std::move(packet);
    return enqueue(FakeOperation::EnqueuePacket, id, unit, owned.bytes());
}

// The handler is kept by address and must live until unregisterSysctl. Registering a full name
// again replaces its handler.
int FakeKernel::registerSysctl(const SysctlNode& node, SysctlHandler& handler) {
    if (int error = intercept(FakeOperation::SysctlRegister)) {
        return error;
    }
    std::lock_guard lock(mutex_);
    sysctls_[node.fullName()] = &handler;
    return 0;
}

void FakeKernel::unregisterSysctl(const SysctlNode& node) {
    std::lock_guard lock(mutex_);
    sysctls_.erase(node.fullName());
}

// Only the vnode scope is served; another scope gets null. The injection check comes first, so a
// call with another scope also uses up an armed hook or failure. There is room for one listener,
// the latest registered.
std::unique_ptr<ScopeListener> FakeKernel::listenScope(std::string_view scope,
                                                       VnodeListener& listener) {
    if (intercept(FakeOperation::ListenScope) != 0 || scope != KAUTH_SCOPE_VNODE) {
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    listener_ = &listener;
    return std::make_unique<FakeScopeListener>();
}

// A null registration, as a failed listenScope returns, changes nothing, so cleanup code can pass
// on whatever it holds.
void FakeKernel::unlistenScope(std::unique_ptr<ScopeListener> registration) {
    if (!registration) {
        return;
    }
    std::lock_guard lock(mutex_);
    listener_ = nullptr;
}

std::string FakeKernel::processName(Pid pid) {
    std::lock_guard lock(mutex_);
    auto found = processNames_.find(pid);
    return found == processNames_.end() ? std::string() : found->second;
}

void FakeKernel::log(std::string_view text) {
    std::lock_guard lock(mutex_);
    log_.emplace_back(text);
}

// FakeVnode

FakeVnode::FakeVnode(FakeKernel& kernel, FileIdentity identity, std::string path,
                     std::vector<std::byte> contents)
    : kernel_(kernel), identity_(identity), path_(std::move(path)), contents_(std::move(contents)) {
}

void FakeVnode::setPath(std::string path) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
}

void FakeVnode::setRegular(bool regular) {
    std::lock_guard lock(mutex_);
    regular_ = regular;
}

void FakeVnode::setSystem(bool system) {
    std::lock_guard lock(mutex_);
    system_ = system;
}

void FakeVnode::setLocal(bool local) {
    std::lock_guard lock(mutex_);
    local_ = local;
}

// The change time moves only through this call: write and setDataSize leave it alone, so a test
// that needs a file to look modified must set it.
void FakeVnode::setChangeTime(TimeSpec changeTime) {
    std::lock_guard lock(mutex_);
    changeTime_ = changeTime;
}

std::vector<std::byte> FakeVnode::contents() const {
    std::lock_guard lock(mutex_);
    return contents_;
}

bool FakeVnode::isRegular() const {
    std::lock_guard lock(mutex_);
    return regular_;
}

bool FakeVnode::isSystem() const {
    std::lock_guard lock(mutex_);
    return system_;
}

bool FakeVnode::onLocalVolume() const {
    std::lock_guard lock(mutex_);
    return local_;
}

// `length` counts the terminating NUL: "/a" needs a 3-byte buffer and reports 3. When the buffer
// is too small it receives an empty string, if it has room for one, and `length` keeps its old
// value.
int FakeVnode::path(std::span<char> buffer, std::size_t& length) const {
    if (int error = kernel_.intercept(FakeOperation::VnodePath)) {
        return error;
    }
    std::lock_guard lock(mutex_);
    if (path_.size() + 1 > buffer.size()) {
        if (!buffer.empty()) {
            buffer[0] = '\0';
        }
        return ENOSPC;
    }
    std::copy(path_.begin(), path_.end(), buffer.begin());
    buffer[path_.size()] = '\0';
    length = path_.size() + 1;
    return 0;
}

int FakeVnode::getAttributes(VnodeAttributes& attributes, const Context&) {
    if (int error = kernel_.intercept(FakeOperation::VnodeGetAttributes)) {
        return error;
    }
    std::lock_guard lock(mutex_);
    attributes.changeTime = changeTime_;
    attributes.dataSize = contents_.size();
    return 0;
}

// Shrinking drops the tail, and growing fills the new part with zero bytes.
int FakeVnode::setDataSize(std::uint64_t size, const Context&) {
    if (int error = kernel_.intercept(FakeOperation::VnodeSetAttributes)) {
        return error;
    }
    std::lock_guard lock(mutex_);
    contents_.resize(size);
    return 0;
}

// A read at or past the end succeeds without advancing `io`, so callers must look at what remains
// rather than at the result. With 10 bytes of contents, offset 8 and 4 bytes wanted, 2 are copied.
int FakeVnode::read(IoDescriptor& io, const Context&) {
    if (int error = kernel_.intercept(FakeOperation::VnodeRead)) {
        return error;
    }
    std::lock_guard lock(mutex_);
    const std::uint64_t offset = io.currentOffset();
    if (offset >= contents_.size()) {
        return 0;
    }
    const std::size_t count = std::min<std::uint64_t>(io.resid(), contents_.size() - offset);
    std::copy_n(contents_.begin() + static_cast<long>(offset), count, io.remaining().begin());
    io.advance(count);
    return 0;
}

// Writes the whole remaining buffer and grows the file when needed, without ever shrinking it.
// Writing 3 bytes at offset 6 of a 4-byte file resizes it to 9 and leaves bytes 4 and 5 zero.
int FakeVnode::write(IoDescriptor& io, const Context&) {
    if (int error = kernel_.intercept(FakeOperation::VnodeWrite)) {
        return error;
    }
    std::lock_guard lock(mutex_);
    const std::uint64_t offset = io.currentOffset();
    const std::span<std::byte> bytes = io.remaining();
    if (offset + bytes.size() > contents_.size()) {
        contents_.resize(offset + bytes.size());
    }
    std::copy(bytes.begin(), bytes.end(), contents_.begin() + static_cast<long>(offset));
    io.advance(bytes.size());
    return 0;
}

} // namespace tavrel::kernel::fake

// IOKit services and their user clients as a kernel extension writes them: a service published
// by class name with registry properties, which user processes find by that name and open; each
// open makes one user client of the service's user-client class, initialised with the opening
// task, and every call of the process on it is an external method: a selector with scalar and
// structure arguments, checked against the client's dispatch table before it runs.
//
// Threads: external methods run on the calling process's threads, several at once for several
// clients; one client's calls arrive one at a time. clientClose, clientDied and detach run
// after the client's last call has returned.
// Not for: publishing or opening (Kernel and ServiceRegistry), or the transport to processes.
#pragma once

#include "platform/kernel/types.h"
#include "platform/plist/value.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::kernel {

// IOReturn and the numbers of the platform the extensions were written for.
using IOReturn = std::int32_t;
namespace io_return {
constexpr IOReturn iokitCommon(std::uint32_t code) {
    return static_cast<IOReturn>(0xe0000000u | code);
}
} // namespace io_return
inline constexpr IOReturn kIOReturnSuccess = 0;
inline constexpr IOReturn kIOReturnError = io_return::iokitCommon(0x2bc);
inline constexpr IOReturn kIOReturnNoMemory = io_return::iokitCommon(0x2bd);
inline constexpr IOReturn kIOReturnNoResources = io_return::iokitCommon(0x2be);
inline constexpr IOReturn kIOReturnIPCError = io_return::iokitCommon(0x2bf);
inline constexpr IOReturn kIOReturnNoDevice = io_return::iokitCommon(0x2c0);
inline constexpr IOReturn kIOReturnNotPrivileged = io_return::iokitCommon(0x2c1);
inline constexpr IOReturn kIOReturnBadArgument = io_return::iokitCommon(0x2c2);
inline constexpr IOReturn kIOReturnUnsupported = io_return::iokitCommon(0x2c7);
inline constexpr IOReturn kIOReturnInternalError = io_return::iokitCommon(0x2c9);
inline constexpr IOReturn kIOReturnNotOpen = io_return::iokitCommon(0x2cd);
inline constexpr IOReturn kIOReturnBusy = io_return::iokitCommon(0x2d5);
inline constexpr IOReturn kIOReturnNoSpace = io_return::iokitCommon(0x2db);
inline constexpr IOReturn kIOReturnMessageTooLarge = io_return::iokitCommon(0x2e1);
inline constexpr IOReturn kIOReturnNotPermitted = io_return::iokitCommon(0x2e2);
inline constexpr IOReturn kIOReturnNotFound = io_return::iokitCommon(0x2f0);

inline constexpr std::string_view kIOClientPrivilegeAdministrator = "root";
inline constexpr std::string_view kIOUserClientClassKey = "IOUserClientClass";

// The task that opens a user client, with the credentials the kernel knows it by.
struct Task {
    Pid pid = 0;
    Uid uid = 0;
};

// The arguments of one external method. Scalars are 64-bit; the structure output starts
// empty and may grow to `structureOutputCapacity`; a descriptor may ride with the call.
struct ExternalMethodArguments {
    std::vector<std::uint64_t> scalarInput;
    std::span<const std::byte> structureInput;
    std::uint32_t scalarOutputCapacity = 0;
    std::vector<std::uint64_t> scalarOutput;
    std::uint32_t structureOutputCapacity = 0;
    std::vector<std::byte> structureOutput;
    int descriptor = -1; // not owned; -1 when none came with the call
};

inline constexpr std::uint32_t kIOUCVariableStructureSize = 0xffffffff;

// One selector of a dispatch table: what it takes and gives, checked before `function` runs.
struct ExternalMethodDispatch {
    using Function = IOReturn (*)(void* target, void* reference, ExternalMethodArguments& args);
    Function function = nullptr;
    std::uint32_t checkScalarInputCount = 0;
    std::uint32_t checkStructureInputSize = 0;
    std::uint32_t checkScalarOutputCount = 0;
    std::uint32_t checkStructureOutputSize = 0;
};

class IOUserClient;

// A published service: its class name, its registry properties, and the user clients it makes.
class IOService {
  public:
    explicit IOService(std::string className) : className_(std::move(className)) {}
    virtual ~IOService() = default;
    IOService(const IOService&) = delete;
    IOService& operator=(const IOService&) = delete;

    const std::string& className() const { return className_; }

    // Registry properties: any thread.
    void setProperty(std::string_view key, pl::Value value);
    std::optional<pl::Value> property(std::string_view key) const;

    // A process's setProperties: kIOReturnUnsupported unless the service takes them.
    virtual IOReturn setProperties(const pl::Value& properties);
    // A new, uninitialised user client of the class the service names under
    // "IOUserClientClass"; null when it has none.
    virtual std::unique_ptr<IOUserClient> newUserClient() { return nullptr; }

  private:
    const std::string className_;
    mutable std::mutex mutex_; // guards properties_
    pl::Value properties_;
};

class IOUserClient {
  public:
    virtual ~IOUserClient() = default;

    // With the opening task, its security token (the task again) and the open type.
    virtual bool initWithTask(const Task* owningTask, const Task* securityId,
                              std::uint32_t type) = 0;
    virtual bool start(IOService* provider) = 0;
    // The platform's checks and call: kIOReturnUnsupported without a dispatch entry or
    // function, kIOReturnBadArgument when a count or size differs from the entry (a variable
    // size admits any, the output capacity must hold the size the entry gives).
    virtual IOReturn externalMethod(std::uint32_t selector, ExternalMethodArguments& arguments,
                                    const ExternalMethodDispatch* dispatch, void* target,
                                    void* reference);
    virtual IOReturn clientClose() = 0;
    virtual IOReturn clientDied() { return clientClose(); }
    virtual void detach(IOService* provider) = 0;
    // terminate: nothing more reaches the client once its running calls return.
    virtual void terminate() {}
};

} // namespace tavrel::kernel

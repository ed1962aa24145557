// The process's side of IOKit services on Linux: opening a user client on a service by its
// class name (IOServiceGetMatchingService and IOServiceOpen in one), calling its external
// methods (IOConnectCallMethod), reading and setting the service's properties, and closing it
// (IOServiceClose). The services are those a loaded extension's host serves
// (platform/kernel/endpoints/iokit_wire.h).
//
// Threads: one ServiceConnection serves one thread at a time.
// Not for: what the selectors mean (each extension's interface).
#pragma once

#include "platform/kernel/iokit.h"
#include "platform/posix/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tavrel::kernel::client {

struct MethodCall {
    std::uint32_t selector = 0;
    std::vector<std::uint64_t> scalarInput;
    std::span<const std::byte> structureInput;
    std::uint32_t scalarOutputCapacity = 0;
    std::uint32_t structureOutputCapacity = 0;
    int descriptor = -1; // sent with the call when not -1 (not given away)
};

struct MethodResult {
    IOReturn result = kIOReturnSuccess;
    std::vector<std::uint64_t> scalarOutput;
    std::vector<std::byte> structureOutput;
};

class ServiceConnection {
  public:
    ServiceConnection() = default;
    ~ServiceConnection() { close(); }
    ServiceConnection(ServiceConnection&&) = default;
    ServiceConnection& operator=(ServiceConnection&&) = default;

    bool isOpen() const { return static_cast<bool>(fd_); }
    // The user client's socket, for a run loop to watch: it turns readable when the host hangs
    // up (the host sends nothing unasked). -1 when closed. Not given away.
    int descriptor() const { return fd_.get(); }
    // kIOReturnNotOpen when closed; kIOReturnIPCError when the host is gone or answers
    // nothing within the wait (the connection is then closed); otherwise the method's answer.
    MethodResult callMethod(const MethodCall& call);
    IOReturn setProperties(const pl::Value& properties);
    // The service's registry property `key`; nothing when absent or on failure.
    std::optional<pl::Value> property(std::string_view key);
    // IOServiceClose: the user client is closed (not merely abandoned) before this returns.
    void close();

  private:
    friend int openService(std::string_view className, ServiceConnection& connection,
                           IOReturn* refusal);
    MethodResult exchange(std::uint32_t kind, const MethodCall& call);

    UniqueFd fd_;
    std::vector<std::byte> replyBuffer_;
};

// A user client (type 0) of the service `className` for this process: 0, ENOENT when no such
// service is published, EACCES when the service refused the client (its IOReturn in
// `refusal`), or the transport's error.
int openService(std::string_view className, ServiceConnection& connection,
                IOReturn* refusal = nullptr);

} // namespace tavrel::kernel::client

// Kernel control: a named channel through which user processes open connections to a kernel
// extension and exchange messages, each connection known to the extension by its unit number.
// On the Linux host a connection is a sequenced-packet socket; messages keep their boundaries.
//
// The host calls a connection's callbacks one at a time (never two at once for one unit), and
// calls disconnect only after every send of that unit has returned.
// Not for: registering the control or queueing messages (kernel.h).
#pragma once

#include "platform/kernel/packet.h"
#include "platform/kernel/types.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tavrel::kernel {

using ControlUnit = std::uint32_t;
using ControlId = std::uint32_t;

struct ControlRegistration {
    std::string name;
    bool privileged = true; // only root may connect; the host refuses others with EPERM
    std::uint32_t sendBufferSize = 0;
    std::uint32_t receiveBufferSize = 0;
};

// A new connection: the unit the host chose and the process that connected.
struct ControlPeer {
    ControlUnit unit = 0;
    Caller caller;
};

class ControlCallbacks {
  public:
    virtual ~ControlCallbacks() = default;

    // A refusal (non-zero) refuses the connection. `unitInfo` is handed back on every later
    // call for this unit.
    virtual int connect(const ControlPeer& peer, void*& unitInfo) = 0;
    virtual int disconnect(ControlUnit unit, void* unitInfo) = 0;
    // One message from the connection's process; the answer is its send's error.
    virtual int send(ControlUnit unit, void* unitInfo, Packet&& message) = 0;
    virtual int setOption(ControlUnit unit, void* unitInfo, int option,
                          std::span<const std::byte> value) = 0;
    virtual int getOption(ControlUnit unit, void* unitInfo, int option, std::span<std::byte> value,
                          std::size_t& length) = 0;
};

} // namespace tavrel::kernel

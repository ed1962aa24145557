// Test helpers for socket filters and IOKit user clients on a kernel without a host (the fake
// kernel, or any PortableKernel): IPv4 addresses from text, a scripted socket's life (made by a
// process, bound, connecting to a destination, closed), and in-process user clients of a
// chosen uid with a one-call method helper.
//
//     FakeKernel kernel;
//     auto socket = openSocket(kernel, {"curl", 4242, 501});
//     socket->bind(ipv4("127.0.0.1", 50123));
//     SocketAddress to = ipv4("10.0.0.1", 80);
//     socket->connect(to);
//     auto client = openUserClient(kernel, "com_tavrel_tervola_nke_ZTKNetsift", 0);
//     MethodResult r = callMethod(*client, 1, {8080});
//
// Not for: production hosts.
#pragma once

#include "platform/kernel/portable_kernel.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace tavrel::kernel::fake {

// `dotted` and `port` in host form; the address as the kernel stores it.
SocketAddress ipv4(std::string_view dotted, std::uint16_t port);
std::string dottedText(const SocketAddress& address); // "a.b.c.d:port", "" when not IPv4

// An IPv4 TCP socket made by `process`: every matching global filter was asked to attach.
std::shared_ptr<FilteredSocket> openSocket(PortableKernel& kernel, const SocketProcess& process);

// A user client of the service `className` for a task of `uid`; null (and `result`) when the
// open fails.
std::shared_ptr<UserClientConnection> openUserClient(PortableKernel& kernel,
                                                     std::string_view className, Uid uid,
                                                     Pid pid = 4000, IOReturn* result = nullptr);

struct MethodResult {
    IOReturn result = kIOReturnSuccess;
    std::vector<std::uint64_t> scalars;
    std::vector<std::byte> structure;
};

// IOConnectCallMethod: the scalar output capacity and structure output capacity as given.
MethodResult callMethod(UserClientConnection& client, std::uint32_t selector,
                        std::vector<std::uint64_t> scalars = {},
                        std::span<const std::byte> structure = {},
                        std::uint32_t scalarOutputCapacity = 0,
                        std::uint32_t structureOutputCapacity = 0);

} // namespace tavrel::kernel::fake

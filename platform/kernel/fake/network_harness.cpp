/*
 * Small adapters that let a test drive socket filters and user clients with host-form values.
 * Sockets and clients are made through the tables of the kernel passed in, and nothing is kept
 * here between calls. A user client from openUserClient is then driven through callMethod, which
 * packs one call's inputs and hands back its outputs.
 */
#include "platform/kernel/fake/network_harness.h"

#include <arpa/inet.h>
#include <string>

namespace tavrel::kernel::fake {

SocketAddress ipv4(std::string_view dotted, std::uint16_t port) {
    in_addr address{};
    if (::inet_pton(AF_INET, std::string(dotted).c_str(), &address) != 1) {
        address.s_addr = 0;
    }
    // inet_pton already wrote network order, so only the port is swapped.
    return SocketAddress::ipv4(address.s_addr, htons(port));
}

std::string dottedText(const SocketAddress& address) {
    if (!address.isIPv4()) {
        return "";
    }
    in_addr in{address.ipv4Address()};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.ipv4Port()));
}

std::shared_ptr<FilteredSocket> openSocket(PortableKernel& kernel, const SocketProcess& process) {
    return kernel.socketFilterTable().createSocket(PF_INET_KERNEL, SOCK_STREAM_KERNEL,
                                                   IPPROTO_TCP_KERNEL, process);
}

std::shared_ptr<UserClientConnection> openUserClient(PortableKernel& kernel,
                                                     std::string_view className, Uid uid, Pid pid,
                                                     IOReturn* result) {
    std::shared_ptr<UserClientConnection> connection;
    const IOReturn opened = kernel.serviceRegistry().open(className, Task{pid, uid}, 0, connection);
    if (result != nullptr) {
        *result = opened;
    }
    return connection;
}

MethodResult callMethod(UserClientConnection& client, std::uint32_t selector,
                        std::vector<std::uint64_t> scalars, std::span<const std::byte> structure,
                        std::uint32_t scalarOutputCapacity, std::uint32_t structureOutputCapacity) {
    ExternalMethodArguments arguments;
    arguments.scalarInput = std::move(scalars);
    // Only a view: the caller's bytes must outlive the call.
    arguments.structureInput = structure;
    arguments.scalarOutputCapacity = scalarOutputCapacity;
    arguments.structureOutputCapacity = structureOutputCapacity;
    MethodResult result;
    result.result = client.call(selector, arguments);
    // Outputs are moved out even when the call failed.
    result.scalars = std::move(arguments.scalarOutput);
    result.structure = std::move(arguments.structureOutput);
    return result;
}

} // namespace tavrel::kernel::fake

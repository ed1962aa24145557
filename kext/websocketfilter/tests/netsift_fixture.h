// The web extension loaded on the fake kernel, with its counterpart (a root client in role 4)
// and helpers for selector calls. Test code.
#pragma once

#include "kext/websocketfilter/hkb_log.h"
#include "kext/websocketfilter/netsift_service.h"
#include "platform/kernel/fake/fake_kernel.h"
#include "platform/kernel/fake/network_harness.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>

namespace tavrel::hkb::testing {

using kernel::fake::callMethod;
using kernel::fake::ipv4;
using kernel::fake::MethodResult;
using kernel::fake::openSocket;
using kernel::fake::openUserClient;

// Builds the input of the trusted-address selector: each pair becomes one 8-byte entry, appended
// in the given order, with the address in network order and the prefix in native order. Two
// subnets give 16 bytes.
inline std::vector<std::byte>
trustedEntries(std::initializer_list<std::pair<std::string_view, std::uint32_t>> subnets) {
    std::vector<std::byte> bytes;
    for (const auto& [dotted, prefix] : subnets) {
        const trusted_subnet_entry entry{ipv4(dotted, 0).ipv4Address(), prefix};
        const auto* raw = reinterpret_cast<const std::byte*>(&entry);
        bytes.insert(bytes.end(), raw, raw + sizeof entry);
    }
    return bytes;
}

// A wrong size fails the test without ending it, so the copy is bounded by the shorter length.
// After a short reply the rest of the record stays zero.
inline socket_info asSocketInfo(const std::vector<std::byte>& bytes) {
    socket_info info{};
    EXPECT_EQ(bytes.size(), sizeof info);
    std::memcpy(&info, bytes.data(), std::min(bytes.size(), sizeof info));
    return info;
}

class NetsiftTest : public ::testing::Test {
  protected:
    void SetUp() override {
        service = netsift_start(kernel);
        ASSERT_TRUE(service);
        counterpart = openUserClient(kernel, kNetsiftServiceClass, 0);
        ASSERT_TRUE(counterpart);
        ASSERT_EQ(callMethod(*counterpart, kNetsiftRegisterUserlandClient, {4, 0}).result, 0);
    }
    // The client goes before the service it talks to. The log settings outlive both, so they are
    // put back for the next test, and the log is detached while the kernel still exists.
    void TearDown() override {
        counterpart.reset();
        netsift_stop(std::move(service));
        tavrel_kext_log_set_level(TAVREL_KEXT_LOG_INFO);
        tavrel_kext_log_set_buffer_size(kLogBodySizeDefault);
        tavrel_kext_log_attach(nullptr);
    }

    com_tavrel_tervola_nke_SocketFilter& filter() { return *service->socketFilter(); }

    // Asks by a loopback address whatever address the socket was bound to, because the lookup goes
    // by port. Only the first 16 bytes, an IPv4 socket address, are sent.
    MethodResult socketInfo(kernel::UserClientConnection& client, std::uint16_t port) {
        const kernel::SocketAddress peer = ipv4("127.0.0.1", port);
        return callMethod(client, kNetsiftGetSocketInfo, {},
                          std::span<const std::byte>(peer.bytes).first(16), 0, sizeof(socket_info));
    }

    // Declared first, so it is destroyed last, after the service and the client that were opened
    // on it.
    kernel::fake::FakeKernel kernel;
    std::unique_ptr<com_tavrel_tervola_nke_ZTKNetsift> service;
    std::shared_ptr<kernel::UserClientConnection> counterpart;
};

} // namespace tavrel::hkb::testing

// The web extension's host program running under a temporary root, with helpers that open its
// service as this process (root in CI), as a plain user (uid 65534) or as root of a user
// namespace of that plain user, in forked children. Test code.
#pragma once

#include "platform/kernel/client/iokit_client.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/testsupport.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace tavrel::hkb::testing {

inline constexpr std::string_view kService = "com_tavrel_tervola_nke_ZTKNetsift";
inline constexpr kernel::IOReturn kSuccess = kernel::kIOReturnSuccess;

// The identity a forked caller takes before it opens the service.
enum class Caller { PlainUser, UserNamespaceRoot };

// One IOConnectCallMethod without scalar outputs.
kernel::client::MethodResult call(kernel::client::ServiceConnection& client, std::uint32_t selector,
                                  std::vector<std::uint64_t> scalars = {},
                                  std::span<const std::byte> structure = {},
                                  std::uint32_t structureOutputCapacity = 0);

class HkbHostTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The host's kernel log so far.
    std::string hostLog() const;
    // Whether `text` appears in the host's log, waiting a little for it to be written.
    bool logged(const std::string& text) const;

    // A user client of this process; fails the test when it cannot be opened.
    std::unique_ptr<kernel::client::ServiceConnection> open();
    // This process's client registered as counterpart (selector 3 with role 4).
    std::unique_ptr<kernel::client::ServiceConnection> openCounterpart();

    // Runs `body` with a fresh user client in a child of identity `caller`; the child's list
    // of IOReturns (or {-1} when it could not become that caller or open the service).
    std::vector<kernel::IOReturn>
    runAs(Caller caller,
          const std::function<std::vector<kernel::IOReturn>(kernel::client::ServiceConnection&)>&
              body);

    tavrel::testing::ScopedRoot root;
    std::unique_ptr<tavrel::testing::ChildProcess> host;
};

} // namespace tavrel::hkb::testing

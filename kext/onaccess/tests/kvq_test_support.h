// Fixture and message builders for the on-access extension's tests: an extension loaded on a
// fake kernel, a daemon end, accessors, and the wire messages a daemon sends.
#pragma once

#include "kext/onaccess/kvq.h"
#include "kext/onaccess/kvq_state.h"
#include "kext/onaccess/kvq_wire.h"
#include "platform/kernel/fake/fake_kernel.h"

#include <array>
#include <cstdint>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::kvq::testing {

using kernel::fake::FakeConnection;
using kernel::fake::FakeKernel;
using kernel::fake::FakeOperation;
using kernel::fake::FakeVnode;
using kernel::fake::Message;

inline constexpr kernel::Caller kDaemon{.pid = 100, .uid = 0};
inline constexpr kernel::Caller kUser{.pid = 200, .uid = 501};
inline constexpr kernel::Caller kReader{.pid = 300, .uid = 501};
inline constexpr kernel::Caller kRootReader{.pid = 400, .uid = 0};

std::span<const std::byte> bytes_of(std::string_view text);
std::string text_of(std::span<const std::byte> bytes);

Message command_record(std::uint32_t command, std::string_view text = {});
// A kext file request carrying `data` (at least one byte is always sent).
Message file_request(std::uint32_t request, std::uint64_t offset, std::uint32_t length,
                     std::span<const std::byte> data);
// A 25-byte request whose only data byte is `first_byte`.
Message file_request(std::uint32_t request, std::uint64_t offset, std::uint32_t length,
                     std::uint8_t first_byte);
Message complete(std::uint8_t verdict);

kext_reply_header reply_header(const Message& reply);
kext_scan_request_header scan_header(const Message& request);
std::string scan_path(const Message& request);

// Whether a line of the kernel log matches the regular expression `pattern` whole.
bool log_matches(const FakeKernel& kernel, const std::string& pattern);

// SHA-256 over the identity's inputs, computed piece by piece as an independent reference.
std::array<std::uint8_t, KVQ_FILE_DIGEST_SIZE> reference_digest(const kernel::TimeSpec& change_time,
                                                                std::uint64_t size,
                                                                std::string_view sample,
                                                                std::string_view path);

class KvqTest : public ::testing::Test {
  protected:
    void SetUp() override;

    std::shared_ptr<FakeConnection> connect(kernel::Caller caller = kDaemon);
    int command(std::uint32_t command, kernel::Caller caller = kDaemon, std::string_view text = {});
    // Connects `daemon` and activates the listener.
    void activate();
    // Answers every scan request on `connection` with COMPLETE `verdict` before its checker
    // sleeps, and counts them.
    void answer_all(FakeConnection& connection, std::uint8_t verdict);

    int open(const std::shared_ptr<kernel::Vnode>& file, kernel::Caller who = kReader,
             std::uint32_t action = kernel::KAUTH_VNODE_READ_DATA);
    std::future<int> open_async(std::shared_ptr<kernel::Vnode> file, kernel::Caller who = kReader,
                                std::uint32_t action = kernel::KAUTH_VNODE_READ_DATA);
    // Whether an open by `who` was held and asked about (an answering daemon allows it).
    bool held(const std::shared_ptr<kernel::Vnode>& file, kernel::Caller who = kReader,
              std::uint32_t action = kernel::KAUTH_VNODE_READ_DATA);

    bool logged(std::string_view text) const;

    FakeKernel kernel;
    kvq_extension_ptr extension;
    std::shared_ptr<FakeConnection> daemon;
    std::size_t answered = 0; // scan requests answer_all has answered
};

} // namespace tavrel::kvq::testing

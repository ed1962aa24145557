/*
 * Builds the messages a daemon sends, decodes those it receives, and drives an extension loaded on
 * a fake kernel. A test normally calls activate() and installs an answer with answer_all() or
 * setAnswer(); open() then sends the access through the kernel, and the answer runs while that
 * access is being checked. Messages are copied to and from the wire structures byte by byte, with
 * data starting at KVQ_MESSAGE_HEADER_SIZE.
 */
#include "kext/onaccess/tests/kvq_test_support.h"

#include <algorithm>
#include <cstring>
#include <openssl/evp.h>
#include <regex>

namespace tavrel::kvq::testing {

// Returns a view, so the text must outlive its use.
std::span<const std::byte> bytes_of(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

std::string text_of(std::span<const std::byte> bytes) {
    if (bytes.empty()) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Message command_record(std::uint32_t command, std::string_view text) {
    kext_control_command_record record{};
    record.command = command;
    // Text longer than the field is cut, and text that fills it has no terminating zero; after
    // shorter text the zeroed record supplies one.
    std::copy_n(text.begin(), std::min(text.size(), sizeof record.text), record.text);
    Message message(sizeof record);
    std::memcpy(message.data(), &record, sizeof record);
    return message;
}

Message file_request(std::uint32_t request, std::uint64_t offset, std::uint32_t length,
                     std::span<const std::byte> data) {
    kext_file_request_header header{};
    header.offset = offset;
    header.request = request;
    header.length = length;
    // Without data the message still has one zero byte after the header, 25 in all; "HELLO" makes
    // 29. `length` is stored as given and not checked against the data, which lets tests claim 10
    // bytes while carrying 3.
    Message message(KVQ_MESSAGE_HEADER_SIZE + std::max<std::size_t>(data.size(), 1));
    std::memcpy(message.data(), &header, sizeof header);
    std::copy(data.begin(), data.end(), message.begin() + KVQ_MESSAGE_HEADER_SIZE);
    return message;
}

Message file_request(std::uint32_t request, std::uint64_t offset, std::uint32_t length,
                     std::uint8_t first_byte) {
    const std::byte data[] = {std::byte{first_byte}};
    return file_request(request, offset, length, data);
}

Message complete(std::uint8_t verdict) {
    return file_request(KVQ_KCTL_REQ_COMPLETE, 0, 1, verdict);
}

kext_reply_header reply_header(const Message& reply) {
    kext_reply_header header{};
    // A reply shorter than the header leaves the remaining fields zero, so an empty one reads as
    // error 0. Check the size before trusting the fields.
    std::memcpy(&header, reply.data(), std::min(reply.size(), sizeof header));
    return header;
}

kext_scan_request_header scan_header(const Message& request) {
    kext_scan_request_header header{};
    std::memcpy(&header, request.data(), std::min(request.size(), sizeof header));
    return header;
}

// path_length counts one byte after the path, which is left out here: "/tmp/f" has a length of 7
// and gives 6 characters. The length is not checked against the message.
std::string scan_path(const Message& request) {
    const auto header = scan_header(request);
    if (header.path_length == 0) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(request.data()) + KVQ_MESSAGE_HEADER_SIZE,
                       header.path_length - 1);
}

bool log_matches(const FakeKernel& kernel, const std::string& pattern) {
    const std::regex expression(pattern);
    const auto lines = kernel.logLines();
    // The whole line must match, so a pattern has to include the newline if the line ends in one.
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return std::regex_match(line, expression); });
}

std::array<std::uint8_t, KVQ_FILE_DIGEST_SIZE> reference_digest(const kernel::TimeSpec& change_time,
                                                                std::uint64_t size,
                                                                std::string_view sample,
                                                                std::string_view path) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    std::array<std::uint8_t, KVQ_FILE_DIGEST_SIZE> digest{};
    unsigned int length = 0;
    // Both parts of the time are widened to 64 bits, so with the size 24 bytes are hashed ahead of
    // the sample. They go in with the host's byte order, and nothing separates sample from path.
    const std::int64_t seconds = change_time.seconds;
    const std::int64_t nanoseconds = change_time.nanoseconds;
    EXPECT_EQ(EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr), 1);
    EVP_DigestUpdate(context.get(), &seconds, sizeof seconds);
    EVP_DigestUpdate(context.get(), &nanoseconds, sizeof nanoseconds);
    EVP_DigestUpdate(context.get(), &size, sizeof size);
    EVP_DigestUpdate(context.get(), sample.data(), sample.size());
    EVP_DigestUpdate(context.get(), path.data(), path.size());
    EXPECT_EQ(EVP_DigestFinal_ex(context.get(), digest.data(), &length), 1);
    return digest;
}

void KvqTest::SetUp() {
    // A fatal failure here makes GoogleTest skip the test body, so tests can rely on `extension`
    // being loaded.
    ASSERT_EQ(kvq_start(kernel, extension), 0);
    kernel.setProcessName(kReader.pid, "reader");
}

std::shared_ptr<FakeConnection> KvqTest::connect(kernel::Caller caller) {
    return kernel.connect(KVQ_CONTROL_NAME, caller);
}

int KvqTest::command(std::uint32_t command, kernel::Caller caller, std::string_view text) {
    return kernel.sysctlWrite(KVQ_SYSCTL_NAME, caller, command_record(command, text));
}

void KvqTest::activate() {
    // The connection is made before the ACTIVATE command and kept in the fixture, so it stays open
    // after this returns.
    daemon = connect();
    ASSERT_NE(daemon, nullptr);
    ASSERT_EQ(command(KVQ_CMD_ACTIVATE), 0);
}

void KvqTest::answer_all(FakeConnection& connection, std::uint8_t verdict) {
    // The verdict is captured by value because the handler runs long after this call has returned.
    connection.setAnswer([this, verdict](FakeConnection& end, const Message&) {
        ++answered;
        end.send(complete(verdict));
    });
}

int KvqTest::open(const std::shared_ptr<kernel::Vnode>& file, kernel::Caller who,
                  std::uint32_t action) {
    return kernel.authorize(kernel::Credential{who.uid}, action,
                            kernel::Context{who.pid, kernel::Credential{who.uid}}, file);
}

std::future<int> KvqTest::open_async(std::shared_ptr<kernel::Vnode> file, kernel::Caller who,
                                     std::uint32_t action) {
    // Runs on a thread of its own, so the test can go on while the access is held. Keep the
    // future: its destructor waits for the open to finish.
    return std::async(std::launch::async, [this, file = std::move(file), who, action] {
        return open(file, who, action);
    });
}

bool KvqTest::held(const std::shared_ptr<kernel::Vnode>& file, kernel::Caller who,
                   std::uint32_t action) {
    // Only the handler set by answer_all() raises this count, so that must be installed first,
    // with a verdict that does not deny. An access that passes without a question returns false.
    const std::size_t before = answered;
    const int result = open(file, who, action);
    EXPECT_EQ(result, kernel::KAUTH_RESULT_DEFER);
    return answered > before;
}

bool KvqTest::logged(std::string_view text) const {
    const auto lines = kernel.logLines();
    // Compares whole lines, so a part of a line, or one lacking its newline, is not found.
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

} // namespace tavrel::kvq::testing

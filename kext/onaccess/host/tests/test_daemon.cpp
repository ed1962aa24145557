/*
 * Plays the daemon's half of the on-access conversation, so that tests can drive the extension
 * through its sysctl node and a control socket. A test gains root, connects, activates with a
 * command, takes scan requests with nextRequest, queries the held file with request or the remote
 * helpers, and ends the check with complete. All messages share the one connection_, and request
 * takes the next message to arrive as its answer, so a scan request already queued has to be taken
 * first.
 */
#include "kext/onaccess/host/tests/test_daemon.h"

#include "platform/kernel/client/kernel_client.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tavrel::kvq::testing {

int kvq_command(std::uint32_t command, std::string_view text) {
    kext_control_command_record record{};
    record.command = command;
    // The copy stops one byte short of the field, so the zeroed record keeps a closing NUL; longer
    // text is cut.
    text.copy(record.text, sizeof record.text - 1);
    return kernel::client::writeSysctl(KVQ_SYSCTL_NAME, std::as_bytes(std::span(&record, 1)));
}

namespace {

bool writeProcFile(const char* path, const std::string& text) {
    UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
    // A short write counts as failure, because the kernel takes an id map in a single write.
    return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

} // namespace

std::string becomeRoot() {
    if (::geteuid() == 0) {
        return "";
    }
    // The ids are read before unshare, since in the new namespace they have no mapping yet and
    // would read as the overflow id.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER) != 0) {
        return std::string("no user namespace: ") + std::strerror(errno);
    }
    // An unprivileged process may write gid_map only after setgroups is denied, hence the order.
    // With uid 1000 the map reads "0 1000 1": one id, 0 inside and 1000 outside.
    if (!writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        return std::string("cannot map root in a user namespace: ") + std::strerror(errno);
    }
    return "";
}

bool waitForExit(pid_t pid, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        const std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The name in parentheses may itself hold a ')', so the last one counts: in "42 (a) b) Z
        // 1" the state stands two characters after it. Empty text means the process is gone.
        const auto close = text.rfind(')');
        if (text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z")) {
            return true;
        }
        // The deadline is tested after the state, so even a wait of zero looks once.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int TestDaemon::connect() {
    return kernel::client::connectControl(KVQ_CONTROL_NAME, connection_);
}

std::optional<std::vector<std::byte>> TestDaemon::receive(std::chrono::milliseconds wait) {
    pollfd ready{connection_.get(), POLLIN, 0};
    // A time-out gives 0 and a failure -1; a closed connection can still give 1, and then recv
    // finds no data.
    if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) {
        return std::nullopt;
    }
    // The extra byte lets a message over the limit show as too long instead of exactly full.
    std::vector<std::byte> message(KVQ_MESSAGE_AREA_SIZE + 1);
    const ssize_t got = ::recv(connection_.get(), message.data(), message.size(), 0);
    if (got <= 0) {
        return std::nullopt;
    }
    message.resize(static_cast<std::size_t>(got));
    return message;
}

std::optional<ScanRequest> TestDaemon::nextRequest(std::chrono::milliseconds wait) {
    const auto message = receive(wait);
    if (!message || !kext_scan_request_digest(*message)) {
        return std::nullopt;
    }
    ScanRequest request;
    std::memcpy(&request.header, message->data(), sizeof request.header);
    // The wire length counts the closing NUL: 7 stands for the 6 characters of "/tmp/a".
    request.path.assign(reinterpret_cast<const char*>(message->data()) + KVQ_MESSAGE_HEADER_SIZE,
                        request.header.path_length > 0 ? request.header.path_length - 1 : 0);
    return request;
}

std::optional<Reply> TestDaemon::request(std::uint32_t code, std::uint64_t offset,
                                         std::uint32_t length, std::span<const std::byte> data) {
    // A request without data still carries one zero byte, as the extension refuses a bare header.
    std::vector<std::byte> message(KVQ_MESSAGE_HEADER_SIZE + std::max<std::size_t>(data.size(), 1));
    kext_file_request_header header{};
    header.offset = offset;
    header.request = code;
    header.length = length;
    std::memcpy(message.data(), &header, sizeof header);
    std::copy(data.begin(), data.end(), message.begin() + KVQ_MESSAGE_HEADER_SIZE);
    // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE that ends the test
    // process.
    if (::send(connection_.get(), message.data(), message.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(message.size())) {
        return std::nullopt;
    }
    const auto answer = receive(std::chrono::milliseconds(5000));
    if (!answer || answer->size() < KVQ_MESSAGE_HEADER_SIZE) {
        return std::nullopt;
    }
    Reply reply;
    std::memcpy(&reply.header, answer->data(), sizeof reply.header);
    reply.data.assign(answer->begin() + KVQ_MESSAGE_HEADER_SIZE, answer->end());
    return reply;
}

// Puts the verdict in the first data byte and does not wait, since a COMPLETE that the extension
// accepts gets no reply.
bool TestDaemon::complete(std::uint8_t verdict) {
    const std::byte data[1] = {std::byte{verdict}};
    kext_file_request_header header{};
    header.request = KVQ_KCTL_REQ_COMPLETE;
    std::byte message[KVQ_MESSAGE_MIN_SIZE];
    std::memcpy(message, &header, sizeof header);
    message[KVQ_MESSAGE_HEADER_SIZE] = data[0];
    return ::send(connection_.get(), message, sizeof message, MSG_NOSIGNAL) ==
           static_cast<ssize_t>(sizeof message);
}

std::optional<std::uint64_t> remote_size(TestDaemon& daemon) {
    const std::byte none[1] = {};
    const auto reply = daemon.request(KVQ_KCTL_REQ_GETSIZE, 0, 0, none);
    if (!reply || reply->header.error != 0 || reply->data.size() < sizeof(std::uint64_t)) {
        return std::nullopt;
    }
    std::uint64_t size = 0;
    std::memcpy(&size, reply->data.data(), sizeof size);
    return size;
}

std::optional<std::string> remote_read(TestDaemon& daemon, std::uint64_t offset,
                                       std::uint32_t length) {
    const std::byte none[1] = {};
    const auto reply = daemon.request(KVQ_KCTL_REQ_READ, offset, length, none);
    // Short replies are padded to the minimum size, so count, not the data's size, says how much
    // was read; it must still fit what arrived.
    if (!reply || reply->header.error != 0 || reply->header.count > reply->data.size()) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(reply->data.data()), reply->header.count);
}

} // namespace tavrel::kvq::testing

// A minimal on-access daemon for the host's tests: one kernel-control connection to the
// extension, its commands on "machdep.kvq", and the file requests a scanner makes. Test code.
#pragma once

#include "kext/onaccess/kvq_wire.h"
#include "platform/posix/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavrel::kvq::testing {

int kvq_command(std::uint32_t command, std::string_view text = {});

// Root, or uid 0 of a new user namespace of this process (whose peer credentials then read 0 at
// both ends of every local socket); "" when that worked, else why not. The process must have a
// single thread for that, which it has between tests.
std::string becomeRoot();

// Whether process `pid` (a child) has ended, gone or a zombie nobody reaped yet, within `wait`.
bool waitForExit(pid_t pid, std::chrono::milliseconds wait);

struct ScanRequest {
    kext_scan_request_header header;
    std::string path;
};

struct Reply {
    kext_reply_header header;
    std::vector<std::byte> data;
};

class TestDaemon {
  public:
    // 0 once connected, or the connection's error.
    int connect();
    // The next scan request, or nothing when none came within `wait` (or the host went away).
    std::optional<ScanRequest> nextRequest(std::chrono::milliseconds wait);
    // One file request and its reply; nothing when no reply came.
    std::optional<Reply> request(std::uint32_t code, std::uint64_t offset, std::uint32_t length,
                                 std::span<const std::byte> data);
    bool complete(std::uint8_t verdict);
    void disconnect() { connection_.reset(); }
    int fd() const { return connection_.get(); }

  private:
    std::optional<std::vector<std::byte>> receive(std::chrono::milliseconds wait);
    UniqueFd connection_;
};

// Reads GETSIZE and the whole file through the daemon's connection.
std::optional<std::uint64_t> remote_size(TestDaemon& daemon);
std::optional<std::string> remote_read(TestDaemon& daemon, std::uint64_t offset,
                                       std::uint32_t length);

} // namespace tavrel::kvq::testing

// The library's HTTP(S) reads: one libcurl easy handle per wrapper, reused from file to file so
// that a repository is read over one kept-alive connection. Peers are verified against
// "/etc/ssl/certs/ca-certificates.crt" under the root prefix; the proxy comes only from the
// configuration's proxy dictionary, never from the environment; the repository's credentials go
// as Basic authentication.
//
// A read looks at its cancel flag after every chunk and at least every kFMQCancelLook while no
// byte comes; it gives up when no byte came for the stall limit (kFMQStallLimit, shortened by
// tests with fmq_set_stall_limit).
//
// Not for: the daemon's transfers (autoupdate/), which this library may not share.
// Threads: a transfer is used by one thread; its cancel flag may be set from any thread.
#pragma once

#include "platform/plist/value.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavrel::fmq {

inline constexpr std::chrono::milliseconds kFMQCancelLook{250};
inline constexpr std::chrono::milliseconds kFMQStallLimit{60000};

// For tests: the stall limit of every later read in this process.
void fmq_set_stall_limit(std::chrono::milliseconds limit);

struct FMQTransferSettings {
    std::string user;
    std::string password;
    pl::Dictionary proxy;
};

// How a read ended. `result` is one of the library's results: kFMQSuccess, or the error that
// stringFromResult names; `details` says more for getErrorDetails.
struct FMQReadOutcome {
    int result = 0;
    long status = 0; // the HTTP status, 0 when none came
    std::string details;
};

class FMQTransfer {
  public:
    FMQTransfer(FMQTransferSettings settings, const std::atomic<bool>& cancelled);
    ~FMQTransfer();
    FMQTransfer(const FMQTransfer&) = delete;
    FMQTransfer& operator=(const FMQTransfer&) = delete;

    // Reads `url`, handing the body of a 200 answer to `sink` chunk by chunk. The sink answers
    // kFMQSuccess to go on, or the error that ends the read. Other statuses end it with
    // kFMQAccessDenied (401, 403, 407) or kFMQServerError, their body unread.
    FMQReadOutcome get(const std::string& url,
                       const std::function<int(std::string_view chunk)>& sink);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// `url` without its user name and password, for texts that reach the log.
std::string fmq_url_for_log(const std::string& url);

// `name` percent-escaped as one part of a URL's path ("/" included), so that it cannot change
// what the URL it is joined onto names.
std::string fmq_escape_part(std::string_view name);
// `path` with each of its "/"-separated parts escaped so.
std::string fmq_escape_path(std::string_view path);

} // namespace tavrel::fmq

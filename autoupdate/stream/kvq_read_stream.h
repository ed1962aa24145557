// HTTP read streams of the update daemon's transfers: one HTTP request each, serviced on one
// stream thread that lives for the rest of the process, read from the calling thread (the
// daemon's worker). The transfer code uses only these functions.
//
// The stream thread keeps one libcurl multi handle, so consecutive requests to the same server
// share a connection. Each stream buffers at most about 1 MiB of body; the server is paused
// while the reader lags. Requests go out as HTTP 1.0, redirects are never followed here, and TLS
// peers are verified against "/etc/ssl/certs/ca-certificates.crt" under the root prefix.
//
// A read never waits longer than a second without asking its caller whether to go on, and a
// stream that has had no byte for the stall limit (60 s; connect included) fails with the POSIX
// time-out error, so a stalled server cannot hold a run, its cancel or the daemon's stop.
//
// Not for: uploads, methods with bodies, following redirects or answering challenges: the
// caller applies credentials to the message and repeats requests itself.
// Threads: a stream belongs to the thread that created it; the stream thread is internal.
#pragma once

#include "platform/plist/value.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::autoupdate {

enum class KVQHTTPAuthenticationScheme { Basic, Digest, NTLM, Negotiate };

// Credentials applied to a request. Basic goes out with the request itself; the other schemes
// are answered by the stream within one attempt.
struct KVQHTTPCredentials {
    KVQHTTPAuthenticationScheme scheme = KVQHTTPAuthenticationScheme::Basic;
    std::string user;
    std::string password;
};

struct KVQHTTPMessage {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<KVQHTTPCredentials> server;
    std::optional<KVQHTTPCredentials> proxy;
};

struct KVQHTTPResponseHeader {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> fields; // as received, values trimmed

    // The last field of that name (any case), or none.
    std::optional<std::string> field(std::string_view name) const;
};

// Takes one received header line into `header`: a status line ("HTTP/...") starts a new header,
// a "name: value" line adds a field, anything else is ignored. (The stream's header capture.)
void KVQHTTPResponseHeaderAddLine(KVQHTTPResponseHeader& header, std::string_view line);

enum class KVQStreamErrorDomain {
    None,
    Posix,   // code: an errno value (ETIMEDOUT for a stall, ECANCELED for a cancelled wait)
    HTTP,    // the answer was not HTTP as expected (code: the libcurl result)
    Network, // resolve, connect, TLS or a broken connection (code: the libcurl result)
};

struct KVQStreamError {
    KVQStreamErrorDomain domain = KVQStreamErrorDomain::None;
    int code = 0;
};

enum class KVQStreamProperty {
    HTTPProxy,                       // a proxy dictionary (pl::Dictionary)
    HTTPShouldAutoredirect,          // bool; only false is honoured
    HTTPAttemptPersistentConnection, // bool
    HTTPResponseHeader,              // read only
};

// Answers false to end a read's wait: asked about once a second while a read waits.
using KVQStreamWaitCallback = std::function<bool()>;

struct KVQCFReadStream;

KVQCFReadStream* KVQCFReadStreamCreateForHTTPRequest(const void* allocator,
                                                     const KVQHTTPMessage& message);
bool KVQCFReadStreamSetProperty(KVQCFReadStream* stream, KVQStreamProperty key,
                                const pl::Value& value);
bool KVQCFReadStreamOpen(KVQCFReadStream* stream);
// Bytes read (up to length), 0 at the end of the body, -1 on an error or an ended wait.
long KVQCFReadStreamRead(KVQCFReadStream* stream, std::uint8_t* buffer, std::size_t length,
                         const KVQStreamWaitCallback& keepWaiting = {});
// The response header once it has come (HTTPResponseHeader only).
std::optional<KVQHTTPResponseHeader> KVQCFReadStreamCopyProperty(KVQCFReadStream* stream,
                                                                 KVQStreamProperty key);
KVQStreamError KVQCFReadStreamGetError(KVQCFReadStream* stream);
// Returns once the stream thread has let go of the stream.
void KVQCFReadStreamClose(KVQCFReadStream* stream);
void KVQCFReadStreamFree(KVQCFReadStream* stream);

// How long a stream may go without a byte before it fails; tests shorten it.
inline constexpr std::chrono::milliseconds kKVQStreamStallLimit{60'000};
void KVQCFReadStreamSetStallLimit(std::chrono::milliseconds limit);

} // namespace tavrel::autoupdate

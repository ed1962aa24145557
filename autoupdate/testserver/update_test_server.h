// A loopback HTTP and HTTPS server for the update transfers' tests, benchmarks and the
// tavrel-update-server program: it serves one folder and scripts, per path, authentication
// challenges, error statuses, redirects, throttling, stalls and broken bodies; as a proxy it
// takes absolute-form requests and tunnels CONNECT to loopback ports. Every request is logged
// for assertions.
//
// Not for: anything beyond loopback. It binds 127.0.0.1 only, tunnels only to 127.0.0.1, reads
// at most 16 KiB of request header and serves at most 64 connections at once.
// Threads: start() runs an accept thread and one thread per connection; scripts may be set and
// the log read from any thread (under the server's lock).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <openssl/types.h>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavrel::updateserver {

struct BasicCredentials {
    std::string user;
    std::string password;
};

enum class BodyFault {
    None,
    StallBeforeHeader, // accepts the request and never answers
    CloseBeforeHeader, // accepts the request and closes without an answer
    StallMidBody,      // sends the header and half the body, then nothing
    CloseMidBody,      // sends a chunked header and half the body, then closes
    ShortBody,         // Content-Length of the whole body, half of it sent, then closes
};

// What one path answers. A request that passes the credential checks gets `status` (while
// `statusCount` lasts; -1: for ever) and otherwise the file under the served folder.
struct PathScript {
    int status = 0;
    int statusCount = -1;
    std::string location{};                   // the Location header of a scripted status, when set
    std::optional<BasicCredentials> server{}; // 401 unless the request's Authorization matches
    bool digest = false;                      // the server's challenge is Digest (MD5), not Basic
    std::optional<std::string> body{};        // served instead of the file
    std::size_t bytesPerSecond = 0;           // 0: as fast as the socket takes it
    BodyFault fault = BodyFault::None;
};

struct LoggedRequest {
    std::uint64_t connection = 0; // numbered from 1 in order of acceptance
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name (any case), or none.
    std::optional<std::string> header(const std::string& name) const;
};

struct TlsIdentity {
    std::string certificatePem; // leaf first, then any chain
    std::string keyPem;
};

struct ServerOptions {
    std::string folder{};                               // files are served from here
    std::optional<TlsIdentity> tls{};                   // HTTPS when set
    bool proxy = false;                                 // absolute-form requests and CONNECT taken
    std::optional<BasicCredentials> proxyCredentials{}; // 407 unless matched (proxy mode)
    std::uint16_t port = 0;                             // 0: any free port
};

class UpdateTestServer {
  public:
    explicit UpdateTestServer(ServerOptions options);
    ~UpdateTestServer();
    UpdateTestServer(const UpdateTestServer&) = delete;
    UpdateTestServer& operator=(const UpdateTestServer&) = delete;

    // Binds and starts serving; false with *error when it cannot bind.
    bool start(std::string* error = nullptr);
    void stop();

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" or "https://...".
    std::string origin() const;

    void script(const std::string& path, PathScript script);
    std::vector<LoggedRequest> requests() const;
    void clearRequests();
    std::uint64_t connectionsAccepted() const { return accepted_.load(); }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::atomic<std::uint64_t> accepted_{0};
};

// A leaf certificate for "127.0.0.1" and "localhost" issued by the given certificate and key,
// for the test server's TLS. The issuer's certificate follows the leaf in the chain.
TlsIdentity issueLoopbackIdentity(X509* issuer, EVP_PKEY* issuerKey);

} // namespace tavrel::updateserver

// An HTTPS origin for the web daemon's tests and benchmarks, on OpenSSL: it answers on one
// address and port with a certificate chosen by the server name of each ClientHello, each
// certificate signed by a certificate authority made when the origin starts (no key or
// certificate is stored anywhere but in memory and the CA file a test asks for). One thread per
// connection; each connection gets one answer:
//   /big   a body of the size given at construction (a byte pattern), with Content-Length
//   /small a body of 1 KiB
//   other  kTlsOriginPage
// It counts connections, completed handshakes and the server names it was asked for.
// Test and benchmark code only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavrel::web::testing {

inline constexpr const char* kTlsOriginPage =
    "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\nhello, https";

class TlsOrigin {
  public:
    // Listens on address:port with a certificate for each of names; throws std::runtime_error
    // when it cannot.
    TlsOrigin(const std::string& address, std::uint16_t port, const std::vector<std::string>& names,
              std::uint64_t bigSize = 0);
    ~TlsOrigin();
    TlsOrigin(const TlsOrigin&) = delete;
    TlsOrigin& operator=(const TlsOrigin&) = delete;

    // The certificate authority's certificate, PEM, for a client's trust (curl --cacert).
    std::string caPem() const;
    bool writeCa(const std::string& path) const;

    // The bytes a client receives for path.
    std::string response(const std::string& path) const;

    int accepted() const { return accepted_; }
    int handshakes() const { return handshakes_; }
    // Connections not yet ended, by either side.
    int openConnections() const;
    // The server names of the ClientHellos, in order of arrival.
    std::vector<std::string> namesSeen() const;

    struct Impl;

  private:
    void acceptLoop();
    void serve(int connection);

    std::unique_ptr<Impl> impl_;
    std::atomic<int> accepted_{0};
    std::atomic<int> handshakes_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
};

} // namespace tavrel::web::testing

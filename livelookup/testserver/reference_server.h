// The reference lookup server: answers the live-lookup client's DNS TXT queries (UDP) and HTTP
// lookups (kept-alive HTTP/1.1) on loopback from scripted rules, with scripted faults, and
// records every query. For in-process test fixtures, the nqx-reference-server program, and the
// lookup benchmarks. It parses DNS and HTTP itself, independently of the client's encoder.
// Not a DNS server for anything but the lookup domain, and never bound beyond loopback.
//
// Threads: start() runs the server on a thread of its own; rules and faults are set before
// start() or under the server's lock from any thread; queries() may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testserver {

enum class DnsFault {
    None,
    NoReply,
    ServerFailure, // RCODE 2
    FormatError,   // RCODE 1
    Refused,       // RCODE 5
    NoErrorWithoutAnswer,
    WrongRdlength,
    Truncated, // the answer cut in the middle of its record
    WrongId,
    QuestionCaseAltered,
    ReplyFromOtherPort,
};

enum class HttpFault {
    None,
    Status302,
    Status404,
    Status500,
    Status401,
    Status407,
    Empty200,
    FewerLines,   // one line less than the lookups
    OversizeBody, // a body over 5160 bytes
    CloseMidResponse,
    Stall,
    ManyHeaderLines,   // 300 header lines
    HugeHeaders,       // over 16 KiB of headers
    BareLf,            // lines ended by LF alone
    Chunked,           // the body sent chunked, in pieces
    FoldedFirstHeader, // the first header line continues the status line's (obsolete folding)
};

struct Rule {
    std::string answer; // empty: the name does not exist
    DnsFault dns_fault = DnsFault::None;
    HttpFault http_fault = HttpFault::None;
    int delay_ms = 0;
};

struct QueryRecord {
    std::string transport; // "dns" or "http"
    std::string name;      // the rule key
    std::string source;    // "address:port"
    double time;           // seconds since 1970
    std::string request;   // HTTP: request line and headers as received
};

struct ServerOptions {
    std::string domain = "nqx.test";
    std::string address = "127.0.0.1"; // loopback only: 127/8 or ::1
    int dns_port = 0;                  // 0: any
    int http_port = 0;
    std::string ping_answer = "w";     // answer for "<40 hex>.p" names without a rule
    std::string feedback_answer = "w"; // answer for names ending in ".g" without a rule
    // Scripted host addresses, answered for QTYPE 1 (A) and 28 (AAAA).
    std::map<std::string, std::string> hosts;
};

class ReferenceServer {
  public:
    explicit ReferenceServer(ServerOptions options);
    ~ReferenceServer();
    ReferenceServer(const ReferenceServer&) = delete;
    ReferenceServer& operator=(const ReferenceServer&) = delete;

    void setRule(const std::string& key, Rule rule);
    void setServerDnsFault(DnsFault fault);
    void setServerHttpFault(HttpFault fault);

    // Binds both sockets and starts serving; false (with a reason) when an address is not
    // loopback or cannot be bound.
    bool start(std::string* error);
    void stop();
    int dnsPort() const { return dns_port_; }
    int httpPort() const { return http_port_; }
    std::vector<QueryRecord> queries() const;
    std::size_t queryCount() const;

    // The rule key of a DNS query name: the name without its server label and lookup domain,
    // or nothing when it is not under the domain.
    static std::optional<std::string> keyOfDnsName(const std::string& name,
                                                   const std::string& domain);

  private:
    struct Connection;
    void run();
    void handleDatagram();
    void handleConnectionInput(Connection& connection);
    std::string answerFor(const std::string& key, Rule* rule_out) const;
    void record(const char* transport, const std::string& name, const std::string& source,
                const std::string& request);

    ServerOptions options_;
    mutable std::mutex mutex_;
    std::map<std::string, Rule> rules_;
    DnsFault server_dns_fault_ = DnsFault::None;
    HttpFault server_http_fault_ = HttpFault::None;
    std::vector<QueryRecord> queries_;
    int udp_ = -1;
    int udp_other_ = -1; // the "other port" of ReplyFromOtherPort
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int dns_port_ = 0;
    int http_port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::vector<Connection*> connections_;
};

} // namespace testserver

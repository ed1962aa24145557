/*
 * Answers lookup queries over DNS and HTTP on a loopback address and can spoil its replies on
 * request. start binds the sockets and launches a thread whose poll loop takes in datagrams and
 * connections; both paths parse the query, record it, ask answerFor for the answer and fault, and
 * build the reply. Rules, server-wide faults and the query log are shared with callers under
 * mutex_, while the connections belong to the server thread until stop has joined it. The options
 * are set at construction and read without the lock outside answerFor.
 */
#include "livelookup/testserver/reference_server.h"

#include "livelookup/lib/pmvdns/pmv_dns.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testserver {

namespace {

// A client may hold this much unanswered request text; more is garbage and closes it.
constexpr std::size_t kMaxRequestBytes = 64 * 1024;
// A client accepted beyond this number is closed at once, without a response.
constexpr std::size_t kMaxConnections = 256;
// Used to size the OversizeBody fault, which adds one line longer than this.
constexpr std::size_t kLookupBodyLimit = 5160;

// Wall-clock seconds since the epoch, with fractions, for the query log; delays use the steady
// clock instead.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The steady clock keeps a delay right when the system time is changed meanwhile.
std::chrono::steady_clock::time_point after_ms(int milliseconds) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

// The size test comes first, because otherwise the start of the comparison would lie before the
// text.
bool ends_with_ignoring_case(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           strncasecmp(text.data() + text.size() - tail.size(), tail.data(), tail.size()) == 0;
}

// Forty hex digits followed by ".p", 42 characters in all; digits of either case count.
bool is_ping(const std::string& key) {
    return key.size() == 42 && key.compare(40, 2, ".p") == 0 &&
           std::all_of(key.begin(), key.begin() + 40,
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string source_text(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (peer.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    }
    return std::string(text) + ":" + std::to_string(port);
}

// Loopback only: 127/8 or ::1.
bool loopback_address(const std::string& address, sockaddr_storage* out, socklen_t* length) {
    // The port stays zero here; bound_socket fills it into its own copy, so one address serves all
    // three sockets.
    std::memset(out, 0, sizeof *out);
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        *length = sizeof *v4;
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        *length = sizeof *v6;
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
    return false;
}

// Returns a non-blocking socket, or -1 with nothing left open. Port 0 lets the system choose, and
// bound_port receives the port really in use, read back with getsockname.
int bound_socket(int type, const sockaddr_storage& address, socklen_t length, int port,
                 int* bound_port) {
    sockaddr_storage local = address;
    if (local.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in&>(local).sin_port = htons(static_cast<std::uint16_t>(port));
    } else {
        reinterpret_cast<sockaddr_in6&>(local).sin6_port = htons(static_cast<std::uint16_t>(port));
    }
    const int fd = socket(local.ss_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    // Lets a fixed TCP port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        (type == SOCK_STREAM && listen(fd, 64) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        close(fd);
        return -1;
    }
    *bound_port =
        ntohs(local.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(local).sin_port
                                         : reinterpret_cast<sockaddr_in6&>(local).sin6_port);
    return fd;
}

// The name is kept in the letter case of the query, with dots between labels and none at the end.
struct DnsQuestion {
    std::string name;
    std::size_t end = 0; // offset just past QCLASS
    std::uint16_t qtype = 0;
};

// The one question of a query, labels only (a query has no reason to compress).
std::optional<DnsQuestion> parse_question(const std::uint8_t* packet, std::size_t length) {
    // A DNS header has 12 bytes. The top bit of byte 2 marks a response, which is ignored, and
    // bytes 4 and 5 hold the question count, which must be 1.
    if (length < 12 || (packet[2] & 0x80) != 0 || packet[4] != 0 || packet[5] != 1) {
        return std::nullopt;
    }
    DnsQuestion question;
    std::size_t at = 12;
    while (at < length && packet[at] != 0) {
        const std::size_t label = packet[at];
        // Lengths above 63 include compression pointers, whose top two bits are set. The second
        // test demands a byte after the label, so the loop can read the next length.
        if (label > 63 || at + 1 + label >= length) {
            return std::nullopt;
        }
        if (!question.name.empty()) {
            question.name += '.';
        }
        question.name.append(reinterpret_cast<const char*>(packet + at + 1), label);
        at += 1 + label;
    }
    // Five bytes must remain: the zero that ends the name, two of QTYPE and two of QCLASS.
    if (at + 5 > length || question.name.empty() || question.name.size() > 253) {
        return std::nullopt;
    }
    question.qtype = static_cast<std::uint16_t>((packet[at + 1] << 8) | packet[at + 2]);
    question.end = at + 5;
    return question;
}

// Turns the query into a response that carries only a status; bytes 6 and 7 are the answer count,
// which must be zero as no record follows.
void set_rcode_only(std::uint8_t* packet, unsigned rcode) {
    pmv_dns_set_response(packet, rcode);
    packet[6] = packet[7] = 0;
}

} // namespace

// State of one HTTP client, allocated in run and deleted there or in stop. The default send_at
// lies in the past, so output goes out at once unless a rule delays it; a stalled connection stays
// open but its further requests are not parsed.
struct ReferenceServer::Connection {
    int fd = -1;
    std::string source;
    std::string input;
    std::string output;
    std::chrono::steady_clock::time_point send_at{};
    bool stalled = false;
    bool close_after_output = false;
};

ReferenceServer::ReferenceServer(ServerOptions options) : options_(std::move(options)) {}

ReferenceServer::~ReferenceServer() {
    stop();
}

void ReferenceServer::setRule(const std::string& key, Rule rule) {
    std::lock_guard lock(mutex_);
    rules_[key] = std::move(rule);
}

void ReferenceServer::setServerDnsFault(DnsFault fault) {
    std::lock_guard lock(mutex_);
    server_dns_fault_ = fault;
}

void ReferenceServer::setServerHttpFault(HttpFault fault) {
    std::lock_guard lock(mutex_);
    server_http_fault_ = fault;
}

// Returns a copy, so the caller can walk through it while the server thread goes on adding
// queries.
std::vector<QueryRecord> ReferenceServer::queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

std::size_t ReferenceServer::queryCount() const {
    std::lock_guard lock(mutex_);
    return queries_.size();
}

// Strips the domain and then a last label that must have two characters: "abc.p.xx.example.com"
// with domain "example.com" leaves "abc.p.xx" and gives "abc.p". The domain matches in any letter
// case, and the key keeps its own.
std::optional<std::string> ReferenceServer::keyOfDnsName(const std::string& name,
                                                         const std::string& domain) {
    if (!ends_with_ignoring_case(name, "." + domain)) {
        return std::nullopt;
    }
    const std::string rest = name.substr(0, name.size() - domain.size() - 1);
    const std::size_t dot = rest.rfind('.');
    if (dot == std::string::npos || rest.size() - dot - 1 != 2 || dot == 0) {
        return std::nullopt;
    }
    return rest.substr(0, dot);
}

// On failure the sockets already opened stay in their members until stop closes them, which the
// destructor also calls. The thread starts last, so it finds all sockets and the pipe ready.
bool ReferenceServer::start(std::string* error) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (!loopback_address(options_.address, &address, &length)) {
        *error = "not a loopback address: " + options_.address;
        return false;
    }
    int other_port = 0;
    udp_ = bound_socket(SOCK_DGRAM, address, length, options_.dns_port, &dns_port_);
    // Takes any free port; it exists only as the sender for the ReplyFromOtherPort fault.
    udp_other_ = bound_socket(SOCK_DGRAM, address, length, 0, &other_port);
    listener_ = bound_socket(SOCK_STREAM, address, length, options_.http_port, &http_port_);
    if (udp_ < 0 || udp_other_ < 0 || listener_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        *error = "cannot bind " + options_.address + ": " + std::strerror(errno);
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

// Can be called repeatedly, or after a failed start: each part acts only on what is still open.
void ReferenceServer::stop() {
    if (thread_.joinable()) {
        // The flag must be set before the write, so that the loop woken by the byte sees it and
        // ends.
        stopping_ = true;
        const char byte = 0;
        [[maybe_unused]] const ssize_t written = write(wake_[1], &byte, 1);
        thread_.join();
    }
    // Only after the join is this thread alone with the connections, which no lock protects.
    for (Connection* connection : connections_) {
        close(connection->fd);
        delete connection;
    }
    connections_.clear();
    for (int* fd : {&udp_, &udp_other_, &listener_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

// Called before the reply is sent, so a client that has its answer will find its query in the log;
// queries that are stalled or dropped are logged too.
void ReferenceServer::record(const char* transport, const std::string& name,
                             const std::string& source, const std::string& request) {
    std::lock_guard lock(mutex_);
    queries_.push_back({transport, name, source, now_seconds(), request});
}

// An explicit rule comes first, then the built-in ping and feedback answers; an unknown key gives
// an empty answer. rule_out receives the rule with its effective faults.
std::string ReferenceServer::answerFor(const std::string& key, Rule* rule_out) const {
    std::lock_guard lock(mutex_);
    const auto found = rules_.find(key);
    Rule rule;
    if (found != rules_.end()) {
        rule = found->second;
    } else if (is_ping(key)) {
        rule.answer = options_.ping_answer;
    } else if (key.size() >= 2 && key.compare(key.size() - 2, 2, ".g") == 0) {
        rule.answer = options_.feedback_answer;
    }
    // The rule's own fault wins over the server-wide one. A rule with None therefore cannot exempt
    // its key from a server-wide fault.
    if (rule.dns_fault == DnsFault::None) {
        rule.dns_fault = server_dns_fault_;
    }
    if (rule.http_fault == HttpFault::None) {
        rule.http_fault = server_http_fault_;
    }
    *rule_out = rule;
    return rule.answer;
}

// Builds the reply in the buffer of the query, so ID and question are echoed as they came.
// Scripted faults and delays apply only to TXT queries for a valid key; host and other queries get
// plain replies.
void ReferenceServer::handleDatagram() {
    std::uint8_t packet[1024];
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    const ssize_t received =
        recvfrom(udp_, packet, 512, 0, reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (received <= 0) {
        return;
    }
    const std::optional<DnsQuestion> question =
        parse_question(packet, static_cast<std::size_t>(received));
    if (!question) {
        return; // garbage gets no reply
    }
    // The reply ends after the question for now. Clearing the answer, authority and additional
    // counts drops whatever the query carried behind it, such as an EDNS record.
    std::size_t length = question->end;
    packet[6] = packet[7] = packet[8] = packet[9] = packet[10] = packet[11] = 0;
    Rule rule;
    const std::optional<std::string> key = keyOfDnsName(question->name, options_.domain);
    if (question->qtype == PMV_DNS_TYPE_A || question->qtype == PMV_DNS_TYPE_AAAA) {
        std::string lower = question->name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The log keeps the name as it was sent, while the host lookup uses the lower-case copy.
        record("dns", question->name, source_text(peer), "");
        const auto host = options_.hosts.find(lower);
        std::uint8_t address[16];
        if (host != options_.hosts.end() && question->qtype == PMV_DNS_TYPE_A &&
            inet_pton(AF_INET, host->second.c_str(), address) == 1) {
            pmv_dns_set_answer_of_type_A(packet, sizeof packet, address, &length);
        } else if (host != options_.hosts.end() && question->qtype == PMV_DNS_TYPE_AAAA &&
                   inet_pton(AF_INET6, host->second.c_str(), address) == 1) {
            // Type 28 masked with 0x0F gives 12, which the builder accepts; the true type is
            // written into the record afterwards.
            pmv_dns_set_answer_of_type(PMV_DNS_TYPE_AAAA & 0x0F, packet, sizeof packet, address, 16,
                                       &length);
            // The record starts 16 address bytes and 12 fixed bytes before the end: name pointer
            // 2, type 2, class 2, TTL 4, length 2. Offset 3 is thus the low byte of the type.
            const std::size_t record = length - 16 - 12;
            packet[record + 3] = PMV_DNS_TYPE_AAAA; // the builder takes types 1-16 only
        } else {
            // A known host without an address of the requested type gets a successful but empty
            // reply; an unknown host gets NXDOMAIN.
            set_rcode_only(packet, host != options_.hosts.end() ? 0 : PMV_DNS_RCODE_NXDOMAIN);
        }
        sendto(udp_, packet, length, 0, reinterpret_cast<sockaddr*>(&peer), peer_length);
        return;
    }
    if (!key || question->qtype != PMV_DNS_TYPE_TXT) {
        record("dns", question->name, source_text(peer), "");
        set_rcode_only(packet, PMV_DNS_RCODE_NXDOMAIN);
        sendto(udp_, packet, length, 0, reinterpret_cast<sockaddr*>(&peer), peer_length);
        return;
    }
    record("dns", *key, source_text(peer), "");
    const std::string answer = answerFor(*key, &rule);
    int reply_fd = udp_;
    switch (rule.dns_fault) {
    case DnsFault::NoReply:
        // The query has already been recorded, so a test can still see that it arrived.
        return;
    case DnsFault::ServerFailure:
        set_rcode_only(packet, 2);
        break;
    case DnsFault::FormatError:
        set_rcode_only(packet, 1);
        break;
    case DnsFault::Refused:
        set_rcode_only(packet, 5);
        break;
    case DnsFault::NoErrorWithoutAnswer:
        set_rcode_only(packet, 0);
        break;
    // Faults that spoil a finished reply also come here, as they need the normal answer first. An
    // empty answer means the key does not exist.
    default:
        if (answer.empty()) {
            set_rcode_only(packet, PMV_DNS_RCODE_NXDOMAIN);
        } else {
            // A TXT character string has a one-byte length, so an answer is cut at 255 bytes.
            pmv_dns_set_answer_of_type_txt(packet, sizeof packet, answer.data(),
                                           std::min<std::size_t>(answer.size(), 255), &length);
        }
        break;
    }
    if (!answer.empty()) {
        // In the answer record the length field follows 10 bytes: name pointer, type, class and
        // TTL. The next byte is its low half, which WrongRdlength raises by one.
        const std::size_t rdlength_at = question->end + 10;
        switch (rule.dns_fault) {
        case DnsFault::WrongRdlength:
            packet[rdlength_at + 1] = static_cast<std::uint8_t>(packet[rdlength_at + 1] + 1);
            break;
        case DnsFault::Truncated:
            // For a 20-byte answer the record has 33 bytes and 3 + 10 = 13 are cut, so it ends
            // inside the text. The minimum matters for answers longer than the 255 bytes sent: the
            // cut must not reach into the question.
            length -= std::min<std::size_t>(length - question->end, 3 + answer.size() / 2);
            break;
        default:
            break;
        }
    }
    if (rule.dns_fault == DnsFault::WrongId) {
        packet[0] ^= 0x55;
        packet[1] ^= 0x55;
    } else if (rule.dns_fault == DnsFault::QuestionCaseAltered) {
        // Byte 13 is the first character of the name, and the last 4 bytes are type and class.
        // Length bytes are at most 63, below 'A' (65), so only a real letter is flipped, 'a'
        // (0x61) to 'A' (0x41).
        for (std::size_t at = 13; at < question->end - 4; ++at) {
            if (std::isalpha(packet[at]) != 0) {
                packet[at] ^= 0x20;
                break;
            }
        }
    } else if (rule.dns_fault == DnsFault::ReplyFromOtherPort) {
        reply_fd = udp_other_;
    }
    if (rule.delay_ms > 0) {
        // This sleeps on the server thread, so other DNS and HTTP clients wait as well; HTTP
        // delays use send_at and do not block.
        std::this_thread::sleep_for(std::chrono::milliseconds(rule.delay_ms));
    }
    sendto(reply_fd, packet, length, 0, reinterpret_cast<sockaddr*>(&peer), peer_length);
}

namespace {

// names is meaningful only if valid is true; a rejected request may still have it filled.
struct HttpRequest {
    std::string line;
    std::vector<std::string> names;
    bool valid = false;
};

// "GET /V3/NN/<name>/.../ HTTP/1.1", "/V3.1/<uid>/NN/...", or the same in absolute form.
HttpRequest parse_request_line(const std::string& line) {
    HttpRequest request;
    request.line = line;
    const std::size_t first_space = line.find(' ');
    const std::size_t last_space = line.rfind(' ');
    // Two different spaces are needed, or there is no target between method and version.
    if (first_space == std::string::npos || last_space <= first_space ||
        line.compare(0, first_space, "GET") != 0 ||
        line.compare(last_space + 1, std::string::npos, "HTTP/1.1") != 0) {
        return request;
    }
    std::string target = line.substr(first_space + 1, last_space - first_space - 1);
    if (target.rfind("http://", 0) == 0) {
        const std::size_t path = target.find('/', 7);
        target = path == std::string::npos ? "/" : target.substr(path);
    }
    std::vector<std::string> parts;
    std::size_t at = 1;
    while (at < target.size()) {
        const std::size_t slash = target.find('/', at);
        if (slash == std::string::npos) {
            return request; // the last element must end with "/"
        }
        parts.push_back(target.substr(at, slash - at));
        at = slash + 1;
    }
    // Position of the two-digit count: after "V3", or one further on because "V3.1" is followed by
    // the uid.
    std::size_t count_at = 1;
    if (!parts.empty() && parts[0] == "V3.1") {
        count_at = 2;
    } else if (parts.empty() || parts[0] != "V3") {
        return request;
    }
    if (parts.size() <= count_at || parts[count_at].size() != 2 ||
        !std::isdigit(static_cast<unsigned char>(parts[count_at][0])) ||
        !std::isdigit(static_cast<unsigned char>(parts[count_at][1]))) {
        return request;
    }
    const std::size_t count = static_cast<std::size_t>(std::stoi(parts[count_at]));
    request.names.assign(parts.begin() + static_cast<std::ptrdiff_t>(count_at) + 1, parts.end());
    // "/V3/02/a.p/b.g/" is valid, since 02 matches two names. A count of 00, a wrong count or an
    // empty name, as from a double slash, is not.
    request.valid = count > 0 && count == request.names.size() &&
                    std::none_of(request.names.begin(), request.names.end(),
                                 [](const std::string& name) { return name.empty(); });
    return request;
}

std::string status_response(int status, const char* reason, const std::string& extra) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra +
           "Content-Length: 0\r\n\r\n";
}

// Builds the whole response with one line per name, joined without a line end after the last.
// Stall never gets here, and CloseMidResponse also needs the caller to close the connection.
std::string faulted_response(HttpFault fault, std::vector<std::string> lines) {
    switch (fault) {
    case HttpFault::Status302:
        return status_response(302, "Found", "Location: http://127.0.0.1/\r\n");
    case HttpFault::Status404:
        return status_response(404, "Not Found", "");
    case HttpFault::Status500:
        return status_response(500, "Internal Server Error", "");
    case HttpFault::Status401:
        return status_response(401, "Unauthorized", "WWW-Authenticate: Basic realm=\"nqx\"\r\n");
    case HttpFault::Status407:
        return status_response(407, "Proxy Authentication Required",
                               "Proxy-Authenticate: Basic realm=\"nqx\"\r\n");
    case HttpFault::Empty200:
        lines.clear();
        break;
    case HttpFault::FewerLines:
        // Needs at least one line, which a valid request guarantees; with a single name the body
        // becomes empty.
        lines.pop_back();
        break;
    case HttpFault::OversizeBody:
        lines.push_back(std::string(kLookupBodyLimit + 40, 'x'));
        break;
    default:
        break;
    }
    // BareLf applies to the header as well as to the separators in the body.
    const char* end = fault == HttpFault::BareLf ? "\n" : "\r\n";
    std::string body;
    for (std::size_t line = 0; line < lines.size(); ++line) {
        body += lines[line] + (line + 1 < lines.size() ? end : "");
    }
    std::string head = std::string("HTTP/1.1 200 OK") + end;
    // A line starting with a space continues the previous header, but here it follows the status
    // line, so there is nothing to continue.
    if (fault == HttpFault::FoldedFirstHeader) {
        head += std::string(" X-Folded: on") + end;
    }
    head += std::string("Content-Type: text/plain") + end;
    if (fault == HttpFault::ManyHeaderLines) {
        for (int line = 0; line < 300; ++line) {
            head += "X-Filler-" + std::to_string(line) + ": v" + end;
        }
    } else if (fault == HttpFault::HugeHeaders) {
        for (int line = 0; line < 17; ++line) {
            head += "X-Large-" + std::to_string(line) + ": " + std::string(1000, 'h') + end;
        }
    }
    if (fault == HttpFault::Chunked) {
        head += std::string("Transfer-Encoding: chunked") + end + end;
        std::string chunks;
        // A 16-byte body goes out as chunks of 7, 7 and 2 bytes, so chunk borders fall inside
        // answers; the zero-sized chunk ends it.
        for (std::size_t at = 0; at < body.size(); at += 7) {
            const std::string piece = body.substr(at, 7);
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            chunks += size + piece + "\r\n";
        }
        return head + chunks + "0\r\n\r\n";
    }
    // CloseMidResponse announces the full length but sends only half of the body, so the client
    // sees the connection end early.
    head += "Content-Length: " + std::to_string(body.size()) + end + end;
    if (fault == HttpFault::CloseMidResponse) {
        return head + body.substr(0, body.size() / 2);
    }
    return head + body;
}

} // namespace

// Handles each complete request in the buffer, so pipelined requests are answered in order. An
// incomplete one stays in input until run appends more and calls again.
void ReferenceServer::handleConnectionInput(Connection& connection) {
    while (!connection.stalled && !connection.close_after_output) {
        std::size_t header_end = connection.input.find("\r\n\r\n");
        std::size_t terminator = 4;
        const std::size_t bare = connection.input.find("\n\n");
        // Header lines may also end in a bare LF; whichever blank line comes first ends the
        // request, and terminator says how many bytes it takes.
        if (bare != std::string::npos && (header_end == std::string::npos || bare < header_end)) {
            header_end = bare;
            terminator = 2;
        }
        if (header_end == std::string::npos) {
            if (connection.input.size() > kMaxRequestBytes) {
                connection.output += status_response(431, "Request Header Fields Too Large", "");
                connection.close_after_output = true;
            }
            return;
        }
        const std::string head = connection.input.substr(0, header_end);
        connection.input.erase(0, header_end + terminator);
        std::string line = head.substr(0, head.find('\n'));
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const HttpRequest request = parse_request_line(line);
        if (!request.valid) {
            // Logged with an empty name, so that malformed requests show up in the query log too.
            record("http", "", connection.source, head);
            connection.output += status_response(400, "Bad Request", "Connection: close\r\n");
            connection.close_after_output = true;
            return;
        }
        HttpFault fault = HttpFault::None;
        int delay_ms = 0;
        std::vector<std::string> lines;
        for (const std::string& name : request.names) {
            record("http", name, connection.source, head);
            Rule rule;
            lines.push_back(answerFor(name, &rule));
            // One response covers all names, so the first fault found wins, while the longest
            // delay of any name applies.
            if (fault == HttpFault::None) {
                fault = rule.http_fault;
            }
            delay_ms = std::max(delay_ms, rule.delay_ms);
        }
        if (fault == HttpFault::Stall) {
            connection.stalled = true;
            return;
        }
        connection.output += faulted_response(fault, std::move(lines));
        connection.close_after_output = fault == HttpFault::CloseMidResponse;
        if (delay_ms > 0) {
            // Holds back the whole output buffer, including earlier responses that have not been
            // sent yet.
            connection.send_at = after_ms(delay_ms);
        }
    }
}

// Rebuilds the poll list each round: wake pipe, UDP socket and listener at 0 to 2, then connection
// i at i + 3. The connection list must keep its order until all results are handled.
void ReferenceServer::run() {
    while (!stopping_) {
        std::vector<pollfd> watched = {
            {wake_[0], POLLIN, 0}, {udp_, POLLIN, 0}, {listener_, POLLIN, 0}};
        const auto now = std::chrono::steady_clock::now();
        int timeout_ms = 1000;
        for (Connection* connection : connections_) {
            short events = POLLIN;
            // POLLOUT is requested only with output that is due; an idle socket is nearly always
            // writable and would make poll return at once.
            if (!connection->output.empty()) {
                if (connection->send_at <= now) {
                    events |= POLLOUT;
                } else {
                    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                        connection->send_at - now);
                    // The cast rounds down, so 1 is added: with 0.4 ms left the timeout is 1 and
                    // not 0, which would spin until the time has come.
                    timeout_ms = std::min<int>(timeout_ms, static_cast<int>(wait.count()) + 1);
                }
            }
            watched.push_back({connection->fd, events, 0});
        }
        // After a failure, such as an interrupting signal, revents cannot be used, so the round
        // starts over.
        if (poll(watched.data(), watched.size(), timeout_ms) < 0) {
            continue;
        }
        if ((watched[1].revents & POLLIN) != 0) {
            // Drains waiting datagrams, but at most 64 per round, so that a flood does not keep
            // the HTTP clients waiting. The poll with timeout 0 ends the burst when the queue is
            // empty.
            for (int datagram = 0; datagram < 64; ++datagram) {
                pollfd udp{udp_, POLLIN, 0};
                if (datagram > 0 && poll(&udp, 1, 0) <= 0) {
                    break;
                }
                handleDatagram();
            }
        }
        // Takes one client per round; poll reports the listener again while others are waiting.
        if ((watched[2].revents & POLLIN) != 0) {
            sockaddr_storage peer{};
            socklen_t peer_length = sizeof peer;
            const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                                   SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0 && connections_.size() >= kMaxConnections) {
                close(fd);
            } else if (fd >= 0) {
                auto* connection = new Connection;
                connection->fd = fd;
                connection->source = source_text(peer);
                connections_.push_back(connection);
            }
        }
        // A client accepted just now sits behind the polled ones, so the loop bound leaves it out
        // until the next round.
        for (std::size_t index = 3; index < watched.size(); ++index) {
            Connection* connection = connections_[index - 3];
            bool closing = false;
            if ((watched[index].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char chunk[8192];
                const ssize_t count = recv(connection->fd, chunk, sizeof chunk, 0);
                // End of stream and errors both close the connection, along with any output still
                // unsent.
                if (count <= 0) {
                    closing = true;
                } else {
                    connection->input.append(chunk, static_cast<std::size_t>(count));
                    handleConnectionInput(*connection);
                }
            }
            if (!closing && (watched[index].revents & POLLOUT) != 0) {
                // May send only a part; the rest stays in output for a later round. MSG_NOSIGNAL
                // turns a vanished client into an error instead of a SIGPIPE that would end the
                // process.
                const ssize_t sent = send(connection->fd, connection->output.data(),
                                          connection->output.size(), MSG_NOSIGNAL);
                if (sent < 0) {
                    closing = true;
                } else {
                    connection->output.erase(0, static_cast<std::size_t>(sent));
                    closing = connection->output.empty() && connection->close_after_output;
                }
            }
            if (closing) {
                close(connection->fd);
                // Only marks the connection; erasing it here would shift the indexes the loop
                // relies on.
                connection->fd = -1;
            }
        }
        // The list holds plain pointers, so the predicate also frees each connection it removes.
        std::erase_if(connections_, [](Connection* connection) {
            if (connection->fd >= 0) {
                return false;
            }
            delete connection;
            return true;
        });
    }
}

} // namespace testserver

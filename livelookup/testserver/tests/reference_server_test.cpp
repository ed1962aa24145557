/*
 * Drives a real ReferenceServer over loopback sockets and checks the bytes it returns, its query
 * log, the script reader and the key rule. Each fixture test gets a server of its own on ports the
 * system picks, one UDP socket for DNS, and TCP connections opened as needed for HTTP. DNS packets
 * are built and partly read with the pmv_dns functions, while HTTP requests are written out by
 * hand. Rules are changed while the server runs, and 300 ms of silence counts as no reply, which
 * bounds the delays a test can script.
 */
#include "livelookup/lib/pmv/log/pmv_log.h"
#include "livelookup/lib/pmvdns/pmv_dns.h"
#include "livelookup/testserver/reference_server.h"
#include "livelookup/testserver/script.h"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testserver {
namespace {

using Bytes = std::vector<std::uint8_t>;

class ReferenceServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pmv_log_set_level(1);
        ServerOptions options;
        // This name lies outside the lookup domain "nqx.test", so an answer for it can come only
        // from the hosts map.
        options.hosts["lookup.test"] = "127.0.0.1";
        server_ = std::make_unique<ReferenceServer>(options);
        std::string error;
        ASSERT_TRUE(server_->start(&error)) << error;
        udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    // Runs even when SetUp stopped at its assertion; udp_ is then still -1 and close merely fails.
    // The server goes later, with the fixture object.
    void TearDown() override { close(udp_); }

    // Joins name and tail into one query name: "k.u" with "00.nqx.test" asks for k.u.00.nqx.test.
    // The id is fixed at 0x4242, so equal queries have equal bytes and replies can be compared
    // whole; the WrongId case relies on the same number.
    static Bytes query(const std::string& name, const std::string& tail,
                       std::uint16_t qtype = PMV_DNS_TYPE_TXT) {
        Bytes packet(512);
        std::size_t length = 0;
        EXPECT_EQ(0, pmv_dns_create_query(packet.data(), packet.size(), &length, 0x4242, qtype,
                                          name.data(), name.size(), tail.data(), tail.size()));
        packet.resize(length);
        return packet;
    }

    // Sends a datagram to the server and returns the reply (empty after 300 ms without one)
    // and the port it came from.
    Bytes exchange(const Bytes& packet, int* from_port = nullptr) {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<std::uint16_t>(server_->dnsPort()));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The socket is deliberately left unconnected: on a connected UDP socket the kernel would
        // drop datagrams from any other port, and ReplyFromOtherPort could not be observed.
        sendto(udp_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&server),
               sizeof server);
        pollfd entry{udp_, POLLIN, 0};
        // Returns before *from_port is written, so callers set it beforehand. A reply delayed
        // beyond this wait would stay queued and be taken by the next exchange; scripted delays
        // must stay well under 300 ms.
        if (poll(&entry, 1, 300) <= 0) {
            return {};
        }
        Bytes reply(1024);
        sockaddr_in peer{};
        socklen_t peer_length = sizeof peer;
        const ssize_t count = recvfrom(udp_, reply.data(), reply.size(), 0,
                                       reinterpret_cast<sockaddr*>(&peer), &peer_length);
        reply.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
        if (from_port != nullptr) {
            *from_port = ntohs(peer.sin_port);
        }
        return reply;
    }

    // The caller owns the descriptor and closes it. A failed connect is recorded as a test
    // failure, but the descriptor is still returned.
    int connect_http() const {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<std::uint16_t>(server_->httpPort()));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server));
        return fd;
    }

    // Reads until `wanted` bytes, the peer closes, or 300 ms pass without data.
    static std::string read_some(int fd, std::size_t wanted = 1 << 20) {
        std::string text;
        // The size is checked between reads, so the result can exceed `wanted` by part of a chunk.
        // Passing the exact expected length avoids the 300 ms wait on a connection the server
        // keeps open.
        while (text.size() < wanted) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 300) <= 0) {
                break;
            }
            char chunk[4096];
            const ssize_t count = recv(fd, chunk, sizeof chunk, 0);
            if (count <= 0) {
                break;
            }
            text.append(chunk, static_cast<std::size_t>(count));
        }
        return text;
    }

    // One request on a connection of its own. With the default limit, reading ends when the server
    // closes or falls silent, so a kept-alive response costs an extra 300 ms.
    std::string http_exchange(const std::string& request) {
        const int fd = connect_http();
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string response = read_some(fd);
        close(fd);
        return response;
    }

    std::unique_ptr<ReferenceServer> server_;
    int udp_ = -1;
};

TEST_F(ReferenceServerTest, DnsAnswerEchoesIdAndQuestionExactly) {
    const std::string answer = "w\t#0123456789abcdef";
    server_->setRule("Nop.ip", Rule{answer});
    // The mixed-case tail shows two things at once: the domain is matched without regard to case,
    // and the reply repeats the question with its case unchanged.
    const Bytes sent = query("Nop.ip", "00.NQX.Test");
    Bytes expected = sent;
    expected[2] = 0x81; // QR with the query's RD
    expected[7] = 1;    // ANCOUNT
    // The record follows the question directly: C0 0C points back to the name at offset 12, just
    // after the header; then come type 16 (TXT), class 1 and a TTL of 10. The answer has 19
    // characters, so RDLENGTH is 20, for the text and its own length byte, and that byte is 19.
    const Bytes record = {0xC0,
                          0x0C,
                          0,
                          16,
                          0,
                          1,
                          0,
                          0,
                          0,
                          10,
                          0,
                          static_cast<std::uint8_t>(answer.size() + 1),
                          static_cast<std::uint8_t>(answer.size())};
    expected.insert(expected.end(), record.begin(), record.end());
    expected.insert(expected.end(), answer.begin(), answer.end());
    EXPECT_EQ(expected, exchange(sent));

    // No rule: the empty answer, RCODE 3 with no record.
    const Bytes reply = exchange(query("Other.ip", "00.nqx.test"));
    ASSERT_GE(reply.size(), 12u);
    EXPECT_EQ(3u, pmv_dns_get_rcode(reply.data()));
    EXPECT_EQ(0, pmv_dns_get_answer_count(reply.data()));
    // A ping gets the scripted default; a host address its A record.
    const Bytes ping = exchange(query(std::string(40, 'a') + ".p", "00.nqx.test"));
    EXPECT_EQ(1, pmv_dns_get_answer_count(ping.data()));
    // An A record ends with its four address bytes, so the tail of the reply is the scripted
    // address.
    const Bytes host = exchange(query("lookup", "test", PMV_DNS_TYPE_A));
    ASSERT_EQ(1, pmv_dns_get_answer_count(host.data()));
    EXPECT_EQ((Bytes{127, 0, 0, 1}), Bytes(host.end() - 4, host.end()));

    const std::vector<QueryRecord> queries = server_->queries();
    // Queries are logged whether or not a rule matches: the ruled name, the unknown one, the ping
    // and the host lookup make four.
    ASSERT_EQ(4u, queries.size());
    EXPECT_EQ("dns", queries[0].transport);
    EXPECT_EQ("Nop.ip", queries[0].name);
    EXPECT_EQ(0u, queries[0].source.find("127.0.0.1:"));
}

TEST_F(ReferenceServerTest, DnsFaultsAsSeenFromARawSocket) {
    const Bytes sent = query("k.u", "00.nqx.test");
    // The faultless reply to the same packet is the baseline that several cases below are measured
    // against.
    const Bytes good = [&] {
        server_->setRule("k.u", Rule{"wxyz"});
        return exchange(sent);
    }();
    ASSERT_FALSE(good.empty());
    // Each case pairs a fault with a check of the raw reply and the port it came from; the port
    // stays 0 when nothing arrives.
    const struct {
        DnsFault fault;
        std::function<bool(const Bytes&, int)> holds;
    } cases[] = {
        {DnsFault::NoReply, [](const Bytes& r, int) { return r.empty(); }},
        {DnsFault::ServerFailure,
         [](const Bytes& r, int) { return pmv_dns_get_rcode(r.data()) == 2; }},
        {DnsFault::FormatError,
         [](const Bytes& r, int) { return pmv_dns_get_rcode(r.data()) == 1; }},
        {DnsFault::Refused, [](const Bytes& r, int) { return pmv_dns_get_rcode(r.data()) == 5; }},
        {DnsFault::NoErrorWithoutAnswer,
         [](const Bytes& r, int) {
             return pmv_dns_get_rcode(r.data()) == 0 && pmv_dns_get_answer_count(r.data()) == 0;
         }},
        {DnsFault::WrongRdlength,
         [&](const Bytes& r, int) {
             // The record starts at sent.size(), and RDLENGTH is its bytes 10 and 11. For "wxyz"
             // the low byte is 5, so the faulty reply says 6 while its total size stays the same.
             return r.size() == good.size() && r[sent.size() + 11] == good[sent.size() + 11] + 1;
         }},
        {DnsFault::Truncated, [&](const Bytes& r, int) { return r.size() < good.size(); }},
        {DnsFault::WrongId,
         [&](const Bytes& r, int) { return pmv_dns_get_query_id(r.data()) != 0x4242; }},
        {DnsFault::QuestionCaseAltered,
         [&](const Bytes& r, int) {
             // Compares only the name: the 12 header bytes are skipped, and the length leaves out
             // those and the 4 bytes of type and class. The replies must differ as bytes yet match
             // without regard to case.
             return r.size() == good.size() && r != good &&
                    strncasecmp(reinterpret_cast<const char*>(r.data() + 12),
                                reinterpret_cast<const char*>(good.data() + 12),
                                sent.size() - 16) == 0;
         }},
        {DnsFault::ReplyFromOtherPort,
         [&](const Bytes& r, int port) { return r == good && port != server_->dnsPort(); }},
    };
    for (const auto& test : cases) {
        // Replaces the rule on the running server, so the next query already meets the new fault.
        server_->setRule("k.u", Rule{"wxyz", test.fault});
        int port = 0;
        const Bytes reply = exchange(sent, &port);
        EXPECT_TRUE(test.holds(reply, port)) << static_cast<int>(test.fault);
    }
    Rule slow{"wxyz"};
    // Half of the 300 ms that exchange waits: long enough to measure, short enough for the reply
    // still to be received.
    slow.delay_ms = 150;
    server_->setRule("k.u", slow);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(good, exchange(sent));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(150));
}

TEST_F(ReferenceServerTest, HttpAnswersOneLinePerLookupOnAKeptConnection) {
    server_->setRule("a.ip", Rule{"wa"});
    server_->setRule("b.u", Rule{"wb"});
    const int fd = connect_http();
    // The path gives the number of lookups, "02", and then one segment for each rule key.
    const std::string first = "GET /V3/02/a.ip/b.u/ HTTP/1.1\r\nHost: http.00.nqx.test\r\n\r\n";
    // The second request uses the absolute form that proxies receive, and a V3.1 path with an
    // extra segment before the count. It goes over the same descriptor, so an answer proves the
    // connection was kept.
    const std::string second =
        "GET http://http.00.nqx.test/V3.1/uid/01/b.u/ HTTP/1.1\r\nHost: x\r\n\r\n";
    send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    // Lines are joined by CRLF with none after the last: "wa", CRLF and "wb" make the 6 bytes of
    // Content-Length.
    const std::string expected_first =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nwa\r\nwb";
    EXPECT_EQ(expected_first, read_some(fd, expected_first.size()));
    send(fd, second.data(), second.size(), MSG_NOSIGNAL);
    const std::string expected_second =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nwb";
    EXPECT_EQ(expected_second, read_some(fd, expected_second.size()));
    close(fd);
    const std::vector<QueryRecord> queries = server_->queries();
    // One record per lookup, not per request: two from the first and one from the second.
    ASSERT_EQ(3u, queries.size());
    EXPECT_EQ("http", queries[0].transport);
    EXPECT_EQ("b.u", queries[1].name);
    // The recorded request stops before the last header's line end and the blank line, which are
    // the 4 characters cut off here.
    EXPECT_EQ(first.substr(0, first.size() - 4), queries[0].request);
}

TEST_F(ReferenceServerTest, HttpFaults) {
    const std::string request = "GET /V3/02/a.ip/b.u/ HTTP/1.1\r\nHost: x\r\n\r\n";
    server_->setRule("b.u", Rule{"wb"});
    // The offsets follow from the plain response. A status code's leading space is at 8, after
    // "HTTP/1.1". FewerLines leaves the blank line and "wa", 4 + 2 = 6 characters.
    // CloseMidResponse adds the CR that follows "wa", so 7 characters are compared and the body is
    // cut after 3 of its 6 bytes.
    const struct {
        HttpFault fault;
        std::function<bool(const std::string&)> holds;
    } cases[] = {
        {HttpFault::Status302, [](const std::string& r) { return r.find(" 302 ") == 8; }},
        {HttpFault::Status404, [](const std::string& r) { return r.find(" 404 ") == 8; }},
        {HttpFault::Status500, [](const std::string& r) { return r.find(" 500 ") == 8; }},
        {HttpFault::Status401, [](const std::string& r) { return r.find(" 401 ") == 8; }},
        {HttpFault::Status407, [](const std::string& r) { return r.find(" 407 ") == 8; }},
        {HttpFault::Empty200,
         [](const std::string& r) { return r.find("Content-Length: 0\r\n\r\n") != r.npos; }},
        {HttpFault::FewerLines,
         [](const std::string& r) { return r.substr(r.size() - 6) == "\r\n\r\nwa"; }},
        {HttpFault::OversizeBody, [](const std::string& r) { return r.size() > 5160 + 60; }},
        {HttpFault::CloseMidResponse,
         [](const std::string& r) { return r.substr(r.size() - 7) == "\r\n\r\nwa\r"; }},
        {HttpFault::Stall, [](const std::string& r) { return r.empty(); }},
        {HttpFault::ManyHeaderLines,
         [](const std::string& r) { return r.find("X-Filler-299: v\r\n") != r.npos; }},
        {HttpFault::HugeHeaders, [](const std::string& r) { return r.find("\r\n\r\n") > 16384; }},
        {HttpFault::BareLf,
         [](const std::string& r) {
             return r.find('\r') == r.npos && r.find("\n\nwa\nwb") != r.npos;
         }},
        {HttpFault::Chunked,
         [](const std::string& r) {
             // The chunk size 6 covers "wa", CRLF and "wb"; the zero-size chunk ends the body.
             return r.find("Transfer-Encoding: chunked\r\n\r\n6\r\nwa\r\nwb\r\n0\r\n\r\n") !=
                    r.npos;
         }},
    };
    for (const auto& test : cases) {
        // Only the first lookup's rule carries the fault, yet it shapes the whole response, "wb"
        // included.
        server_->setRule("a.ip", Rule{"wa", DnsFault::None, test.fault});
        EXPECT_TRUE(test.holds(http_exchange(request))) << static_cast<int>(test.fault);
    }
}

TEST_F(ReferenceServerTest, KeepsServingAfterGarbageAndHalfRequests) {
    server_->setRule("k.u", Rule{"ok"});
    // Garbage datagrams get no reply.
    EXPECT_TRUE(exchange(Bytes{1, 2, 3}).empty());
    // Unlike the three bytes above, this is long enough to hold a 12-byte DNS header, so length
    // alone does not rule it out.
    EXPECT_TRUE(exchange(Bytes(40, 0xFF)).empty());
    // A garbage request line gets 400 and the connection closes.
    EXPECT_EQ(0u, http_exchange(std::string("\x01\x02 junk\r\n\r\n", 11)).find("HTTP/1.1 400"));
    // The count says three lookups but the path holds one; the mismatch is answered with 400.
    EXPECT_EQ(0u, http_exchange("GET /V3/03/k.u/ HTTP/1.1\r\n\r\n").find("HTTP/1.1 400"));
    // A half request, then the client vanishes.
    const int half = connect_http();
    // Twelve bytes end inside the path, with no blank line, so the server is left with an
    // incomplete request when the client closes.
    send(half, "GET /V3/01/k", 12, MSG_NOSIGNAL);
    close(half);
    // Endless headers close the connection.
    const int flood = connect_http();
    const std::string filler(70 * 1024, 'h');
    // The filler has no line end, so the header block can never be complete. MSG_NOSIGNAL keeps a
    // server that closes early from killing the test with SIGPIPE.
    send(flood, filler.data(), filler.size(), MSG_NOSIGNAL);
    EXPECT_EQ(0u, read_some(flood).find("HTTP/1.1 431"));
    close(flood);

    // After all of the above, the same server must still answer over both transports, and the
    // single rule "k.u" serves each.
    EXPECT_NE(std::string::npos,
              http_exchange("GET /V3/01/k.u/ HTTP/1.1\r\n\r\n").find("\r\n\r\nok"));
    EXPECT_EQ(1, pmv_dns_get_answer_count(exchange(query("k.u", "00.nqx.test")).data()));
}

TEST(ReferenceServerScriptTest, ReadsRulesAndFaultsAndRefusesUnknownOnes) {
    // Covers both rule forms: a bare string for the first key, and a dictionary with answer, fault
    // and delay for "n.u". The httpFault at the root is the server-wide one.
    const std::string script = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>domain</key><string>nqx.example</string>
  <key>httpFault</key><string>chunked</string>
  <key>rules</key><dict>
    <key>1.0.168.192.ip</key><string>w	#0123456789abcdef</string>
    <key>n.u</key><dict><key>answer</key><string>d</string>
      <key>dnsFault</key><string>wrongId</string><key>delayMs</key><integer>20</integer></dict>
  </dict>
</dict></plist>)";
    std::string error;
    const std::optional<Script> parsed = parseScript(script, &error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ("nqx.example", parsed->options.domain);
    EXPECT_EQ(HttpFault::Chunked, parsed->http_fault);
    EXPECT_EQ("w\t#0123456789abcdef", parsed->rules.at("1.0.168.192.ip").answer);
    EXPECT_EQ(DnsFault::WrongId, parsed->rules.at("n.u").dns_fault);
    EXPECT_EQ(20, parsed->rules.at("n.u").delay_ms);

    // An unknown fault word at the root refuses the whole script, even though it has no rules.
    EXPECT_FALSE(
        parseScript("<plist><dict><key>dnsFault</key><string>x</string></dict></plist>", &error));
    EXPECT_FALSE(parseScript("not a plist", &error));
    ServerOptions not_loopback;
    // An address from the range reserved for documentation. The constructor accepts it; start is
    // what refuses it.
    not_loopback.address = "192.0.2.1";
    ReferenceServer outside(not_loopback);
    EXPECT_FALSE(outside.start(&error));
}

// The label before the domain must have exactly two characters: "a.u.0a.NQX.TEST" loses the
// domain, then "0a", and leaves "a.u".
TEST(ReferenceServerKeyTest, KeyIsTheNameUpToTheZoneLabel) {
    EXPECT_EQ("1.0.168.192.ip",
              ReferenceServer::keyOfDnsName("1.0.168.192.ip.00.nqx.test", "nqx.test"));
    EXPECT_EQ("a.u", ReferenceServer::keyOfDnsName("a.u.0a.NQX.TEST", "nqx.test"));
    // The domain must begin at a label boundary; ending in the same letters is not enough.
    EXPECT_EQ(std::nullopt, ReferenceServer::keyOfDnsName("a.u.00.xnqx.test", "nqx.test"));
    EXPECT_EQ(std::nullopt, ReferenceServer::keyOfDnsName("a.u.000.nqx.test", "nqx.test"));
    // With the server label and the domain removed nothing is left to be a key, so the result is
    // nothing rather than an empty string.
    EXPECT_EQ(std::nullopt, ReferenceServer::keyOfDnsName("00.nqx.test", "nqx.test"));
}

} // namespace
} // namespace testserver

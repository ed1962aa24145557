// The road tests' origin: a route a test gives it ends with the test, so a handler that reads the
// test's locals never runs after them.
#include "platform/testsupport/eventually.h"
#include "web/daemon/tests/origin.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrel::web {
namespace {

using namespace std::chrono_literals;

// The whole answer to a GET of `path`, read to the origin's close.
std::string get(std::uint16_t port, const std::string& path) {
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        return "no connection";
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: o\r\n\r\n";
    if (::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        return "not sent";
    }
    std::string answer;
    char buffer[4096];
    for (ssize_t got = 0; (got = ::read(fd.get(), buffer, sizeof buffer)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    return answer;
}

// The handle's end waits for a call under way, which therefore still finds the test's locals: the
// handler, once called, goes on until the test has left the scope of its route (or for a bound
// long enough to make that sure, when the handle holds the scope until the call ends). The late
// call's connection is shut at the route's end, so its page reaches nobody.
TEST(OriginTest, ARouteEndsWithItsHandleOnceItsCallUnderWayHasEnded) {
    testing::Origin origin("127.0.0.1", 0);
    std::promise<void> called;
    std::atomic<bool> scopeLeft{false};
    std::atomic<bool> callEnded{false};
    std::future<std::string> answer;
    {
        // On the heap, where the sanitizer sees a read after its end.
        const std::string page =
            "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\nanswered from the test's scope";
        const testing::Origin::Route route =
            origin.route("/held", [&](const testing::Origin::Send& send) {
                called.set_value();
                static_cast<void>(
                    tavrel::testing::eventually([&] { return scopeLeft.load(); }, 2s));
                const std::string copy = page;
                send(copy);
                callEnded = true;
            });
        answer = std::async(std::launch::async, [&] { return get(origin.port(), "/held"); });
        called.get_future().wait();
    }
    const bool endedWithTheRoute = callEnded;
    scopeLeft = true;
    EXPECT_TRUE(endedWithTheRoute) << "the route's end waited for its call under way";
    EXPECT_EQ(answer.get(), "");
}

// A request that comes after its route ended gets the origin's own answer; the test's handler,
// and what it captured, are not touched.
TEST(OriginTest, ARequestAfterItsRouteEndedGetsTheOriginsOwnAnswer) {
    testing::Origin origin("127.0.0.1", 0);
    std::atomic<int> calls{0};
    {
        const std::string page =
            "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\nanswered from the test's scope";
        const testing::Origin::Route route =
            origin.route("/late", [&](const testing::Origin::Send& send) {
                ++calls;
                const std::string copy = page;
                send(copy);
            });
        EXPECT_EQ(get(origin.port(), "/late"), page);
    }
    EXPECT_EQ(get(origin.port(), "/late"), testing::kPage);
    EXPECT_EQ(calls.load(), 1);
}

} // namespace
} // namespace tavrel::web

// The blocking client against a socket of the test's own, under a temporary root.
#include "clients/autoupdate/update_client.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"

#include <cstring>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tavrel::autoupdate {
namespace {

using namespace std::chrono_literals;

// The tests hand the client this bare path, while the fixture binds it beneath the temporary root.
constexpr std::string_view kSocket = "/var/run/com.tavrel.dzr.ipc";

// Plays the server: SetUp leaves a listening socket, serveOnce answers one connection on a thread,
// and TearDown joins that thread before the members it uses are destroyed.
class UpdateClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(root_.path() + "/var/run");
        listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = root_.path() + std::string(kSocket);
        std::memcpy(address.sun_path, path.data(), path.size());
        ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address),
                  0);
        // Listening before the test body starts lets a client connect before the serving thread
        // has reached accept.
        ASSERT_EQ(::listen(listener_.get(), 4), 0);
    }

    // Serves one connection on a thread: reads a message and answers it with `serve`.
    void serveOnce(std::function<void(int fd, const GWMessage& request)> serve) {
        // The thread holds its own copy of the callback, since the parameter is gone once
        // serveOnce returns. Assigning over a thread that is still joinable ends the program, so a
        // second call in one test needs a join first.
        server_ = std::thread([this, serve] {
            UniqueFd fd(::accept(listener_.get(), nullptr, nullptr));
            GWMessage request;
            std::size_t done = 0;
            // A stream may deliver the message in pieces. If the client closes before the whole of
            // it has come, the callback is not run.
            while (done < sizeof request) {
                const ssize_t got = ::recv(fd.get(), reinterpret_cast<char*>(&request) + done,
                                           sizeof request - done, 0);
                if (got <= 0) {
                    return;
                }
                done += static_cast<std::size_t>(got);
            }
            // The descriptor closes when the thread's function returns, so a callback that sends
            // nothing looks to the client like a connection closed unanswered.
            serve(fd.get(), request);
        });
    }

    void TearDown() override {
        if (server_.joinable()) {
            // Waits for accept to have returned, so a test that calls serveOnce must also make the
            // client connect.
            server_.join();
        }
    }

    testing::ScopedRoot root_;
    UniqueFd listener_;
    std::thread server_;
};

// The server answers 1 for the expected command word and 0 for others, so the one check covers
// both the word sent and the word returned.
TEST_F(UpdateClientTest, CommandGetsTheResultWord) {
    serveOnce([](int fd, const GWMessage& request) {
        GWMessage reply = gw_message(request.word == kGWReloadConfiguration ? 1 : 0);
        (void)::send(fd, &reply, sizeof reply, MSG_NOSIGNAL);
    });
    EXPECT_EQ(gw_send_command(kSocket, kGWReloadConfiguration, 2s),
              std::optional<std::uint32_t>(1));
}

TEST_F(UpdateClientTest, ClosedUnansweredOrSilentGivesNothing) {
    serveOnce([](int, const GWMessage&) {});
    EXPECT_EQ(gw_send_command(kSocket, 3, 2s), std::nullopt);
    server_.join();
    // Silent until the client has given up.
    std::promise<void> clientGaveUp;
    serveOnce(
        [gaveUp = clientGaveUp.get_future().share()](int, const GWMessage&) { gaveUp.wait(); });
    // The 5 s bound leaves a slow machine ample room over the 100 ms limit.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(gw_send_command(kSocket, kGWUpdateNow, 100ms), std::nullopt);
    // Its own 100 ms ended the call: the server waits for the client to give up first.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Lets the serving thread return, so that the join in TearDown can finish.
    clientGaveUp.set_value();
}

// The reply is cut at byte 1000, so a client that took a single receive for the whole message
// would fail here. The server starts from the record the client sent and changes its state and
// URL.
TEST_F(UpdateClientTest, StatusReplyCarriesTheRecordInPieces) {
    serveOnce([](int fd, const GWMessage& request) {
        GWMessage reply = gw_message(0);
        reply.status = request.status;
        reply.status.state = kGWStateUpdated;
        gw_copy_text(reply.status.server.url, "http://updates.example/");
        const auto* bytes = reinterpret_cast<const char*>(&reply);
        (void)::send(fd, bytes, 1000, MSG_NOSIGNAL);
        // The rest goes only once the client has read the first piece: nothing is left queued.
        EXPECT_TRUE(tavrel::testing::eventually([fd] {
            // Starts at -1, so that 0 can come only from the ioctl: on a Unix socket the count
            // drops to 0 once the peer has read everything sent.
            int queued = -1;
            return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
        }));
        (void)::send(fd, bytes + 1000, sizeof reply - 1000, MSG_NOSIGNAL);
    });
    GWStatusRecord known;
    std::memset(&known, 0, sizeof known);
    known.state = kGWStateUnknown;
    const auto status = gw_get_status(kSocket, known, 2s);
    // Stops the test here, as the checks below dereference the result.
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, kGWStateUpdated);
    EXPECT_STREQ(status->server.url, "http://updates.example/");
}

TEST_F(UpdateClientTest, NobodyServingGivesNoConnection) {
    // Closing a Unix socket leaves its file behind, so the file is removed as well.
    listener_.reset();
    std::filesystem::remove(root_.path() + std::string(kSocket));
    EXPECT_FALSE(GWConnection::open(kSocket));
}

} // namespace
} // namespace tavrel::autoupdate

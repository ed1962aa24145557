/*
 * Drives UDP objects, one hand-built stream object, timers and the address helpers through real
 * loopback sockets and the real libev main loop. Read callbacks append what they are given to
 * file-level vectors, and most tests step the loop one pass at a time to check what a single
 * iteration delivers. The fixture registers and initialises the library before each test and shuts
 * it down afterwards; it resets only the state of record_read, so tests using other globals
 * prepare those themselves. System calls are replaced through the mock_ pointers, which outlive a
 * test and are therefore put back at its end. Checks that need a library in another state run
 * outside the fixture or in a child process.
 */
#include "livelookup/lib/pmv/log/pmv_log.h"
#include "livelookup/lib/pmv/log/pmv_mock.h"
#include "livelookup/lib/pmv/socket/pmv.h"

#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Lengths given to record_read, in call order. For a new datagram that is the number of bytes just
// stored; after a resume it is what was left unconsumed, such as 6 of 10.
std::vector<std::uint32_t> deliveries;
// When false, record_read leaves the bytes in the buffer, so that tests can watch it fill up and
// pause.
bool clear_on_read = true;

void record_read(PMV* object, std::uint32_t length) {
    deliveries.push_back(length);
    if (clear_on_read) {
        pmv_buf_clear(object);
    }
}

// A plain UDP socket on the loopback address that sends to pmv objects.
class Sender {
  public:
    Sender() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~Sender() { close(fd_); }
    // ASSERT_EQ returns from this function only: a failed send marks the test as failed, but the
    // caller carries on.
    void send(const PMV* to, std::size_t length, char fill = 'x') const {
        const std::string bytes(length, fill);
        PMV_SOCKADDR address;
        pmv_construct_address(&address, "127.0.0.1", pmv_get_local_port(to));
        ASSERT_EQ(sendto(fd_, bytes.data(), bytes.size(), 0, &address.sa, sizeof address.in),
                  static_cast<ssize_t>(length));
    }

  private:
    int fd_;
};

class PmvSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pmv_log_set_level(2);
        // The pool holds three objects, which the exhaustion test relies on. Registration has to
        // come first: pmv_init dies without it, and pmv_register dies once the library is
        // initialised.
        pmv_register(3, 16);
        ASSERT_EQ(pmv_init(), PMV_RETURN_OK);
        deliveries.clear();
        clear_on_read = true;
    }
    // Many tests leave their objects open, so pmv_fini has to succeed while some are still in use.
    void TearDown() override { EXPECT_EQ(pmv_fini(), PMV_RETURN_OK); }

    // Port 0 lets the kernel choose a free port, which is why the local port is checked to be
    // nonzero after the listen. The checks are EXPECT ones because gtest's ASSERT macros cannot be
    // used in a function that returns a value.
    static PMV* listening_udp() {
        PMV* object = pmv_new_udp(nullptr, "INADDR_LOOPBACK", 0, record_read);
        EXPECT_NE(object, nullptr);
        EXPECT_EQ(pmv_listen_plus(object, 0, 0, 0), PMV_RETURN_OK);
        EXPECT_NE(pmv_get_local_port(object), 0);
        return object;
    }
    // Handles what is ready now and does not wait. A datagram sent over loopback is expected to be
    // in the receiver's socket by the time sendto returns, so one pass can see it.
    static void run_once() { ev_run(pmv_get_main_loop(), EVRUN_NOWAIT); }
};

TEST_F(PmvSocketTest, ExhaustionGivesNullAndAClosedObjectIsReused) {
    PMV* objects[3];
    for (PMV*& object : objects) {
        object = pmv_new_udp(nullptr, "INADDR_ANY", 0, record_read);
        ASSERT_NE(object, nullptr);
        EXPECT_TRUE(pmv_is_valid(object));
    }
    EXPECT_EQ(pmv_new_udp(nullptr, "INADDR_ANY", 0, record_read), nullptr);
    EXPECT_EQ(pmv_diag_get_used_count(), 3u);
    EXPECT_EQ(pmv_close(objects[1]), PMV_RETURN_OK);
    EXPECT_EQ(pmv_close(objects[1]), PMV_RETURN_WARN_ALREADY_CLOSED);
    // The slot just closed is the only free one, so the new object must get the same address. A
    // stale pointer to a closed object can therefore come to name a different, live one.
    EXPECT_EQ(pmv_new_udp(nullptr, "INADDR_ANY", 0, record_read), objects[1]);
    // Eight bytes into the first object is inside the pool but not where an object starts, so a
    // check of the pool's bounds alone would not be enough.
    EXPECT_FALSE(pmv_is_valid(reinterpret_cast<PMV*>(reinterpret_cast<char*>(objects[0]) + 8)));
    // The caller's extra space after each object is its own.
    EXPECT_EQ(reinterpret_cast<char*>(pmv_get_extra(objects[0])),
              reinterpret_cast<char*>(objects[0]) + sizeof(PMV));
}

TEST_F(PmvSocketTest, OneReadinessEventDeliversAtMost64Datagrams) {
    PMV* object = listening_udp();
    Sender sender;
    for (int i = 0; i < 100; ++i) {
        sender.send(object, 10);
    }
    // The first pass stops at 64 of the 100 queued datagrams. The other 36 stay in the kernel and
    // make the socket readable again for the second pass.
    run_once();
    EXPECT_EQ(deliveries.size(), 64u);
    run_once();
    EXPECT_EQ(deliveries.size(), 100u);
    EXPECT_STREQ(object->peer_addr_string, "127.0.0.1");
    EXPECT_EQ(pmv_get_peer_address_family(object), AF_INET);
}

TEST_F(PmvSocketTest, FullBufferStopsReadingUntilCleared) {
    PMV* object = listening_udp();
    clear_on_read = false;
    Sender sender;
    sender.send(object, 1000, 'a');
    sender.send(object, 1000, 'b'); // cut to the 500 bytes left
    sender.send(object, 7, 'c');
    // The first datagram takes 1000 bytes and the second the last 500, which fills the buffer and
    // stops the reading. The rest of the second is lost, as a datagram cut short cannot be read
    // again, while the third waits untouched in the socket.
    run_once();
    EXPECT_EQ(deliveries, (std::vector<std::uint32_t>{1000, 500}));
    EXPECT_EQ(object->in_total, PMV_BUF_SIZE);
    EXPECT_EQ(object->in_buf[PMV_BUF_SIZE - 1], 'b');
    // The socket is still readable here, yet nothing may be delivered until pmv_buf_clear makes
    // room.
    run_once();
    EXPECT_EQ(deliveries.size(), 2u);
    pmv_buf_clear(object);
    run_once();
    EXPECT_EQ(deliveries, (std::vector<std::uint32_t>{1000, 500, 7}));
    EXPECT_EQ(object->in_buf[0], 'c');
}

TEST_F(PmvSocketTest, ResumeDeliversWhatIsLeftOnTheNextIteration) {
    PMV* object = listening_udp();
    clear_on_read = false;
    Sender sender;
    sender.send(object, 10);
    run_once();
    // Taking 4 of the 10 bytes leaves 6 and a paused object. Resuming queues one deferred event,
    // and the next pass turns it into a read callback for those 6 bytes without any new datagram.
    pmv_buf_consume(object, 4);
    EXPECT_NE(object->flags & PMV_FLAG_IS_PAUSED, 0u);
    pmv_buf_resume(object, false);
    EXPECT_EQ(pmv_get_deferred_count(), 1u);
    run_once();
    EXPECT_EQ(deliveries, (std::vector<std::uint32_t>{10, 6}));
    EXPECT_EQ(pmv_get_deferred_count(), 0u);
    // A deferred event of a closed object is dropped.
    pmv_buf_resume(object, false);
    pmv_close(object);
    run_once();
    EXPECT_EQ(deliveries.size(), 2u);
}

// Bytes and sender port are compared together, so a datagram paired with the wrong peer address
// fails even if its content is right.
struct Taken {
    std::string bytes;
    std::uint16_t sender_port;
    bool operator==(const Taken&) const = default;
};
std::vector<Taken> taken;
std::uint32_t close_after = 0; // 0: never
int receives = 0;

void take_whole(PMV* object, std::uint32_t length) {
    // The newest datagram is the last part of the buffer, so its start is found by counting back
    // from in_total.
    const char* start = object->in_buf + object->in_total - length;
    taken.push_back(Taken{std::string(start, length), pmv_sockaddr_port(&object->peer_addr)});
    pmv_buf_clear(object);
    // At least one entry has been added by now, so a close_after of 0 cannot match. Closing from
    // inside the read callback is deliberate: further datagrams may already have been fetched for
    // this object.
    if (taken.size() == close_after) {
        pmv_close(object);
    }
}

// Both wrappers raise the same counter before calling the real function, so the total holds
// whichever of the two calls the library uses.
int counted_recvmmsg(int socket, mmsghdr* messages, unsigned int count, int flags,
                     timespec* timeout) {
    ++receives;
    return ::recvmmsg(socket, messages, count, flags, timeout);
}
ssize_t counted_recvfrom(int socket, void* buffer, std::size_t length, int flags, sockaddr* address,
                         socklen_t* address_length) {
    ++receives;
    return ::recvfrom(socket, buffer, length, flags, address, address_length);
}

// A reader that takes each datagram whole gets every one, whole, in order and with its sender,
// from a receive per 16; one closed by its reader is told of nothing more.
TEST_F(PmvSocketTest, DatagramsTakenWholeAreFetchedSixteenAReceive) {
    taken.clear();
    close_after = 0;
    mock_recvmmsg = counted_recvmmsg;
    mock_recvfrom = counted_recvfrom;
    PMV* object = pmv_new_udp(nullptr, "INADDR_LOOPBACK", 0, take_whole);
    ASSERT_NE(object, nullptr);
    // take_whole keeps this promise by copying the bytes and clearing the buffer within the same
    // call.
    pmv_set_reader_takes_each_datagram(object);
    ASSERT_EQ(pmv_listen_plus(object, 0, 0, 0), PMV_RETURN_OK);
    const Sender senders[2];
    std::uint16_t ports[2];
    for (int s = 0; s < 2; ++s) {
        senders[s].send(object, 1, '-'); // binds the sender to a port
        run_once();
        ports[s] = taken.back().sender_port;
    }
    taken.clear();
    receives = 0;
    std::vector<Taken> sent;
    for (int i = 0; i < 100; ++i) {
        const std::size_t length = i == 50 ? PMV_BUF_SIZE : 1 + i % 40;
        const char fill = static_cast<char>('a' + i % 26);
        // The comparison serves as an index: i = 0, 3, 6 and so on use senders[1], the others
        // senders[0]. Senders thus alternate within one batch of 16, and a peer address kept from
        // a neighbouring datagram would show.
        senders[i % 3 == 0].send(object, length, fill);
        sent.push_back(Taken{std::string(length, fill), ports[i % 3 == 0]});
    }
    run_once();
    EXPECT_EQ(taken.size(), 64u); // the same budget an event as one receive a datagram
    run_once();
    EXPECT_EQ(taken, sent);
    // At 16 a receive, the first 64 datagrams need four calls and the other 36 need three (16, 16
    // and 4), seven in all. The limit of eight leaves room for one call that finds the socket
    // empty.
    EXPECT_LE(receives, 8);

    taken.clear();
    close_after = 2;
    for (int i = 0; i < 5; ++i) {
        senders[0].send(object, 10);
    }
    run_once();
    // The reader closes the object on the second of five datagrams; the other three must not reach
    // it, even if the same receive already brought them in.
    EXPECT_EQ(taken.size(), 2u);
    EXPECT_FALSE(pmv_is_valid(object) && object->socket >= 0);
    mock_recvmmsg = ::recvmmsg;
    mock_recvfrom = ::recvfrom;
}

ssize_t short_sendto(int, const void*, std::size_t length, int, const sockaddr*, socklen_t) {
    return static_cast<ssize_t>(length) - 1;
}
ssize_t failing_sendto(int, const void*, std::size_t, int, const sockaddr*, socklen_t) {
    errno = ENETUNREACH;
    return -1;
}

TEST_F(PmvSocketTest, DatagramWritesReachThePeerAndReportFailures) {
    PMV* a = listening_udp();
    PMV* b = listening_udp();
    EXPECT_EQ(pmv_write_to(a, "ping", 4, &b->local_addr), PMV_RETURN_OK);
    run_once();
    EXPECT_EQ(deliveries, (std::vector<std::uint32_t>{4}));
    EXPECT_EQ(pmv_get_peer_port(b), pmv_get_local_port(a));

    auto* previous = mock_sendto;
    // A datagram goes out whole or not at all, so a count of 3 for 4 bytes is reported as the same
    // error as a plain -1.
    for (auto* replacement : {short_sendto, failing_sendto}) {
        mock_sendto = replacement;
        EXPECT_EQ(pmv_write_to(a, "ping", 4, &b->local_addr), PMV_RETURN_ERROR_INTERNAL);
    }
    mock_sendto = previous;
}

TEST_F(PmvSocketTest, ListenFailuresAreReturned) {
    PMV* a = listening_udp();
    EXPECT_EQ(pmv_listen_plus(a, 0, 0, 0), PMV_RETURN_ERROR_INTERNAL); // already has a socket
    PMV* same_port = pmv_new_udp(nullptr, "127.0.0.1", pmv_get_local_port(a), record_read);
    EXPECT_EQ(pmv_listen_plus(same_port, 0, 0, 0), PMV_RETURN_ERROR_ADDRESS_IN_USE);
    // An object that still had a socket would also give PMV_RETURN_ERROR_INTERNAL below, so this
    // check is what ties that later result to the mocked EMFILE.
    EXPECT_EQ(same_port->socket, -1);
    auto* previous = mock_socket;
    mock_socket = [](int, int, int) {
        errno = EMFILE;
        return -1;
    };
    EXPECT_EQ(pmv_listen_plus(same_port, 0, 0, 0), PMV_RETURN_ERROR_INTERNAL);
    mock_socket = previous;
}

std::vector<std::uint32_t> closed_states;
void record_closed(PMV* object) {
    // The state is read while the callback runs, which shows that the slot is already free when
    // the owner hears of the close.
    closed_states.push_back(pmv_pool_index_to_state(pmv_array, object->id));
}

TEST_F(PmvSocketTest, StreamEndClosesTheObjectBeforeTellingItsOwner) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    PMV* object = pmv_new_internal(nullptr, &pmv_inaddr_loopback, nullptr, PMV_FLAG_IS_STREAM,
                                   nullptr, record_read, record_closed);
    ASSERT_NE(object, nullptr);
    // No listen or connect runs for this object, so its options, both descriptor fields and the
    // read watch are set by hand.
    pmv_set_socket_options(object, pair[0], 0, 0);
    object->socket = pair[0];
    object->socket_as_fd = pair[0];
    pmv_private_set_watch_events(object, pmv_io_cb_read, EV_READ, false, true);
    closed_states.clear();
    ASSERT_EQ(write(pair[1], "abc", 3), 3);
    run_once();
    EXPECT_EQ(deliveries, (std::vector<std::uint32_t>{3}));
    close(pair[1]);
    run_once();
    EXPECT_EQ(closed_states, (std::vector<std::uint32_t>{PMV_STATE_FREE}));
    EXPECT_EQ(object->socket, -1);
    EXPECT_EQ(pmv_diag_get_used_count(), 0u);
}

int timer_fired = 0;
void count_timer(struct ev_loop* loop, ev_timer*, int) {
    ++timer_fired;
    // Without the break, ev_run with flags 0 would keep going for as long as the loop has active
    // watchers.
    ev_break(loop, EVBREAK_ALL);
}

TEST_F(PmvSocketTest, TimersRunOnTheMainLoop) {
    ev_timer timer;
    timer.data = &timer_fired;
    pmv_timer_init(&timer, count_timer, 0.001, 0.0);
    EXPECT_EQ(timer.data, &timer_fired);
    pmv_timer_start(&timer);
    ev_run(pmv_get_main_loop(), 0);
    EXPECT_EQ(timer_fired, 1);
    // Ten seconds is far longer than the test, and the loop is not run again, so only the active
    // state is checked. The timer lives on the stack and must be stopped before it goes out of
    // scope, as the loop keeps a pointer to it.
    pmv_timer_set(&timer, 10.0, 10.0);
    pmv_timer_again(&timer);
    EXPECT_TRUE(ev_is_active(&timer));
    pmv_timer_stop(&timer);
    EXPECT_FALSE(ev_is_active(&timer));
}

TEST(PmvAddress, KeywordsNumbersAndParseErrors) {
    pmv_socket_init();
    pmv_log_set_level(2);
    struct Case {
        const char* text;
        int family;
        const char* numeric;
    };
    const Case cases[] = {
        {"INADDR_ANY", AF_INET, "0.0.0.0"},
        {"INADDR_LOOPBACK", AF_INET, "127.0.0.1"},
        {"in6addr_any", AF_INET6, "::"},
        {"in6addr_loopback", AF_INET6, "::1"},
        {"192.0.2.7", AF_INET, "192.0.2.7"},
        {"2001:db8::1", AF_INET6, "2001:db8::1"},
        {"::ffff:10.0.0.1", AF_INET6, "::ffff:10.0.0.1"},
        {"not an address", -1, "255.255.255.255"},
        {"256.1.1.1", -1, "255.255.255.255"},
    };
    for (const Case& c : cases) {
        PMV_SOCKADDR address;
        EXPECT_EQ(pmv_construct_address(&address, c.text, 53), c.family) << c.text;
        char text[PMV_ADDR_STRING_SIZE];
        EXPECT_STREQ(pmv_sockaddr_ntop(&address, text, sizeof text), c.numeric);
        EXPECT_EQ(pmv_sockaddr_port(&address), 53);
        EXPECT_EQ(pmv_sockaddr_len(&address),
                  c.family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    }
    PMV_SOCKADDR unix_address{};
    unix_address.sa.sa_family = AF_UNIX;
    // The buffer starts out non-empty so that the empty string afterwards proves it was written
    // to.
    char text[4] = "abc";
    EXPECT_EQ(pmv_sockaddr_ntop(&unix_address, text, sizeof text), nullptr);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(pmv_sockaddr_len(&unix_address), 0u);
    EXPECT_EQ(pmv_sockaddr_port(&unix_address), 0);
    EXPECT_STREQ(pmv_state_to_string(2), "DEFERRED");
    EXPECT_EQ(pmv_state_to_string(3), nullptr);
}

// The default loop is made once per process: this test runs in a fresh child process in which
// libev is told to use poll, so the sockets go through an embedded epoll loop.
TEST(PmvEmbeddedLoop, SocketsAreWatchedByAnEmbeddedLoopUnderPoll) {
    // The threadsafe style starts the test program anew for the child; a plain fork would inherit
    // a default loop made by an earlier test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // LIBEV_FLAGS has to be set before pmv_init makes the loop; 2 is libev's EVBACKEND_POLL. The
    // child reports through its exit code alone: 0 means that the loops were set up as expected
    // and exactly one 5-byte datagram arrived.
    EXPECT_EXIT(
        {
            setenv("LIBEV_FLAGS", "2", 1);
            pmv_log_set_level(2);
            pmv_register(2, 0);
            pmv_init();
            const bool embedded = ev_backend(pmv_get_main_loop()) == EVBACKEND_POLL &&
                                  pmv_get_socket_loop() != pmv_get_main_loop() &&
                                  ev_backend(pmv_get_socket_loop()) == EVBACKEND_EPOLL;
            PMV* a = pmv_new_udp(nullptr, "in6addr_loopback", 0, record_read);
            PMV* b = pmv_new_udp(nullptr, "in6addr_loopback", 0, record_read);
            pmv_listen_plus(a, 0, 0, 0);
            pmv_listen_plus(b, 0, 0, 0);
            pmv_write_to(a, "hello", 5, &b->local_addr);
            for (int i = 0; i < 1000 && deliveries.empty(); ++i) {
                ev_run(pmv_get_main_loop(), EVRUN_NOWAIT);
                usleep(1000);
            }
            std::exit(embedded && deliveries == std::vector<std::uint32_t>{5} ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

using PmvSocketDeathTest = PmvSocketTest;

TEST_F(PmvSocketDeathTest, MisuseIsFatal) {
    // Each fatal call dies in a child process, so the parent's library stays initialised for the
    // next check.
    EXPECT_DEATH(pmv_init(), "pmv_init: PMV is already initialized");
    EXPECT_DEATH(pmv_register(1, 0), "PMV has already been initialized");
    EXPECT_DEATH(pmv_listen_plus(nullptr, 0, 0, 0), "pmv_listen: object pointer is NULL");
    PMV* object = pmv_new_udp(nullptr, "INADDR_ANY", 0, record_read);
    EXPECT_DEATH(pmv_listen_plus(object, PMV_FLAG_IS_PAUSED, 0, 0),
                 "a flag other than PMV_FLAG_IS_ONESHOT was given: 0x00000008");
    pmv_close(object);
    EXPECT_DEATH(pmv_listen_plus(object, 0, 0, 0), "has not been allocated \\(state=FREE\\)");
}

// A plain TEST, since the fixture's SetUp would already have registered a pool.
TEST(PmvSocketSetupDeathTest, InitWithoutRegistrationIsFatal) {
    EXPECT_DEATH(pmv_init(), "pmv_register\\(\\) must be called before pmv_init\\(\\)");
}

} // namespace

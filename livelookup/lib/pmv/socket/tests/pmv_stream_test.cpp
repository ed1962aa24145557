/*
 * Tests stream objects end to end: TCP, socket pairs, Unix socket pipes, descriptors passed over
 * those pipes, and the sending side with its queue. Callbacks only record what happened in
 * file-level vectors and a string, and the tests run the loop until a condition on those records
 * holds. Raw sockets often play the other side, so that the library is checked against a peer that
 * does not use it. A second fixture builds on the first with a connected object and a scripted
 * send, which forces short writes and blocking at chosen moments. Both fixtures reset the records
 * they share before each test.
 */
#include "livelookup/lib/pmv/log/pmv_log.h"
#include "livelookup/lib/pmv/log/pmv_mock.h"
#include "livelookup/lib/pmv/socket/pmv.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Entries may outlive their connection; the tests compare such pointers as identities and do not
// read through them after a close.
std::vector<PMV*> connected;
std::vector<PMV*> closed;
std::vector<int> completions;
std::string received;

void on_connected(PMV* object) {
    connected.push_back(object);
}
// Takes everything not yet consumed and ignores the length argument, then clears the buffer so
// that it cannot fill up and stop the reading.
void on_read(PMV* object, std::uint32_t) {
    received.append(object->in_buf + object->in_consumed, object->in_total - object->in_consumed);
    pmv_buf_clear(object);
}
void on_closed(PMV* object) {
    closed.push_back(object);
}
void on_written(PMV*, int code) {
    completions.push_back(code);
}

// The count includes the two dot entries and the descriptor opendir itself uses. These are the
// same in every call, so only the difference between two counts means anything.
int open_descriptor_count() {
    int count = 0;
    DIR* directory = opendir("/proc/self/fd");
    while (readdir(directory) != nullptr) {
        ++count;
    }
    closedir(directory);
    return count;
}

class PmvStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pmv_log_set_level(1);
        pmv_register(8, 0);
        ASSERT_EQ(pmv_init(), PMV_RETURN_OK);
        connected.clear();
        closed.clear();
        completions.clear();
        received.clear();
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
        // not a string literal.
        char pattern[] = "/tmp/pmvioXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/pipe";
    }
    void TearDown() override {
        // The library is shut down before its socket file is removed. rmdir works only on an empty
        // directory, so a test that makes other files there has to delete them itself.
        EXPECT_EQ(pmv_fini(), PMV_RETURN_OK);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    static void run_once() { ev_run(pmv_get_main_loop(), EVRUN_NOWAIT); }
    // Runs the loop until the condition holds, at most about two seconds.
    template <typename Condition> static bool run_until(Condition condition) {
        for (int i = 0; i < 2000 && !condition(); ++i) {
            ev_run(pmv_get_main_loop(), EVRUN_ONCE | EVRUN_NOWAIT);
            // The condition is checked again before sleeping, so a pass that fulfils it costs no
            // extra millisecond. As it runs several times per round, it must have no side effects.
            if (!condition()) {
                usleep(1000);
            }
        }
        return condition();
    }
    static PMV* tcp_listener(std::uint32_t flags) {
        PMV* listener = pmv_new_tcp(nullptr, "127.0.0.1", 0, on_connected, on_read, on_closed);
        EXPECT_EQ(pmv_listen_plus(listener, flags, 0, 0), PMV_RETURN_OK);
        return listener;
    }
    // The connect blocks but does not need the loop to run: the kernel completes it from the
    // listener's backlog before the library accepts. A result of -1 tells the caller that the
    // connection was refused.
    static int raw_tcp_connect(std::uint16_t port) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        PMV_SOCKADDR address;
        pmv_construct_address(&address, "127.0.0.1", port);
        if (connect(fd, &address.sa, sizeof address.in) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    int raw_pipe_connect() const {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        PMV_SOCKADDR address;
        pmv_private_unix_address(&address, path_.c_str());
        EXPECT_EQ(connect(fd, &address.sa, sizeof address.un), 0);
        return fd;
    }
    std::string dir_;
    std::string path_;
};

TEST_F(PmvStreamTest, OneShotListenerBecomesItsFirstConnectionAndAcceptsNoMore) {
    PMV* listener = tcp_listener(PMV_FLAG_IS_ONESHOT);
    const std::uint16_t port = pmv_get_local_port(listener);
    const int client = raw_tcp_connect(port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(run_until([] { return !connected.empty(); }));
    EXPECT_EQ(connected, std::vector<PMV*>{listener});
    // One object in use means that the connection took over the listener's own slot. The listener
    // pointer now names the connection.
    EXPECT_EQ(pmv_diag_get_used_count(), 1u);
    EXPECT_EQ(pmv_stat_total_accept, 1u);
    EXPECT_EQ(raw_tcp_connect(port), -1); // nobody listens any more
    ASSERT_EQ(write(client, "hi", 2), 2);
    ASSERT_TRUE(run_until([] { return received == "hi"; }));
    close(client);
    ASSERT_TRUE(run_until([] { return !closed.empty(); }));
    EXPECT_EQ(pmv_diag_get_used_count(), 0u);
}

TEST_F(PmvStreamTest, AcceptedConnectionCarriesTheListenersUserDataAndCallbacks) {
    PMV* listener = tcp_listener(0);
    // Set before the client connects, because the accepted object gets its value from the listener
    // when the connection is taken.
    listener->user_data = 0xfeed;
    PMV* client = pmv_new_tcp(nullptr, "INADDR_ANY", 0, on_connected, nullptr, nullptr);
    ASSERT_EQ(pmv_connect_plus(client, "127.0.0.1", pmv_get_local_port(listener), 0, 0),
              PMV_RETURN_OK);
    // The refused second connect must leave the first one alone, which the ping further down
    // confirms.
    EXPECT_EQ(pmv_connect_plus(client, "127.0.0.1", 1, 0, 0), PMV_RETURN_ERROR_ALREADY_CONNECTED);
    ASSERT_TRUE(run_until([] { return connected.size() == 2; }));
    // The client's own connect and the accept on the listener are reported in no fixed order, so
    // the accepted object is the one that is not the client.
    PMV* accepted = connected[0] == client ? connected[1] : connected[0];
    EXPECT_NE(accepted, listener);
    EXPECT_EQ(accepted->user_data, 0xfeedu);
    EXPECT_EQ(accepted->in_event_read, on_read);
    EXPECT_EQ(accepted->in_event_closed, on_closed);
    EXPECT_EQ(pmv_get_peer_port(accepted), pmv_get_local_port(client));
    EXPECT_EQ(pmv_write(client, "ping", 4), PMV_RETURN_OK);
    ASSERT_TRUE(run_until([] { return received == "ping"; }));
}

TEST_F(PmvStreamTest, RefusedConnectTellsTheOwnerAndFreesTheObject) {
    // A port that was just free: bind one, note it, release it.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    PMV_SOCKADDR address;
    pmv_construct_address(&address, "127.0.0.1", 0);
    ASSERT_EQ(bind(probe, &address.sa, sizeof address.in), 0);
    // The bind asked for port 0, so only getsockname can tell which port the kernel picked.
    socklen_t length = sizeof address;
    getsockname(probe, &address.sa, &length);
    close(probe);
    PMV* client = pmv_new_tcp(nullptr, "INADDR_ANY", 0, on_connected, on_read, on_closed);
    // The connect is only started here and reports success; the refusal comes later through the
    // loop, as a closed callback with no connected callback before it.
    ASSERT_EQ(pmv_connect_plus(client, "127.0.0.1", pmv_sockaddr_port(&address), 0, 0),
              PMV_RETURN_OK);
    ASSERT_TRUE(run_until([] { return !closed.empty(); }));
    EXPECT_EQ(closed, std::vector<PMV*>{client});
    EXPECT_TRUE(connected.empty());
    EXPECT_EQ(pmv_diag_get_used_count(), 0u);
}

TEST_F(PmvStreamTest, SocketPairReportsConnectedOnTheNextIteration) {
    int other = -1;
    PMV* object = pmv_new_socketpair(nullptr, &other, on_connected, on_read, on_closed);
    ASSERT_NE(object, nullptr);
    ASSERT_GE(other, 0);
    // Nothing is called back during construction, so the caller already holds the returned pointer
    // when on_connected runs. The other end is a plain descriptor that the caller has to close.
    EXPECT_TRUE(connected.empty());
    run_once();
    EXPECT_EQ(connected, std::vector<PMV*>{object});
    ASSERT_EQ(write(other, "xy", 2), 2);
    ASSERT_TRUE(run_until([] { return received == "xy"; }));
    close(other);
}

TEST_F(PmvStreamTest, PipePathsUpTo103CharactersAreAccepted) {
    const std::string longest(103, 'p');
    PMV* object = pmv_new_pipe(nullptr, longest.c_str(), nullptr, on_read, nullptr);
    ASSERT_NE(object, nullptr);
    // This compares pointers, not text: the object refers to the caller's string without copying
    // it, so the string must live as long as the object uses the path.
    EXPECT_EQ(object->path, longest.c_str());
    const std::string too_long(104, 'p');
    EXPECT_DEATH(pmv_new_pipe(nullptr, too_long.c_str(), nullptr, on_read, nullptr),
                 "Unix domain socket path length is 104 but must be less than 104 characters");
}

TEST_F(PmvStreamTest, PipeListenerRemovesOnlyASocketOfOurs) {
    // A stale socket of ours, left by an earlier run, is replaced.
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    PMV_SOCKADDR address;
    pmv_private_unix_address(&address, path_.c_str());
    ASSERT_EQ(bind(stale, &address.sa, sizeof address.un), 0);
    // Closing a bound Unix socket does not remove its file, so the path stays occupied just as it
    // would after a crash.
    close(stale);
    PMV* listener = pmv_new_pipe(nullptr, path_.c_str(), on_connected, on_read, nullptr);
    EXPECT_EQ(pmv_listen_plus(listener, 0, 0, 0), PMV_RETURN_OK);
    pmv_close(listener);

    // Someone else's socket, and a file that is not a socket, stay where they are.
    struct Case {
        const char* what;
        bool make_socket;
        uid_t owner;
    };
    // In both cases bind finds the path taken, and the listen must report that while leaving the
    // entry in place with its type unchanged. The owner is used only for the socket case, so the 0
    // in the second row has no effect.
    const Case cases[] = {{"another uid's socket", true, 65534}, {"a plain file", false, 0}};
    for (const Case& c : cases) {
        unlink(path_.c_str());
        if (c.make_socket) {
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_EQ(bind(fd, &address.sa, sizeof address.un), 0);
            close(fd);
            if (lchown(path_.c_str(), c.owner, c.owner) != 0) {
                GTEST_SKIP() << "changing a file's owner needs root";
            }
        } else {
            close(open(path_.c_str(), O_CREAT | O_WRONLY, 0600));
        }
        PMV* other = pmv_new_pipe(nullptr, path_.c_str(), on_connected, on_read, nullptr);
        EXPECT_EQ(pmv_listen_plus(other, 0, 0, 0), PMV_RETURN_ERROR_ADDRESS_IN_USE) << c.what;
        struct stat status {};
        EXPECT_EQ(lstat(path_.c_str(), &status), 0) << c.what;
        EXPECT_EQ(S_ISSOCK(status.st_mode), c.make_socket) << c.what;
        pmv_close(other);
    }
}

TEST_F(PmvStreamTest, PassedDescriptorIsAdoptedOnceThePipeIsDrained) {
    PMV* listener = pmv_new_pipe(nullptr, path_.c_str(), on_connected, on_read, on_closed);
    ASSERT_EQ(pmv_listen_plus(listener, 0, 0, 0), PMV_RETURN_OK);
    PMV* sender = pmv_new_pipe(nullptr, path_.c_str(), on_connected, nullptr, nullptr);
    ASSERT_EQ(pmv_connect_pipe(sender), PMV_RETURN_OK);
    ASSERT_TRUE(run_until([] { return connected.size() == 2; }));
    PMV* receiver = connected[0] == sender ? connected[1] : connected[0];

    int handed[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, handed), 0);
    ASSERT_EQ(pmv_write_pipe(sender, "hello", 5, handed[0]), PMV_RETURN_OK);
    // The message carries its own reference to the open socket, so the sender may close its
    // descriptor as soon as the write has succeeded.
    close(handed[0]);
    ASSERT_TRUE(run_until([] { return received == "hello"; }));
    // After adoption the received descriptor has moved from next_socket to being the object's
    // socket, and the object is no longer a pipe. A null path together with next_socket at -1
    // shows that the switch is complete.
    EXPECT_EQ(receiver->path, nullptr);
    EXPECT_EQ(receiver->next_socket, -1);
    EXPECT_NE(receiver->flags & PMV_FLAG_IS_STREAM, 0u);
    // Later reads come from the adopted socket.
    ASSERT_EQ(write(handed[1], " world", 6), 6);
    ASSERT_TRUE(run_until([] { return received == "hello world"; }));
    close(handed[1]);
    ASSERT_TRUE(run_until([receiver] { return closed == std::vector<PMV*>{receiver}; }));
}

// Sends bytes and descriptors over a raw connection to the pipe, the way a foreign peer would.
void send_with_descriptors(int fd, const char* bytes, const std::vector<int>& descriptors) {
    iovec part{const_cast<char*>(bytes), std::strlen(bytes)};
    // Room for up to four descriptors, aligned as a cmsghdr because the header is written straight
    // into it.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    // The buffer length counts the padding after the data, while cmsg_len below does not. For one
    // descriptor on 64-bit Linux that is 24 bytes here and 20 there.
    message.msg_controllen = CMSG_SPACE(descriptors.size() * sizeof(int));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(descriptors.size() * sizeof(int));
    std::memcpy(CMSG_DATA(header), descriptors.data(), descriptors.size() * sizeof(int));
    ASSERT_GT(sendmsg(fd, &message, 0), 0);
}

TEST_F(PmvStreamTest, DescriptorsThatAreNotAdoptedAreClosed) {
    // Taken before the test opens anything, so each descriptor opened or received from here on
    // must be closed again for the final count to match.
    const int baseline = open_descriptor_count();
    PMV* listener = pmv_new_pipe(nullptr, path_.c_str(), on_connected, on_read, on_closed);
    ASSERT_EQ(pmv_listen_plus(listener, 0, 0, 0), PMV_RETURN_OK);

    // Two descriptors in one message: malformed, both closed.
    int client = raw_pipe_connect();
    ASSERT_TRUE(run_until([] { return connected.size() == 1; }));
    PMV* receiver = connected[0];
    const int spare = open("/dev/null", O_RDONLY);
    // The same descriptor listed twice arrives as two separate new ones, so the receiver has two
    // to close. The bytes of the message are still delivered.
    send_with_descriptors(client, "ab", {spare, spare});
    ASSERT_TRUE(run_until([] { return received == "ab"; }));
    EXPECT_EQ(receiver->next_socket, -1);
    EXPECT_NE(receiver->path, nullptr); // still a pipe

    // A pending descriptor that a second one replaces is closed; the second is adopted.
    int first[2];
    int second[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
    send_with_descriptors(client, "c", {first[0]});
    // Both messages are sent before the loop runs again, so the second descriptor arrives while
    // the first is still waiting for the pipe to be drained.
    send_with_descriptors(client, "d", {second[0]});
    close(first[0]);
    close(second[0]);
    ASSERT_TRUE(run_until([] { return received == "abcd"; }));
    EXPECT_EQ(receiver->path, nullptr);
    char byte;
    // End of file comes only when every copy of first[0] is closed, including the one the library
    // received. A leaked copy would make this blocking read hang rather than return something
    // else.
    EXPECT_EQ(read(first[1], &byte, 1), 0); // our end of the replaced pair was closed
    // Closing second[1] ends the connection the receiver has adopted, and that is what brings the
    // closed callback awaited next.
    for (int fd : {spare, first[1], second[1], client}) {
        close(fd);
    }
    ASSERT_TRUE(run_until([] { return closed.size() == 1; }));
    pmv_close(listener);
    EXPECT_EQ(open_descriptor_count(), baseline);
}

TEST_F(PmvStreamTest, DescriptorFromAStrangerIsRefusedAndClosed) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "making a stranger needs root";
    }
    const int baseline = open_descriptor_count();
    // mkdtemp makes a directory that only its owner may enter. The child needs search permission
    // here and write permission on the socket file to be able to connect.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    PMV* listener = pmv_new_pipe(nullptr, path_.c_str(), on_connected, on_read, on_closed);
    ASSERT_EQ(pmv_listen_plus(listener, 0, 0, 0), PMV_RETURN_OK);
    ASSERT_EQ(chmod(path_.c_str(), 0777), 0);
    const pid_t child = fork();
    if (child == 0) {
        // The group ids go first: once the user id is no longer root, the process may not change
        // them any more.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            // _exit ends the child without running the exit handlers copied from the parent. The
            // codes tell which step failed: 2 for dropping the ids, 3 for the connect.
            _exit(2);
        }
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        PMV_SOCKADDR address;
        pmv_private_unix_address(&address, path_.c_str());
        if (connect(fd, &address.sa, sizeof address.un) != 0) {
            _exit(3);
        }
        const int handed = open("/dev/null", O_RDONLY);
        send_with_descriptors(fd, "x", {handed});
        char byte;
        (void)read(fd, &byte, 1); // stay connected until the parent hangs up
        _exit(0);
    }
    ASSERT_TRUE(run_until([] { return received == "x"; }));
    PMV* receiver = connected.at(0);
    // The byte is delivered although its descriptor is refused, so the connection goes on as an
    // ordinary pipe.
    EXPECT_EQ(receiver->next_socket, -1);
    EXPECT_NE(receiver->path, nullptr);
    // This close ends the child's blocking read and lets it exit. Waiting for the child first
    // would leave each process waiting for the other.
    pmv_close(receiver);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    pmv_close(listener);
    EXPECT_EQ(open_descriptor_count(), baseline);
}

// Sends take what the script allows: a positive number of bytes, or -1 for "would block".
std::vector<int> send_script;
ssize_t scripted_send(int fd, const void* data, std::size_t length, int flags) {
    if (send_script.empty()) {
        return send(fd, data, length, flags);
    }
    const int allowed = send_script.front();
    // Each call uses up one entry; once the script is empty, calls go to the real send. A script
    // therefore controls just the first few sends, and the loop can finish the rest normally.
    send_script.erase(send_script.begin());
    if (allowed < 0) {
        errno = EAGAIN;
        return -1;
    }
    return send(fd, data, std::min<std::size_t>(length, allowed), flags);
}

class PmvSendTest : public PmvStreamTest {
  protected:
    void SetUp() override {
        PmvStreamTest::SetUp();
        int other = -1;
        object_ = pmv_new_socketpair(nullptr, &other, nullptr, on_read, on_closed);
        peer_ = other;
        // Uses up the deferred connected event of the socket pair before the scripted send is
        // installed, so that it does not fall into the first pass of a test.
        run_once();
        saved_send_ = mock_send;
        mock_send = scripted_send;
        send_script.clear();
    }
    void TearDown() override {
        mock_send = saved_send_;
        if (peer_ >= 0) {
            close(peer_);
        }
        PmvStreamTest::TearDown();
    }
    // MSG_DONTWAIT ends the loop when nothing is left to read, so this returns what has arrived so
    // far, possibly nothing.
    std::string drain_peer() const {
        std::string bytes;
        char chunk[65536];
        for (ssize_t n; (n = recv(peer_, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) {
            bytes.append(chunk, n);
        }
        return bytes;
    }
    PMV* object_ = nullptr;
    int peer_ = -1;
    decltype(mock_send) saved_send_ = nullptr;
};

TEST_F(PmvSendTest, ShortWriteReportsWouldBlockWithTheBytesTaken) {
    send_script = {4};
    EXPECT_EQ(pmv_write(object_, "0123456789", 10), PMV_RETURN_WARN_WOULD_BLOCK);
    // The caller has to continue from this offset: 4 of 10 bytes went out, so "456789" is still to
    // be sent. When nothing was taken the return code is the same and last_write is 0.
    EXPECT_EQ(object_->last_write, 4);
    EXPECT_EQ(drain_peer(), "0123");
    send_script = {-1};
    EXPECT_EQ(pmv_write(object_, "x", 1), PMV_RETURN_WARN_WOULD_BLOCK);
    EXPECT_EQ(object_->last_write, 0);
    EXPECT_EQ(pmv_write(object_, "x", 1), PMV_RETURN_OK);
}

TEST_F(PmvSendTest, SendCompletesAtOnceWithoutCallbackOrLaterWithOne) {
    EXPECT_EQ(pmv_send(object_, "now", 3, on_written), PMV_RETURN_OK);
    // A send that finishes within the call reports through its return value alone; on_written is
    // used only after PMV_RETURN_IN_PROGRESS.
    EXPECT_TRUE(completions.empty());
    // Two bytes, "la", go out first and the next attempt is told to wait. The script is then
    // empty, so the loop sends "ter" with the real call.
    send_script = {2, -1};
    EXPECT_EQ(pmv_send(object_, "later", 5, on_written), PMV_RETURN_IN_PROGRESS);
    EXPECT_TRUE(completions.empty());
    EXPECT_DEATH(pmv_send(object_, "again", 5, on_written),
                 "pmv_send: there is already a pmv_send\\(\\) in progress");
    ASSERT_TRUE(run_until([] { return !completions.empty(); }));
    // One more pass, to catch a completion that is reported twice.
    run_once();
    EXPECT_EQ(completions, std::vector<int>{PMV_RETURN_OK});
    EXPECT_EQ(drain_peer(), "nowlater");
    // Reading works again once the send is done.
    ASSERT_EQ(write(peer_, "r", 1), 1);
    ASSERT_TRUE(run_until([] { return received == "r"; }));
}

std::vector<int> emptied;
void record_emptied(void* user_data, PMV_BUFFER*) {
    // The pointer carries a small number, 1 to 3, naming the buffer; it is not an address.
    emptied.push_back(static_cast<int>(reinterpret_cast<std::intptr_t>(user_data)));
}

TEST_F(PmvSendTest, QueueDrainsInOrderWhenTheSecondWriteBlocks) {
    emptied.clear();
    char one[] = "one-";
    char two[] = "two-";
    char three[] = "three";
    PMV_BUFFER buffers[3];
    char* memories[] = {one, two, three};
    for (int i = 0; i < 3; ++i) {
        const auto length = static_cast<std::uint32_t>(std::strlen(memories[i]));
        pmv_buffer_construct_plus(&buffers[i], memories[i], length, length,
                                  reinterpret_cast<void*>(static_cast<std::intptr_t>(i + 1)),
                                  record_emptied);
    }
    // The 4 takes "one-" whole, so the first buffer is emptied within its call. The 1 takes just
    // the "t" of "two-", and the -1 blocks the next attempt. "three" has to queue behind the
    // remaining "wo-", or the bytes would arrive out of order.
    send_script = {4, 1, -1};
    EXPECT_EQ(pmv_send_buffer(object_, &buffers[0]), PMV_RETURN_OK);
    EXPECT_EQ(emptied, std::vector<int>{1});
    EXPECT_EQ(pmv_send_buffer(object_, &buffers[1]), PMV_RETURN_IN_PROGRESS);
    EXPECT_EQ(pmv_send_buffer(object_, &buffers[2]), PMV_RETURN_IN_PROGRESS);
    EXPECT_EQ(emptied, std::vector<int>{1});
    ASSERT_TRUE(run_until([] { return emptied.size() == 3; }));
    run_once();
    EXPECT_EQ(emptied, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(drain_peer(), "one-two-three");
    EXPECT_EQ(pmv_list_peek_head(&object_->send_list), nullptr);
    // With the queue empty the watcher must be back on the read callback, or the object would stop
    // noticing input.
    EXPECT_EQ(ev_cb(&object_->io), pmv_io_cb_read);
}

TEST_F(PmvSendTest, ResetPeerGivesNoConnectionAndAnEmptyQueue) {
    emptied.clear();
    PMV* listener = tcp_listener(PMV_FLAG_IS_ONESHOT);
    const int client = raw_tcp_connect(pmv_get_local_port(listener));
    ASSERT_TRUE(run_until([] { return !connected.empty(); }));
    const linger reset{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(client); // linger 0: the peer resets
    // Gives the reset time to arrive. The loop is not run meanwhile, so the library has not yet
    // learnt of it when the buffers are queued.
    usleep(20000);
    char first[] = "first";
    char second[] = "second";
    PMV_BUFFER buffers[2];
    pmv_buffer_construct_plus(&buffers[0], first, 5, 5, nullptr, record_emptied);
    pmv_buffer_construct_plus(&buffers[1], second, 6, 6, nullptr, record_emptied);
    // The single refusal makes the first buffer wait, and the second queues behind it. The retry
    // then reaches the real send, which meets the reset connection.
    send_script = {-1};
    EXPECT_EQ(pmv_send_buffer(listener, &buffers[0]), PMV_RETURN_IN_PROGRESS);
    EXPECT_EQ(pmv_send_buffer(listener, &buffers[1]), PMV_RETURN_IN_PROGRESS);
    EXPECT_EQ(pmv_send_buffers_again(listener), PMV_RETURN_ERROR_NO_CONNECTION);
    EXPECT_EQ(pmv_list_peek_head(&listener->send_list), nullptr);
    // The lengths are read from the caller's own buffers: dropping the queue has emptied them,
    // including the second, which was never tried.
    EXPECT_EQ(buffers[0].length, 0);
    EXPECT_EQ(buffers[1].length, 0);
}

TEST_F(PmvSendTest, SendfileSendsTheRangeAndReportsEndOfFile) {
    const std::string file = dir_ + "/data";
    const int fd = open(file.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    off_t offset = 2;
    EXPECT_EQ(pmv_sendfile(object_, fd, &offset, 5, on_written), PMV_RETURN_OK);
    // Starting at 2 and sending 5 bytes covers positions 2 to 6, "23456", and leaves the caller's
    // offset at 7, ready for the next call.
    EXPECT_EQ(offset, 7);
    EXPECT_EQ(drain_peer(), "23456");
    offset = 10;
    EXPECT_EQ(pmv_sendfile(object_, fd, &offset, 5, on_written), PMV_RETURN_END_OF_FILE);
    // Unlike pmv_send, pmv_sendfile calls back even when it finishes within the call, so both
    // results appear here as well as in the return values. An offset of 10 is the file's size,
    // hence the end of file.
    EXPECT_EQ(completions, (std::vector<int>{PMV_RETURN_OK, PMV_RETURN_END_OF_FILE}));
    EXPECT_EQ(object_->sendfile_in_fd, -1);
    // The library forgets the file descriptor when it is done but does not close it; that remains
    // the caller's task.
    close(fd);
    unlink(file.c_str());

    completions.clear();
    pmv_notify_writable(object_, on_written);
    ASSERT_TRUE(run_until([] { return !completions.empty(); }));
    // The extra pass shows that the writable notice is given once, although the socket stays
    // writable.
    run_once();
    EXPECT_EQ(completions, std::vector<int>{PMV_RETURN_OK});
    EXPECT_EQ(ev_cb(&object_->io), pmv_io_cb_read);
}

} // namespace

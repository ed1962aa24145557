/*
 * Plays the daemon's side of the update protocol over two Unix stream sockets, exchanging
 * fixed-size GWMessage structs. The constructor binds and listens, so the tool can connect before
 * play() has started the script's thread. openPoll() fills poll_ and tool_, and post(),
 * pollClosed() and signalTool() depend on them, while serve() takes a separate connection for one
 * command. The free functions build the records that scripts send. The socket files stay behind
 * after destruction, so they must be removed before another instance is made under the same root.
 */
#include "tools/TavrelUpdate/tests/fake_update_daemon.h"

#include "platform/ipc/peer_credentials.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace tavrel::tavrelupdate::testing {
namespace {

using namespace autoupdate;

// The tool's start and each of its steps under the sanitizers on a loaded machine.
constexpr int kWaitMilliseconds = 30'000;

UniqueFd listenOn(const std::string& path, mode_t mode) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    // bind() creates the file with a mode cut by the umask, so the wanted mode is set afterwards;
    // otherwise a plain user could be kept off the 0666 socket.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    return fd;
}

// poll() also answers 1 when the peer has hung up, so the recv() that follows can report the
// close; false here means silence for the whole wait, or a poll() error.
bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, kWaitMilliseconds) == 1;
}

// One whole message; false on the peer's close or a time-out.
bool readMessage(int fd, GWMessage& message) {
    auto* bytes = reinterpret_cast<char*>(&message);
    std::size_t done = 0;
    // A stream socket may deliver a message in pieces, so reading resumes at `done` until the
    // struct is full. The time limit starts anew for each piece.
    while (done < sizeof message) {
        if (!readable(fd)) {
            return false;
        }
        const ssize_t got = ::recv(fd, bytes + done, sizeof message - done, 0);
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// MSG_NOSIGNAL turns a write to a tool that has already ended into a plain failure; a SIGPIPE
// would end the test program instead.
bool sendBytes(int fd, const void* bytes, std::size_t size) {
    return ::send(fd, bytes, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

} // namespace

FakeUpdateDaemon::FakeUpdateDaemon(const std::string& root)
    : secure_(listenOn(root + "/var/run/com.tavrel.dzr.ipcs", 0600)),
      world_(listenOn(root + "/var/run/com.tavrel.dzr.ipc", 0666)) {}

// The script uses this object and its sockets, so its thread must end before the members go.
// Destroying a std::thread that is still joinable would also terminate the program.
FakeUpdateDaemon::~FakeUpdateDaemon() {
    join();
}

void FakeUpdateDaemon::play(std::function<void(FakeUpdateDaemon&)> script) {
    thread_ = std::thread([this, script = std::move(script)] { script(*this); });
}

void FakeUpdateDaemon::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

UniqueFd FakeUpdateDaemon::acceptOn(int listener) {
    if (!readable(listener)) {
        ADD_FAILURE() << "the tool did not connect";
        return {};
    }
    return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// The tool's second request is the proof that it took `first` and went on. A record that ends the
// tool therefore gives false although it was delivered.
bool FakeUpdateDaemon::openPoll(const GWStatusRecord& first) {
    poll_ = acceptOn(world_.get());
    GWMessage request;
    if (!poll_ || !readMessage(poll_.get(), request)) {
        return false;
    }
    EXPECT_EQ(request.word, kGWGetStatus);
    EXPECT_EQ(request.status.state, kGWStateUnknown);
    if (const auto peer = ipc::peerCredentials(poll_.get())) {
        tool_ = peer->pid;
    }
    GWMessage reply = gw_message(kGWAccepted);
    reply.status = first;
    if (!sendBytes(poll_.get(), &reply, sizeof reply) || !readMessage(poll_.get(), request)) {
        return false;
    }
    // The parked request carries the record the tool holds.
    EXPECT_EQ(request.status.state, first.state);
    return true;
}

bool FakeUpdateDaemon::post(const GWStatusRecord& status) {
    GWMessage reply = gw_message(kGWAccepted);
    reply.status = status;
    GWMessage request;
    return sendBytes(poll_.get(), &reply, sizeof reply) && readMessage(poll_.get(), request);
}

bool FakeUpdateDaemon::answerShort(std::size_t size) {
    // Without an open poll the tool's first status request is taken here. With one, the parked
    // request has been read already, so the reply is due at once.
    if (!poll_) {
        poll_ = acceptOn(world_.get());
        GWMessage request;
        if (!poll_ || !readMessage(poll_.get(), request)) {
            return false;
        }
    }
    const GWMessage reply = gw_message(kGWAccepted);
    const bool sent = sendBytes(poll_.get(), &reply, size);
    // The close makes the tool's read end early instead of waiting for the remaining bytes; with
    // `size` 0 the close is all it sees.
    poll_.reset();
    return sent;
}

bool FakeUpdateDaemon::serve(std::uint32_t command, std::uint32_t result, std::size_t size) {
    pollfd entries[2] = {{secure_.get(), POLLIN, 0}, {world_.get(), POLLIN, 0}};
    if (::poll(entries, 2, kWaitMilliseconds) <= 0) {
        ADD_FAILURE() << "no command came";
        return false;
    }
    const bool privileged = (entries[0].revents & POLLIN) != 0;
    // The connection is closed on return, which turns a `size` below the full reply into an early
    // end for the tool.
    UniqueFd connection(
        ::accept4(privileged ? secure_.get() : world_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    GWMessage request;
    if (!readMessage(connection.get(), request)) {
        ADD_FAILURE() << "the command was not sent whole";
        return privileged;
    }
    EXPECT_EQ(request.word, command);
    const GWMessage reply = gw_message(result);
    sendBytes(connection.get(), &reply, size);
    return privileged;
}

void FakeUpdateDaemon::signalTool(int signalNumber) {
    // kill() with process id 0 would signal the caller's whole process group, the test program
    // included.
    ASSERT_NE(tool_, 0);
    ::kill(tool_, signalNumber);
}

bool FakeUpdateDaemon::pollClosed() {
    char byte;
    return readable(poll_.get()) && ::recv(poll_.get(), &byte, 1, 0) <= 0;
}

GWStatusRecord record(std::int32_t state, std::int32_t word) {
    GWStatusRecord r;
    // The record is sent as raw bytes, so padding and unused fields are zeroed as well.
    std::memset(&r, 0, sizeof r);
    r.state = state;
    r.server.type = kGWServerPrimaryVendor;
    r.information.word = word;
    return r;
}

GWStatusRecord transfer(std::int32_t state, std::uint32_t total, std::uint32_t current) {
    GWStatusRecord r = record(state);
    gw_copy_text(r.information.download.path, "/tmp/package.zip");
    // The cast keeps the bit pattern: 3,000,000,000 is stored as -1,294,967,296 and gives the same
    // number again when read as unsigned.
    r.information.download.total = static_cast<std::int32_t>(total);
    r.information.download.current = static_cast<std::int32_t>(current);
    r.information.download.files = 1;
    return r;
}

} // namespace tavrel::tavrelupdate::testing

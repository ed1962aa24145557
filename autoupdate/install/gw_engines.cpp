/*
 * Asks three servers, one after the other, to load the virus data now in force, and notes which of
 * them agreed. Vigimon is spoken to directly, with a fixed-size request and a 4-byte answer on a
 * Unix socket; the two scan pools get a method call through a connection's proxy. Each exchange
 * returns false and a reason in a shared string when it fails, and the next server is asked all
 * the same. The new data must be in place before the call, because the servers load what they find
 * then.
 */
#include "autoupdate/install/gw_engines.h"

#include "autoupdate/core/gw_syslog.h"
#include "clients/onaccess/vg_request.h"
#include "clients/scand/scan_protocol.h"
#include "foundation/distantobject/profile_data.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/connection_delegate.h"
#include "platform/ipc/peer_credentials.h"
#include "platform/ipc/proxy.h"
#include "platform/paths/paths.h"
#include "platform/posix/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavrel::autoupdate {
namespace {

using Clock = std::chrono::steady_clock;

// The second case lets a daemon that does not run as root talk to servers started by the same
// user.
bool trustedServer(uid_t uid) {
    return uid == 0 || uid == ::geteuid();
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool readyBy(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // The time left is worked out anew on each pass, so a signal does not start the wait over:
        // with 10000 ms given and an interruption after 4000, the next poll gets 6000. Less than a
        // whole millisecond rounds down to 0 and counts as passed.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        // poll also reports an error or a hang-up here without being asked for it; the caller's
        // next call on the socket then meets the failure.
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// One exchange on Vigimon's root-only socket: the restart command, then its 4-byte answer.
bool restartVigimon(std::chrono::milliseconds wait, std::string* why) {
    // One deadline covers the connection, the request and the answer together, not a fresh wait
    // for each.
    const Clock::time_point deadline = Clock::now() + wait;
    const std::string path = paths::resolve(paths::kOnAccessSocketRoot);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The test is >= to leave room for the closing zero that the memcpy takes along: a sun_path of
    // 108 bytes holds at most 107 characters.
    if (path.size() >= sizeof address.sun_path) {
        *why = "socket path too long";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        *why = std::strerror(errno);
        return false;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        !(errno == EINPROGRESS || errno == EAGAIN)) {
        *why = std::string("not running: ") + std::strerror(errno);
        return false;
    }
    if (!readyBy(fd.get(), POLLOUT, deadline)) {
        *why = "no answer";
        return false;
    }
    // The peer is checked before anything is sent, so a process of another user listening at this
    // path gets no command.
    const std::optional<ipc::PeerCredentials> peer = ipc::peerCredentials(fd.get());
    if (!peer || !trustedServer(peer->uid)) {
        *why = "the server does not run as root";
        return false;
    }
    onaccess::VigimonRequest request{};
    request.command = static_cast<std::uint32_t>(onaccess::VigimonCommand::Restart);
    // MSG_NOSIGNAL makes a closed connection an error of this call instead of a SIGPIPE that could
    // end the daemon. A partial send is not continued but counts as a failure.
    if (::send(fd.get(), &request, sizeof request, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof request)) {
        *why = "the request could not be sent";
        return false;
    }
    std::uint32_t reply = 0;
    std::size_t got = 0;
    // A stream may deliver the answer in pieces: 1 byte and then 3 take `got` from 0 to 1 to 4,
    // each piece stored behind the last. EINTR and EAGAIN leave `got` as it is and wait again; a
    // read of 0 means the server closed early.
    while (got < sizeof reply) {
        if (!readyBy(fd.get(), POLLIN, deadline)) {
            *why = "no answer";
            return false;
        }
        const ssize_t read =
            ::recv(fd.get(), reinterpret_cast<char*>(&reply) + got, sizeof reply - got, 0);
        if (read <= 0 && !(read < 0 && (errno == EINTR || errno == EAGAIN))) {
            *why = "the connection closed";
            return false;
        }
        got += read > 0 ? static_cast<std::size_t>(read) : 0;
    }
    if (reply != static_cast<std::uint32_t>(onaccess::VigimonCommandReply::Done)) {
        *why = "it did not put the new virus data in force";
        return false;
    }
    return true;
}

// Hands the connection the system profile data when it asks for authentication data. updatePool
// keeps it in a local pointer for the length of the call.
class Tokens final : public ipc::ConnectionDelegate {
  public:
    pl::Data authenticationDataForComponents() override { return systemProfileData(); }
};

// updateData to one of TavrelScanD's pools; true when it answered YES.
bool updatePool(const char* name, std::chrono::milliseconds wait, std::string* why) {
    // Whatever the connection or the call throws as a std::exception ends up in `why`, so one
    // pool's failure cannot keep the other from being asked.
    try {
        ipc::ConnectOptions options;
        options.trustedServerUids = {0, ::geteuid()};
        std::shared_ptr<ipc::Connection> connection =
            ipc::Connection::connectWithRegisteredName(name, options);
        if (connection == nullptr) {
            *why = "not running";
            return false;
        }
        auto tokens = std::make_shared<Tokens>();
        connection->setDelegate(tokens);
        // Request and reply each get the full `wait`, unlike the single deadline in
        // restartVigimon.
        connection->setRequestTimeout(wait);
        connection->setReplyTimeout(wait);
        std::shared_ptr<ipc::Proxy> proxy = connection->rootProxy();
        proxy->setProtocolForProxy(&scand::ZTKScanProtocol());
        const bool loaded = proxy->call(scand::kUpdateDataSelector).value().boolOr(false);
        connection->invalidate();
        if (!loaded) {
            *why = "it did not put the new virus data in force";
        }
        return loaded;
    } catch (const std::exception& failure) {
        *why = failure.what();
        return false;
    }
}

void logOutcome(std::string_view engine, bool told, const std::string& why) {
    if (told) {
        gw_syslog(log::Level::Info, std::string(engine) + " told to load the new virus data");
    } else {
        gw_syslog(log::Level::Warning,
                  std::string(engine) + " not told to load the new virus data: " + why);
    }
}

} // namespace

// The three exchanges run in sequence, so their waits add up. `why` is emptied in between so that
// one server's reason is not logged for the next.
GWEnginesTold gw_engines_reload(std::chrono::milliseconds wait) {
    GWEnginesTold told;
    std::string why;
    told.vigimon = restartVigimon(wait, &why);
    logOutcome("Vigimon", told.vigimon, why);
    why.clear();
    told.onDemandPool = updatePool(scand::kOnDemandScanPoolName, wait, &why);
    logOutcome(scand::kOnDemandScanPoolName, told.onDemandPool, why);
    why.clear();
    told.webPool = updatePool(scand::kWebScanPoolName, wait, &why);
    logOutcome(scand::kWebScanPoolName, told.webPool, why);
    return told;
}

} // namespace tavrel::autoupdate
